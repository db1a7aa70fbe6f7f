/*
 * Turns a source file, the user's settings and a destination into a JobPlan, and carries that plan
 * between processes as bytes. planJob checks that the source opens, takes its size from the
 * header, computes the target, then either names one resize result or hands over to planAIPasses,
 * which lays out one or two upscaler passes and checks the size of each result. Metadata is read
 * last, here or in a worker, because filtering it needs the result's size. toBytes and fromBytes
 * are mirror images built on the write and read overloads, so a field added to one must be added
 * at the same place in the other. Refusals during planning are thrown as JobError, while damaged
 * bytes simply give no plan.
 */
#include "engine/JobPlan.h"

#include "codec/ImageFormat.h"
#include "codec/UprightDecoder.h"
#include "engine/AIEngineChoice.h"
#include "engine/ItemWorkers.h"
#include "engine/JobError.h"
#include "engine/NormalizedInput.h"
#include "engine/PathNames.h"
#include "engine/SourceMetadataReader.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel {

namespace {

// Multiplied as doubles because header sizes are not yet checked: two sides of 2^32 would give
// 2^64, which overflows a 64-bit integer, while a double merely rounds.
double pixelCount(const TargetDimensions &size)
{
    return double(size.width) * double(size.height);
}

TargetDimensions scaled(const TargetDimensions &size, qint64 factor)
{
    return {size.width * factor, size.height * factor};
}

// Works on the declared size, before any pixel is decoded. An image of exactly
// kMaxDecodedPixelCount pixels still passes.
void checkDecodableSource(const QString &sourcePath, const TargetDimensions &declared)
{
    if (pixelCount(declared) > double(quorel::codec::kMaxDecodedPixelCount)) {
        throw JobError::processFailed(
                QStringLiteral("Image '%1' is too large to decode (%2 pixels; at most %3 megapixels).")
                        .arg(QFileInfo(sourcePath).fileName(), sizeText(declared))
                        .arg(quorel::codec::kMaxDecodedPixelCount / 1'000'000));
    }
}

// A source that is gone or out of reach says so, and why, rather than being called damaged. Opened
// without blocking: a FIFO (or a device) named as a source would otherwise hold the job, and any
// stop, until someone writes to it; only a regular file is a source.
void checkSourceOpens(const QString &sourcePath)
{
    // Builds the error and returns it; each caller does the throwing, which keeps the exits
    // visible below.
    const auto refuse = [&](const QString &why) {
        return JobError::processFailed(
                QStringLiteral("Could not open '%1': %2.").arg(QFileInfo(sourcePath).fileName(), why));
    };
    // O_CLOEXEC keeps the descriptor out of any program that another thread starts in the
    // meantime.
    const int fd = ::open(PathNames::nativePath(sourcePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw refuse(QString::fromLocal8Bit(std::strerror(errno)));
    // Opening alone proves little: a folder opens read-only without an error, so the file's type
    // has to be asked for. Asking through the descriptor describes the very file that was opened,
    // even if the path is replaced meanwhile.
    struct stat status {};
    const bool statted = ::fstat(fd, &status) == 0;
    // Saved before close(), which may overwrite errno and so change the reason shown to the user.
    const int error = errno;
    ::close(fd);
    if (!statted)
        throw refuse(QString::fromLocal8Bit(std::strerror(error)));
    // Tested ahead of the general case below, which would refuse a folder too but with a vaguer
    // reason.
    if (S_ISDIR(status.st_mode))
        throw refuse(QStringLiteral("it is a folder"));
    if (!S_ISREG(status.st_mode))
        throw refuse(QStringLiteral("it is not a regular file"));
}

} // namespace

// The file is mapped, not read: the blocks are near its start (or in small chunks), so only those
// pages are touched. A confined worker has the source mapped already.
void readPlanMetadata(JobPlan &plan)
{
    // Without a result size there is nothing to filter the metadata against, so the plan keeps the
    // metadata and note it came with.
    const std::optional<TargetDimensions> size = plan.resultSize();
    if (!size)
        return;
    quorel::codec::SourceMetadataBlocks source;
    QFile file;
    // In a confined worker the bytes come from the existing mapping, so the path is not opened
    // there. Elsewhere the file is opened, and an empty one is skipped because a zero-length range
    // cannot be mapped.
    if (const std::optional<QByteArrayView> bytes = PathNames::confinedBytes(plan.sourcePath)) {
        source = quorel::codec::readMetadataBlocks(*bytes);
    } else if (PathNames::openForReading(file, plan.sourcePath) && file.size() > 0) {
        // A failed open or mapping is not an error: the blocks stay empty and the job goes on
        // without metadata.
        if (uchar *mapped = file.map(0, file.size())) {
            source = quorel::codec::readMetadataBlocks(
                    QByteArrayView(reinterpret_cast<const char *>(mapped), qsizetype(file.size())));
            file.unmap(mapped);
        }
    }
    plan.metadataNote = source.note;
    // The upscaler writes the source's RGB values with no profile; a profile of any other colour
    // space describes values the decoder has already converted.
    const QByteArray &profile = source.blocks.iccProfile;
    // An ICC header holds its colour space signature in bytes 16 to 19, hence the minimum of 20
    // bytes. A "CMYK" or "GRAY" profile is dropped here, and outside AI mode the profile is
    // dropped whatever it holds.
    if (!plan.isAIMode() || profile.size() < 20 || profile.mid(16, 4) != "RGB ")
        source.blocks.iccProfile.clear();
    // The dimensions passed are those of the result, not the source, so this must follow the size
    // lookup above.
    plan.metadata =
            quorel::codec::filterMetadata(source.blocks, plan.metadataPolicy, int(size->width), int(size->height));
}

namespace {

// The upscaler takes whole numbers only; a compression setting is cut to its integer part.
qint64 truncatedCompression(double value)
{
    // NaN and infinity have no integer value, and std::clamp would hand NaN through, so they are
    // caught first and count as 0.
    if (!std::isfinite(value))
        return 0;
    // Clamped before the cast because converting a double outside the range of qint64 is
    // undefined. The cut is towards zero: 82.9 becomes 82 and -3.7 becomes -3.
    return qint64(std::trunc(std::clamp(value, -1e9, 1e9)));
}

// Fills in the passes, the size each should produce and the path of the final result. It reads
// plan.workDir, targetExtension, target and uprightSourceSize, so planJob must have set those
// first. Nothing runs here; an impossible result is refused before any work is spent on it.
void planAIPasses(JobPlan &plan, const JobSettings &options, const UpscalerLocation &upscaler)
{
    const QDir work(plan.workDir);
    const AIPassRequest::Engine engine = engineToRun(options, upscaler.devices) == AIEngine::processor
                                                 ? AIPassRequest::Engine::processor
                                                 : AIPassRequest::Engine::vulkan;
    // Our own engine writes PNG only; any other format is transcoded from it.
    const bool direct = quorel::codec::upscalerHandlesDirectly(plan.targetExtension)
            && (engine == AIPassRequest::Engine::vulkan || plan.targetExtension == QLatin1String("png"));
    // For a webp target on the processor engine, direct is false: the last pass writes
    // ai_final.png and the result becomes converted.webp. When direct is true the pass's own
    // output is the result and no conversion follows.
    const QString aiFormat = direct ? quorel::codec::binaryFormatFlag(plan.targetExtension) : QStringLiteral("png");
    const QString aiOutput = work.filePath(QStringLiteral("ai_final.") + aiFormat);
    const bool hybrid = options.mode == ProcessingMode::hybrid;
    const UpscaleModel model = selectedModel(options);
    // Used for predicting sizes below; a setting of 0 counts as 1, so a predicted side cannot
    // collapse to nothing.
    const qint64 factor = std::max<qint64>(options.scaleFactor, 1);

    // The upscaler's own decoders run unconfined by our workers: it only ever reads an upright PNG
    // that one of them wrote, never the user's file.
    plan.normalizeInput = true;
    plan.transcodeAIResult = !direct;
    plan.resultPath = direct ? aiOutput : work.filePath(QStringLiteral("converted.") + plan.targetExtension);

    // Holds what both passes share. The last pass is copied from it once these fields are set, so
    // a shared setting must be assigned before that copy or the final pass will miss it.
    AIPassRequest first;
    first.engine = engine;
    first.binaryPath = upscaler.binaryPath;
    first.modelsPath = upscaler.modelsPath;
    first.modelId = model.id;
    first.modelScale = model.baseScale;
    first.scaleFactor = options.scaleFactor;
    first.enableTTA = options.enableTTA;
    first.gpuId = options.gpuId;
    first.threadConfig = options.threadConfig;
    first.inputPath = normalizedInputPath(plan.workDir);

    // The last pass writes the final format and may resize to the target itself; an
    // intermediate one is always lossless PNG.
    AIPassRequest last = first;
    last.outputPath = aiOutput;
    last.formatFlag = aiFormat;
    // Set on the last pass alone, as the intermediate file is not what the user keeps.
    last.compression = truncatedCompression(options.compressionQuality);
    // Only the last pass resizes. With two passes, the first enlarges by the model and the second
    // both enlarges again and lands on the requested size.
    if (hybrid) {
        last.resizeFilter = QString::fromUtf8(filterRow(options.resampleFilter).name);
        if (options.resizeDimensionMode == ResizeDimensionMode::targetWidth) {
            last.resize = AIPassRequest::Resize::toWidth;
            // At least 1, so an unset width of 0 does not reach the upscaler.
            last.targetWidth = std::max<qint64>(options.targetWidth, 1);
        } else {
            // The target follows the user's file, not an upright copy or a half-enlarged result.
            last.resize = AIPassRequest::Resize::toSize;
            // plan.target is missing when the header could not be read; the raw settings then
            // stand in, each at least 1.
            last.targetWidth = plan.target ? plan.target->width : std::max<qint64>(options.targetWidth, 1);
            last.targetHeight = plan.target ? plan.target->height : std::max<qint64>(options.targetHeight, 1);
        }
    }
    if (!options.doubleUpscale) {
        last.progressPrefix = QStringLiteral("Processing");
        plan.passes << last;
    } else {
        // Set on first after the copy, so these values stay out of the last pass. Its share of the
        // progress is half.
        first.outputPath = work.filePath(QStringLiteral("pass1.png"));
        first.progressSpan = 0.5;
        first.progressPrefix = QStringLiteral("Pass 1/2");
        plan.passes << first;

        // Chains the passes: the second reads pass1.png instead of the normalized input, and its
        // progress fills the range from 0.5 to 1.0.
        last.inputPath = first.outputPath;
        last.progressBase = 0.5;
        last.progressSpan = 0.5;
        last.progressPrefix = QStringLiteral("Pass 2/2");
        plan.passes << last;
    }

    // With the source size unknown, passOutputSizes stays empty and the checks below are skipped,
    // so the passes go ahead unchecked.
    if (!plan.uprightSourceSize)
        return;
    // Carried from pass to pass, since each enlarges what the one before it wrote. With factor 4
    // and two passes by factor, 1000 x 500 becomes 4000 x 2000 and then 16000 x 8000.
    TargetDimensions size = *plan.uprightSourceSize;
    for (const AIPassRequest &pass : std::as_const(plan.passes)) {
        size = pass.resize == AIPassRequest::Resize::byFactor ? scaled(size, factor) : *plan.target;
        // One entry for each pass in the same order; the loop below relies on the indices
        // matching.
        plan.passOutputSizes << size;
    }
    // Every result must be readable again (by the next pass, the conversion, the preview) and
    // writable by the encoder of its format.
    for (qsizetype i = 0; i < plan.passes.size(); ++i)
        checkAIResultSize(plan.passOutputSizes[i], plan.passes[i].formatFlag);
    // The last pass was checked as PNG, so its size is checked again against the side limit of the
    // format it is converted to.
    if (plan.transcodeAIResult)
        checkAIResultSize(plan.passOutputSizes.constLast(), plan.targetExtension);
}

// Bumped whenever a field is added, so a plan from another build is refused, not misread.
constexpr quint32 kPlanMagic = 0x51504c34; // "QPL4"

// Texts travel as UTF-8: paths are most of a plan, and UTF-16 would double them. As the bytes of a
// path, so a name that is not valid UTF-8 arrives as the same name.
struct Utf8 {
    // A reference, not a copy: the wrapper exists to select the stream operator below and should
    // not outlive the expression it is written in.
    const QString &text;
};
// The reading counterpart, holding a mutable reference so that the stream operator can assign to
// the caller's string.
struct Utf8In {
    QString &text;
};

QDataStream &operator<<(QDataStream &out, Utf8 value)
{
    return out << PathNames::nativePath(value.text);
}

QDataStream &operator>>(QDataStream &in, Utf8In value)
{
    QByteArray bytes;
    in >> bytes;
    // Assigned even when the read failed. The stream remembers its failure, and fromBytes checks
    // it at the end.
    value.text = PathNames::pathFromNative(bytes);
    return in;
}

void write(QDataStream &out, const TargetDimensions &size)
{
    out << size.width << size.height;
}

void read(QDataStream &in, TargetDimensions &size)
{
    in >> size.width >> size.height;
}

// The casts fix the width of each number in the stream, whatever type the header's members have.
// The order must match read() below.
void write(QDataStream &out, const quorel::codec::ImageHeader &header)
{
    out << qint32(header.widthPx) << qint32(header.heightPx) << qint32(header.orientation) << qint32(header.bands)
        << header.hasAlpha << Utf8{header.loader} << qint32(header.bitDepth) << qint32(header.frameCount);
}

void read(QDataStream &in, quorel::codec::ImageHeader &header)
{
    // Read into fixed-width locals first, matching what write() sent, then copied to the members.
    qint32 width = 0, height = 0, orientation = 1, bands = 0, bitDepth = 8, frameCount = 1;
    in >> width >> height >> orientation >> bands >> header.hasAlpha >> Utf8In{header.loader} >> bitDepth >> frameCount;
    header.bitDepth = bitDepth;
    header.frameCount = frameCount;
    header.widthPx = width;
    header.heightPx = height;
    header.orientation = orientation;
    header.bands = bands;
}

// Declared early because the metadata overloads below call them. The bodies come after the write
// and read overloads on purpose: those live in an unnamed namespace, where a template finds only
// the overloads declared before its body.
template <typename T> void writeOptional(QDataStream &out, const std::optional<T> &value);
template <typename T> void readOptional(QDataStream &in, std::optional<T> &value);

void write(QDataStream &out, const quorel::codec::MetadataBlocks &blocks)
{
    out << blocks.exif << blocks.xmp << blocks.iptc << blocks.iccProfile;
    writeOptional(out, blocks.resolution);
}

void read(QDataStream &in, quorel::codec::MetadataBlocks &blocks)
{
    in >> blocks.exif >> blocks.xmp >> blocks.iptc >> blocks.iccProfile;
    readOptional(in, blocks.resolution);
}

void write(QDataStream &out, const AIPassRequest &pass)
{
    out << qint32(pass.engine) << Utf8{pass.binaryPath} << Utf8{pass.modelsPath} << Utf8{pass.inputPath} << Utf8{pass.outputPath}
               << Utf8{pass.modelId} << pass.modelScale << qint32(pass.resize) << pass.scaleFactor << pass.targetWidth
               << pass.targetHeight << Utf8{pass.resizeFilter} << Utf8{pass.formatFlag} << pass.compression
               << pass.enableTTA << Utf8{pass.gpuId} << Utf8{pass.threadConfig} << pass.progressBase
               << pass.progressSpan << Utf8{pass.progressPrefix};
}

void read(QDataStream &in, AIPassRequest &pass)
{
    qint32 engine = 0;
    qint32 resize = 0;
    in >> engine >> Utf8In{pass.binaryPath} >> Utf8In{pass.modelsPath} >> Utf8In{pass.inputPath} >> Utf8In{pass.outputPath}
            >> Utf8In{pass.modelId} >> pass.modelScale >> resize >> pass.scaleFactor >> pass.targetWidth
            >> pass.targetHeight >> Utf8In{pass.resizeFilter} >> Utf8In{pass.formatFlag} >> pass.compression
            >> pass.enableTTA >> Utf8In{pass.gpuId} >> Utf8In{pass.threadConfig} >> pass.progressBase
            >> pass.progressSpan >> Utf8In{pass.progressPrefix};
    // Both numbers are range-checked before they become enums. The test assumes that toSize and
    // processor stay the last values of their enums; one added after them would be refused here.
    if (resize < 0 || resize > qint32(AIPassRequest::Resize::toSize) || engine < 0
        || engine > qint32(AIPassRequest::Engine::processor))
        in.setStatus(QDataStream::ReadCorruptData);
    pass.engine = AIPassRequest::Engine(engine);
    pass.resize = AIPassRequest::Resize(resize);
}

void write(QDataStream &out, const quorel::codec::Resolution &resolution)
{
    out << resolution.xDpi << resolution.yDpi;
}

void read(QDataStream &in, quorel::codec::Resolution &resolution)
{
    in >> resolution.xDpi >> resolution.yDpi;
}

// A presence flag, followed by the value only if there is one, so an absent value costs just the
// flag.
template <typename T> void writeOptional(QDataStream &out, const std::optional<T> &value)
{
    out << value.has_value();
    if (value)
        write(out, *value);
}

template <typename T> void readOptional(QDataStream &in, std::optional<T> &value)
{
    bool present = false;
    in >> present;
    // Cleared first, so an absent value in the stream replaces whatever the caller's optional
    // held.
    value.reset();
    if (present) {
        T item{};
        read(in, item);
        value = item;
    }
}

// The count goes first, as 32 bits; readList refuses more than 64 entries, so a longer list would
// not survive the trip.
template <typename T> void writeList(QDataStream &out, const QList<T> &list)
{
    out << qint32(list.size());
    for (const T &item : list)
        write(out, item);
}

template <typename T> void readList(QDataStream &in, QList<T> &list)
{
    qint32 count = 0;
    in >> count;
    // A count larger than the bytes left is damage, not a reason to reserve memory.
    if (count < 0 || count > 64) {
        // Marking the stream is how the refusal reaches fromBytes, as this function returns
        // nothing.
        in.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    list.clear();
    // Stops at the first failed read, so a truncated stream does not go on to fill the list with
    // empty items.
    for (qint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        T item{};
        read(in, item);
        list << item;
    }
}

// Compares against the known values instead of casting, so an unknown number is refused even if it
// falls between two valid ones. The value is left untouched on failure, and the stream is marked
// corrupt as well.
template <typename E> bool readEnum(QDataStream &in, E &value)
{
    qint32 raw = -1;
    in >> raw;
    for (E known : allCases<E>()) {
        if (qint32(known) == raw) {
            value = known;
            return true;
        }
    }
    in.setStatus(QDataStream::ReadCorruptData);
    return false;
}

} // namespace

// No value means no limit to apply, either because the extension is unknown or because the format
// table gives 0 for it.
std::optional<qint64> encoderSideLimit(const QString &extension)
{
    const quorel::codec::ImageFormat *format = quorel::codec::imageFormatForExtension(extension);
    if (!format || format->maxSidePx == 0)
        return std::nullopt;
    return format->maxSidePx;
}

// The pixel total is tested first, then the longer side. A result can pass the first and fail the
// second: 70000 x 100 is just 7 megapixels, yet too wide for a format limited to 65535 per side.
void checkAIResultSize(const TargetDimensions &size, const QString &extension)
{
    if (pixelCount(size) > double(quorel::codec::kMaxDecodedPixelCount)) {
        throw JobError::validationFailed(
                QStringLiteral("The AI result (%1 pixels) would be too large to decode (at most %2 megapixels).")
                        .arg(sizeText(size))
                        .arg(quorel::codec::kMaxDecodedPixelCount / 1'000'000));
    }
    const std::optional<qint64> side = encoderSideLimit(extension);
    if (side && std::max(size.width, size.height) > *side) {
        throw JobError::validationFailed(
                QStringLiteral("The AI result (%1 pixels) would be too large for %2 (at most %3 pixels per side).")
                        .arg(sizeText(size), quorel::codec::formatDisplayName(extension))
                        .arg(*side));
    }
}

// The order of the steps decides which error the user sees: a source that cannot be opened is
// reported before a size problem, and both before a missing upscaler. An unreadable header does
// not throw here; the plan then lacks its source size and target, and headerRefusal is there to
// carry the reason.
JobPlan planJob(const QString &sourcePath, const JobSettings &options, const QString &destinationPath,
                const QString &workDir, const std::optional<UpscalerLocation> &upscaler)
{
    JobPlan plan;
    plan.mode = options.mode;
    plan.sourcePath = sourcePath;
    plan.filter = options.resampleFilter;
    plan.destinationPath = destinationPath;
    // Lower-cased because later comparisons, such as the one with "png", are exact: a destination
    // ending in .PNG must count as png.
    plan.targetExtension = QFileInfo(destinationPath).suffix().toLower();
    plan.compression = options.compressionQuality;
    plan.overwriteExisting = options.overwriteExisting;
    plan.workDir = workDir;
    plan.metadataPolicy = options.metadata;

    checkSourceOpens(sourcePath);
    // Parsed in a sandboxed worker unless our own probe knows the file.
    plan.sourceHeader = readSourceHeader(sourcePath, &plan.headerRefusal);
    if (plan.sourceHeader) {
        checkDecodableSource(sourcePath, {plan.sourceHeader->widthPx, plan.sourceHeader->heightPx});
        // The target follows the upright size, not the stored one, so a photo kept on its side is
        // scaled by the width and height the user sees.
        const QSize upright = plan.sourceHeader->uprightSize();
        plan.uprightSourceSize = TargetDimensions{upright.width(), upright.height()};
        plan.target = computeTargetDimensions(double(upright.width()), double(upright.height()), options);
    }

    if (!plan.isAIMode()) {
        plan.resultPath = QDir(workDir).filePath(QStringLiteral("resized.") + plan.targetExtension);
        if (plan.target) {
            checkSafeMemory(*plan.target);
            // In resize mode the reading is put off when workers exist, and this flag records
            // that; otherwise the blocks are read here at once.
            plan.metadataFromWorker = ItemWorkers::shared().available();
            if (!plan.metadataFromWorker)
                readPlanMetadata(plan);
        }
        return plan;
    }
    if (!upscaler)
        throw JobError::binaryNotFound();
    // Comes before the metadata is read, because this call fills passOutputSizes and
    // readPlanMetadata does nothing until the plan has a result size.
    planAIPasses(plan, options, *upscaler);
    // Read now, in a worker where there are workers: the upscaler's result gets it at the end.
    if (ItemWorkers::shared().available())
        ItemWorkers::shared().readMetadata(plan);
    else
        readPlanMetadata(plan);
    return plan;
}

// Writes the magic number first, then the fields in the order fromBytes reads them. The stream
// carries no field names, so swapping two fields here alone would misread everything after them.
QByteArray JobPlan::toBytes() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Pinned so that both sides use the same encoding whichever Qt 6 they run with; fromBytes sets
    // the same version.
    out.setVersion(QDataStream::Qt_6_0);
    out << kPlanMagic << qint32(mode) << Utf8{sourcePath};
    writeOptional(out, sourceHeader);
    out << Utf8{headerRefusal};
    writeOptional(out, uprightSourceSize);
    writeOptional(out, target);
    out << qint32(filter) << Utf8{destinationPath} << Utf8{targetExtension} << compression << overwriteExisting
        << Utf8{workDir} << normalizeInput;
    writeList(out, passes);
    out << transcodeAIResult;
    writeList(out, passOutputSizes);
    out << Utf8{resultPath} << qint32(metadataPolicy);
    write(out, metadata);
    out << Utf8{metadataNote} << metadataFromWorker;
    return bytes;
}

// Gives a complete plan or none. Enums are checked as they are read and end the parsing at once;
// other damage is left in the stream's status and caught by the last test.
std::optional<JobPlan> JobPlan::fromBytes(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    in >> magic;
    // Tested before any field is interpreted. Empty input also ends here, since a failed read
    // leaves the magic at 0.
    if (magic != kPlanMagic)
        return std::nullopt;
    JobPlan plan;
    if (!readEnum(in, plan.mode))
        return std::nullopt;
    in >> Utf8In{plan.sourcePath};
    readOptional(in, plan.sourceHeader);
    in >> Utf8In{plan.headerRefusal};
    readOptional(in, plan.uprightSourceSize);
    readOptional(in, plan.target);
    if (!readEnum(in, plan.filter))
        return std::nullopt;
    in >> Utf8In{plan.destinationPath} >> Utf8In{plan.targetExtension} >> plan.compression >> plan.overwriteExisting
            >> Utf8In{plan.workDir} >> plan.normalizeInput;
    readList(in, plan.passes);
    in >> plan.transcodeAIResult;
    readList(in, plan.passOutputSizes);
    in >> Utf8In{plan.resultPath};
    if (!readEnum(in, plan.metadataPolicy))
        return std::nullopt;
    read(in, plan.metadata);
    in >> Utf8In{plan.metadataNote} >> plan.metadataFromWorker;
    // The status keeps the first failure from any read above, so one test covers them all. Bytes
    // left over are refused too, as they mean the two sides disagree about the layout.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    return plan;
}

} // namespace quorel
