// The pictures workers make for the window (thumbnails, the comparison's copies): in a file of
// their own, so that a program that asks for none (the command line's job) does not load Qt's GUI
// library.
#include "codec/PictureFiles.h"
#include "engine/Descriptor.h"
#include "engine/ItemWorkers.h"
#include "engine/JobError.h"

#include <QFile>

#include <sys/mman.h>
#include <unistd.h>

namespace quorel {

// The worker writes its result into an anonymous memory file, which is read back here. Any failure
// gives a null image, with no reason passed on.
QImage ItemWorkers::decodeThumbnail(const QString &path, int maxSidePx)
{
    if (maxSidePx <= 0)
        return {};
    JobPlan plan;
    plan.sourcePath = path;
    plan.target = TargetDimensions{maxSidePx, maxSidePx};
    // Only a label: the entry below carries a descriptor, so runItem() neither creates nor removes
    // a file by this name.
    plan.resultPath = QStringLiteral("thumbnail");
    const Descriptor output(::memfd_create("thumbnail", MFD_CLOEXEC));
    if (output.fd < 0)
        return {};
    JobToken token;
    try {
        run(worker::Operation::thumbnail, plan, {{path, false}, {plan.resultPath, true, output.fd}}, token, {});
    } catch (const JobError &) {
        return {};
    }
    QFile bytes;
    // A descriptor shared with the worker shares its offset too, so reading starts with a rewind.
    // QFile leaves the handle open because `output` closes it.
    if (::lseek(output.fd, 0, SEEK_SET) != 0
        || !bytes.open(output.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return {};
    return codec::readThumbnail(bytes, maxSidePx);
}

codec::DisplayImage ItemWorkers::decodeDisplayImage(const QString &path, int maxSidePx)
{
    return decodeDisplay(worker::Operation::displayImage, path, QSize(maxSidePx, maxSidePx), {});
}

QImage ItemWorkers::decodeDisplayRegion(const QString &path, const QRectF &normalizedRegion, const QSize &maxOutputPx)
{
    return decodeDisplay(worker::Operation::displayRegion, path, maxOutputPx, normalizedRegion).image;
}

codec::DisplayImage ItemWorkers::decodeDisplay(worker::Operation operation, const QString &path, const QSize &maxPx,
                                               const QRectF &region)
{
    // True when either side is zero or negative, which covers a bad maxSidePx from
    // decodeDisplayImage() as well.
    if (maxPx.isEmpty())
        return {};
    JobPlan plan;
    plan.sourcePath = path;
    plan.target = TargetDimensions{maxPx.width(), maxPx.height()};
    plan.resultPath = QStringLiteral("display");
    // Without MFD_ALLOW_SEALING the memory file would refuse every later seal.
    const Descriptor output(::memfd_create("display", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (output.fd < 0)
        return {};
    JobToken token;
    try {
        // Calls runItem() directly because run() always passes an empty region.
        runItem(operation, plan, region, {{path, false}, {plan.resultPath, true, output.fd}}, token, {}, {});
    } catch (const JobError &) {
        return {};
    }
    // The descriptor is closed when this function returns, so it is valid only during this call.
    return codec::readDisplayImage(output.fd, maxPx);
}

} // namespace quorel
