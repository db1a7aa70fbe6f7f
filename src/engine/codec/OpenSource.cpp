#include "engine/codec/OpenSource.h"

#include "engine/codec/VipsRuntime.h"

#include <QFile>
#include <QFileInfo>

namespace quorel::codec {

std::optional<vips::VSource> openSource(const QString &path)
{
    ensureVipsStarted();
    if (path.isEmpty())
        return std::nullopt;
    // libvips opens directories without complaint and only fails on the first read;
    // refuse them (and empty files, which no loader accepts) up front.
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return std::nullopt;
    try {
        const QByteArray name = QFile::encodeName(path);
        return vips::VSource::new_from_file(name.constData());
    } catch (const vips::VError &) {
        discardVipsError();
        return std::nullopt;
    }
}

std::optional<QByteArray> readBufferOnlyImage(const QString &path)
{
    ensureVipsStarted();
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray start = file.read(64 * 1024);
    if (start.isEmpty() || !vips_foreign_find_load_buffer(start.constData(), size_t(start.size()))) {
        discardVipsError();
        return std::nullopt;
    }
    return start + file.readAll();
}

void discardVipsError()
{
    vips_error_clear();
}

} // namespace quorel::codec
