// Any bytes, as a source file, through the whole precision job of an item: the plan (header),
// the row reader and row cache (libvips regions included), the resampler, and the JPEG and PNG
// writers, whose workers ask for rows from several threads at once. The image decode target
// stops at the decoders and never reaches those threads. Nothing may crash, and a job that
// succeeds must have written a file of the planned size.
#include "codec/ImageHeader.h"
#include "codec/VipsRuntime.h"
#include "engine/JobError.h"
#include "engine/JobPlan.h"
#include "engine/PrecisionResize.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <vips/vips.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <stdlib.h>
#include <unistd.h>

namespace {

QString workDir;

// The decoders accept a gigapixel; a fuzzer that resamples one per input learns nothing more.
constexpr long long kMaxFuzzedPixels = 1'000'000;
// Enlarged only when small, so every input costs milliseconds.
constexpr long long kMaxEnlargedPixels = 64 * 64;

// The name a user's file of these bytes would have: some readers look at the extension.
const char *extensionFor(const std::uint8_t *data, std::size_t size)
{
    const auto starts = [&](const char *magic, std::size_t at = 0) {
        const std::size_t length = std::strlen(magic);
        return size >= at + length && std::memcmp(data + at, magic, length) == 0;
    };
    if (starts("\x89PNG"))
        return "png";
    if (starts("\xff\xd8"))
        return "jpg";
    if (starts("RIFF") && starts("WEBP", 8))
        return "webp";
    if (starts("GIF8"))
        return "gif";
    if (starts("II*") || starts("MM\0*"))
        return "tif";
    if (starts("BM"))
        return "bmp";
    if (starts("ftyp", 4))
        return "heic";
    return "png";
}

void runJob(const QString &source, quorel::JobSettings settings, const char *extension)
{
    const QString destination = QDir(workDir).filePath(QStringLiteral("out/result.") + QLatin1String(extension));
    try {
        const quorel::JobPlan plan = quorel::planJob(source, settings, destination, workDir, std::nullopt);
        if (!plan.sourceHeader || (long long)plan.sourceHeader->widthPx * plan.sourceHeader->heightPx > kMaxFuzzedPixels)
            return;
        quorel::JobToken token;
        quorel::runPrecisionResize(plan, token, {});
        const std::optional<QSizeF> written = quorel::codec::orientedPixelSize(plan.resultPath);
        if (!written || !plan.target
            || *written != QSizeF(qreal(plan.target->width), qreal(plan.target->height)))
            std::abort();
        QFile::remove(plan.resultPath);
    } catch (const quorel::JobError &) {
        // Refused or unreadable: reported to the user, as it should be.
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quorel::codec::ensureVipsStarted();
    // Two workers, so the row cache is asked for rows from two threads however many cores run this.
    vips_concurrency_set(2);
    QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/quorel-fuzz-item-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        std::abort();
    workDir = QFile::decodeName(pattern);
    std::atexit([] { QDir(workDir).removeRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (workDir.isEmpty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    const QString source = QDir(workDir).filePath(QStringLiteral("source.") + QLatin1String(extensionFor(data, size)));
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    if (size > 0 && file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    file.close();

    quorel::JobSettings settings;
    settings.mode = quorel::ProcessingMode::precisionResize;
    // A reduction, which reads each row once while decoding...
    settings.resizeDimensionMode = quorel::ResizeDimensionMode::fitDimensions;
    settings.targetWidth = 24;
    settings.targetHeight = 24;
    for (const char *extension : {"jpg", "png"})
        runJob(source, settings, extension);

    // ...and an enlargement, which resamples bands from the row cache into the encoder's workers.
    const std::optional<quorel::codec::ImageHeader> header = quorel::codec::readImageHeader(source);
    if (header && (long long)header->widthPx * header->heightPx <= kMaxEnlargedPixels) {
        settings.resizeDimensionMode = quorel::ResizeDimensionMode::percentage;
        settings.percentageScale = 300;
        for (const char *extension : {"jpg", "png"})
            runJob(source, settings, extension);
    }
    QFile::remove(source);
    return 0;
}
