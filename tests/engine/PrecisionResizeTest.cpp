/*
 * Runs planJob and runPrecisionResize on image files written into temporary folders, then reads
 * the results back with libvips or as raw bytes. The runResize helper plans and resizes on a
 * worker thread while the test thread waits and takes the progress reports, and it returns the
 * error, the reports and the metadata blocks together. Tests cancel a job through the JobToken
 * they share with the worker, from inside a report, so the moment is fixed by the stage reached
 * and not by a clock. Other tests compare a result with a reference built separately: libvips' own
 * resize, or the same target resampled whole and then encoded.
 */
#include "engine/PrecisionResize.h"
#include "engine/JobError.h"
#include "codec/ImageEncoder.h"
#include "codec/UprightDecoder.h"
#include "resample/Resample.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <gtest/gtest.h>

#include <vips/vips8>

#include <array>
#include <thread>

using namespace quorel;

using quorel::test::waitUntil;
using quorel::test::writeFile;
using quorel::test::writeTestImage;

namespace {

// A PNG that is nothing but a header claiming the given size: a few dozen bytes.
QByteArray pngHeaderOnly(quint32 width, quint32 height)
{
    // A PNG chunk is a big-endian length, a four-byte type, the data and a checksum. The length
    // counts the data alone, while the checksum covers type and data, hence the separate body.
    auto chunk = [](const char *type, const QByteArray &data) {
        QByteArray body = QByteArray(type, 4) + data;
        QByteArray out(4, '\0');
        qToBigEndian<quint32>(quint32(data.size()), out.data());
        out += body;
        QByteArray crc(4, '\0');
        // zlib's crc32 of type + data
        quint32 c = 0xFFFFFFFFu;
        // One bit at a time, the lowest first: the mask 0 - (c & 1) is all ones when the bit
        // shifted out is set, so the polynomial is applied only then.
        for (unsigned char byte : body) {
            c ^= byte;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        qToBigEndian<quint32>(c ^ 0xFFFFFFFFu, crc.data());
        return out + crc;
    };
    // The last three bytes stay zero: standard compression, standard filtering, no interlacing.
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(width, ihdr.data());
    qToBigEndian<quint32>(height, ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 2; // RGB
    // Readers want an IDAT before IEND; this one holds a single compressed zero byte.
    const QByteArray idat = QByteArray::fromHex("789c63000000010001");
    // The sizes add up to 8 + 25 + 21 + 12 = 66 bytes, whatever width and height are claimed, so a
    // huge picture costs nothing to write.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", {});
}

// One progress call; onGuiThread is worked out inside the callback, so it tells where the callback
// ran and not where the report was made.
struct Report {
    double fraction;
    QString stage;
    bool onGuiThread;
};

// Runs the resize on a worker thread, as the engine does, while the GUI thread takes reports.
struct ResizeRun {
    // Empty when the job ended without throwing a JobError.
    std::optional<JobError> error;
    QList<Report> reports;
    quorel::codec::MetadataBlocks metadata; // what the plan handed the encoder
};

// Blocks until the job has ended. Only JobError is turned into a result; any other exception would
// leave the thread function and end the process. The callback and the worker hold references to
// locals and to the arguments, which is why nothing may outlive this call.
ResizeRun runResize(const QString &input, const QString &output, const QString &extension, const JobSettings &options,
              JobToken &token, const std::function<void(const Report &)> &onReport = {})
{
    ResizeRun run;
    // Appends before calling onReport, so the hook sees its own report as the last one and may
    // cancel the token from there.
    ProgressCallback progress = [&](double fraction, const QString &stage) {
        run.reports.append({fraction, stage, QThread::currentThread() == QCoreApplication::instance()->thread()});
        if (onReport)
            onReport(run.reports.last());
    };
    std::atomic_bool finished = false;
    std::thread worker([&] {
        try {
            // A copy, because the caller's options are const and the mode is forced whatever the
            // test set.
            JobSettings precision = options;
            precision.mode = ProcessingMode::precisionResize;
            JobPlan plan = planJob(input, precision, output, QFileInfo(output).absolutePath(), std::nullopt);
            // Set after planning, so the format and the path are exactly the ones the test asked
            // for and not the planner's choice.
            plan.targetExtension = extension;
            plan.resultPath = output;
            // Copied before the resize starts, so it is filled even when the resize throws.
            run.metadata = plan.metadata;
            runPrecisionResize(plan, token, progress);
        } catch (const JobError &error) {
            run.error = error;
        }
        // Reached after success and after a caught JobError alike, and last, so that error and
        // metadata are complete once the flag is seen.
        finished = true;
    });
    // Waiting on the flag and not in join() leaves this thread free to take reports. EXPECT is
    // used because an ASSERT cannot return from a function with a result, and because leaving here
    // with an unjoined std::thread would terminate the process.
    EXPECT_TRUE(waitUntil([&] { return finished.load(); }, std::chrono::minutes(2)));
    // Joining first means that the worker can send nothing more, so the one pass over the events
    // below finds whatever was still queued.
    worker.join();
    QCoreApplication::processEvents(); // reports still on their way
    return run;
}

// libvips reads the header here and the pixels on demand, so the file has to stay in place while
// the image is used. A file it cannot open makes it throw.
vips::VImage load(const QString &path)
{
    return vips::VImage::new_from_file(QFile::encodeName(path).constData());
}

} // namespace

// Orientation 6 turns the stored 4000x3000 picture into an upright 3000x4000 one. A target width
// of 1500 is then a factor of 0.5, giving a height of 2000; measured on the stored width it would
// have been 1125.
TEST(PrecisionResize, RotatedJpegComesOutUprightAtTheTargetWidth)
{
    QTemporaryDir dir;
    const QString input = dir.filePath("sideways photo.jpg");
    ASSERT_TRUE(writeTestImage(input, 4000, 3000, 6));
    JobSettings options;
    options.resizeDimensionMode = ResizeDimensionMode::targetWidth;
    options.targetWidth = 1500;
    JobToken token;
    const ResizeRun run = runResize(input, dir.filePath("out.png"), "png", options, token);
    ASSERT_FALSE(run.error) << run.error->errorDescription().toStdString();

    const vips::VImage result = load(dir.filePath("out.png"));
    EXPECT_EQ(result.width(), 1500);
    EXPECT_EQ(result.height(), 2000);
    // The same corners as the reference rotation of the source, scaled.
    const vips::VImage upright = load(input).autorot().resize(1500.0 / 3000.0);
    // Each point lies two pixels in from the edges, 1500 - 1 - 2 = 1497 and 2000 - 1 - 2 = 1997.
    // The tolerance of 12 levels leaves room for two different resamplers.
    for (auto [x, y] : {std::pair{2, 2}, {1497, 2}, {2, 1997}, {1497, 1997}}) {
        const std::vector<double> got = result.getpoint(x, y);
        const std::vector<double> want = upright.getpoint(x, y);
        for (int band = 0; band < 3; ++band)
            EXPECT_NEAR(got[band], want[band], 12) << x << "," << y << " band " << band;
    }

    // Has to stop the test on a mismatch, since the loop below indexes four reports.
    ASSERT_EQ(run.reports.size(), 4);
    const QList<std::pair<double, QString>> expected{{0.15, "Decoding image..."},
                                                     {0.45, QStringLiteral("Resampling to 1500\u00D72000...")},
                                                     {0.85, "Encoding output..."},
                                                     {1.0, "Complete"}};
    for (int i = 0; i < 4; ++i) {
        // Compared exactly: the tests that cancel at 0.45 and 0.85 also rely on the fractions
        // arriving unchanged.
        EXPECT_EQ(run.reports[i].fraction, expected[i].first);
        EXPECT_EQ(run.reports[i].stage, expected[i].second);
        EXPECT_TRUE(run.reports[i].onGuiThread);
    }
}

TEST(PrecisionResize, GreySourceBecomesSrgb)
{
    QTemporaryDir dir;
    const QString input = dir.filePath("grey.png");
    // Band 0 of xyz() holds the x coordinate, so this is a ramp from 0 to 63. The B_W tag makes
    // the saver store a single grey band.
    const vips::VImage grey = vips::VImage::xyz(64, 32)[0].cast(VIPS_FORMAT_UCHAR).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    grey.pngsave(QFile::encodeName(input).constData());
    JobSettings options;
    options.resizeDimensionMode = ResizeDimensionMode::percentage;
    options.percentageScale = 50;
    JobToken token;
    const ResizeRun run = runResize(input, dir.filePath("out.png"), "png", options, token);
    ASSERT_FALSE(run.error);
    const vips::VImage result = load(dir.filePath("out.png"));
    EXPECT_EQ(result.width(), 32);
    // At least three and not exactly three, so an added alpha band would be accepted too.
    EXPECT_GE(result.bands(), 3);
    EXPECT_EQ(result.interpretation(), VIPS_INTERPRETATION_sRGB);
}

// Each file fails at a different step. At 100 percent the target is as large as the source:
// 20000x20000 is 400 megapixels, below the decoder's 1073 but above the 268 allowed for a target,
// while 100000x100000 is 10000 megapixels and is refused before decoding. The 16x16 picture is
// sound and fails only because its output folder does not exist.
TEST(PrecisionResize, Failures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath("notes.png"), "not a picture"));
    ASSERT_TRUE(writeFile(dir.filePath("huge.png"), pngHeaderOnly(20000, 20000)));
    ASSERT_TRUE(writeFile(dir.filePath("bomb.png"), pngHeaderOnly(100000, 100000)));
    ASSERT_TRUE(writeTestImage(dir.filePath("fine.png"), 16, 16));
    {
        // The same picture with the checksum of its last image-data chunk broken.
        ASSERT_TRUE(writeTestImage(dir.filePath("damaged.png"), 300, 200));
        // ReadWrite keeps the existing content. The file is closed, and so flushed, at the end of
        // this block, before a case reads it.
        QFile file(dir.filePath("damaged.png"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray png = file.readAll();
        // The last such chunk, so the pixel data ahead of it is intact and the damage shows only
        // late in decoding.
        const qsizetype idat = png.lastIndexOf("IDAT");
        ASSERT_GT(idat, 4);
        // The length sits in the four bytes before the type, the checksum right after the data.
        // With the type at 37 and a length of 100, the data fills 41 to 140 and the checksum
        // starts at 141.
        const qsizetype crcAt = idat + 4 + qsizetype(qFromBigEndian<quint32>(png.constData() + idat - 4));
        // Flipping all eight bits guarantees a different byte, whatever the checksum was.
        png[crcAt] = char(png[crcAt] ^ 0xff);
        // readAll() left the position at the end, where write() would append a second copy.
        ASSERT_TRUE(file.seek(0));
        ASSERT_EQ(file.write(png), png.size());
    }

    // The folder is appended to the temporary directory's path; empty means the directory itself.
    struct Case {
        const char *file;
        const char *folder;
        JobError expected;
    };
    const Case cases[] = {
        {"notes.png", "", JobError::processFailed("Could not read image 'notes.png'.")},
        {"missing.png", "", JobError::processFailed("Could not open 'missing.png': No such file or directory.")},
        {"damaged.png", "", JobError::processFailed("Could not read image 'damaged.png'.")},
        {"huge.png", "",
         JobError::validationFailed(
             QStringLiteral("Target dimensions (20000\u00D720000) exceed safe memory limits (max ~268 MP)."))},
        {"bomb.png", "",
         JobError::processFailed(QStringLiteral(
             "Image 'bomb.png' is too large to decode (100000\u00D7100000 pixels; at most 1073 megapixels)."))},
        {"fine.png", "/no such folder",
         JobError::processFailed("Cannot create image encoder for .png.")},
    };
    JobSettings options;
    options.resizeDimensionMode = ResizeDimensionMode::percentage;
    options.percentageScale = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        JobToken token;
        const QString output = dir.path() + c.folder + "/out.png";
        const ResizeRun run = runResize(dir.filePath(c.file), output, "png", options, token);
        // Stops here when there is no error, because the next lines dereference it.
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->errorDescription(), c.expected.errorDescription());
        EXPECT_EQ(run.error->kind(), c.expected.kind());
        // False only for the case with the missing folder, where no file could exist anyway. The
        // other cases share one output path, so a file left behind by one would also fail those
        // after it.
        if (c.expected.kind() != JobError::Kind::processFailed || QString(c.folder).isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(output));
        }
    }
}

// 300 percent of 4000x3000 is 12000x9000, or 108 megapixels: within the target limit, yet enough
// work for the cancellation to arrive while resampling is still going on.
TEST(PrecisionResize, CancelledDuringResamplingWritesNothing)
{
    QTemporaryDir dir;
    const QString input = dir.filePath("large.jpg");
    ASSERT_TRUE(writeTestImage(input, 4000, 3000));
    JobSettings options;
    options.resizeDimensionMode = ResizeDimensionMode::percentage;
    options.percentageScale = 300;
    JobToken token;
    const QString output = dir.filePath("out.png");
    const ResizeRun run = runResize(input, output, "png", options, token, [&](const Report &report) {
        if (report.fraction == 0.45)
            token.cancel();
    });
    ASSERT_TRUE(run.error);
    EXPECT_TRUE(run.error->isCancellation());
    EXPECT_FALSE(QFileInfo::exists(output));
}

// An enlargement to PNG is written while it is resampled; "Encoding output..." comes once half of
// it is in the file. Cancelling then stops the job and takes the half-written file away.
TEST(PrecisionResize, CancelledWhileTheFileIsWrittenLeavesNoFile)
{
    QTemporaryDir dir;
    const QString input = dir.filePath("photo.jpg");
    ASSERT_TRUE(writeTestImage(input, 2000, 1500));
    JobSettings options;
    options.resizeDimensionMode = ResizeDimensionMode::percentage;
    options.percentageScale = 300;
    JobToken token;
    const QString output = dir.filePath("out.png");
    // Stays -1 if the 0.85 report never comes, which then fails the size check below.
    qint64 sizeWhenCancelled = -1;
    const ResizeRun run = runResize(input, output, "png", options, token, [&](const Report &report) {
        if (report.fraction == 0.85) {
            // Measured before cancelling, since the file is removed afterwards. It proves that
            // there was a partly written file to take away.
            sizeWhenCancelled = QFileInfo(output).size();
            token.cancel();
        }
    });
    ASSERT_TRUE(run.error);
    EXPECT_TRUE(run.error->isCancellation());
    EXPECT_GT(sizeWhenCancelled, 1000);
    EXPECT_FALSE(QFileInfo::exists(output));
    // A minimum, as only the first three reports are indexed.
    ASSERT_GE(run.reports.size(), 3);
    EXPECT_EQ(run.reports[1].stage, QStringLiteral("Resampling to 6000\u00D74500..."));
    EXPECT_EQ(run.reports[2].stage, "Encoding output...");
}

namespace {

// The file an enlargement wrote when the whole target was resampled first and then encoded.
QByteArray wholeTargetFile(const QString &input, int width, int height, quorel::resample::Filter filter,
                           const QString &extension, double compression, const QString &scratchPath,
                           const quorel::codec::MetadataBlocks &metadata)
{
    // Every failure in this helper yields an empty array. It cannot pass for a match, because the
    // caller also requires more than 25 bytes from the engine's file.
    const std::optional<quorel::codec::RgbaImage> source = quorel::codec::decodeUpright(input);
    if (!source)
        return {};
    quorel::codec::RgbaImage target = quorel::codec::RgbaImage::allocate(width, height);
    // The encoder receives only the target, so without this the profile would be missing from the
    // reference and the bytes would differ.
    target.iccProfile = source->iccProfile;
    // Each image is passed as pixels, width, height and bytes per row. Encoding is reached only if
    // the resize succeeded.
    if (!quorel::resample::resize({source->pixels.get(), source->width, source->height, source->rowBytes()},
                                  {target.pixels.get(), width, height, target.rowBytes()}, filter)
        || !quorel::codec::encodeImage(target, scratchPath, extension, compression, &metadata).ok)
        return {};
    QFile file(scratchPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A PNG of a soft diagonal pattern; `alpha` gives each pixel's alpha.
bool writePatternPng(const QString &path, int width, int height, const std::function<int(int x, int y)> &alpha)
{
    quorel::codec::RgbaImage image = quorel::codec::RgbaImage::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are stepped by rowBytes() and not by 4 * width, so the code does not depend on
            // rows being packed without padding.
            std::uint8_t *p = image.pixels.get() + y * image.rowBytes() + 4 * x;
            // The three colours vary differently: red rises across the width, green wraps at 256
            // along a diagonal, blue stays between 100 and 196.
            p[0] = std::uint8_t(x * 255 / width);
            p[1] = std::uint8_t((x + 2 * y) % 256);
            p[2] = std::uint8_t((x * y) % 97 + 100);
            p[3] = std::uint8_t(alpha(x, y));
        }
    }
    return quorel::codec::encodeImage(image, path, "png", 0).ok;
}

} // namespace

// Resampled band by band into the file, an enlargement comes out byte for byte as the whole target
// encoded at once, alpha band decision included: a faint alpha the filter smooths away entirely
// still gives a file without alpha.
TEST(PrecisionResize, EnlargementIsTheFileTheWholeTargetMakes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("photo.jpg"), 300, 200));
    ASSERT_TRUE(writePatternPng(dir.filePath("cutout.png"), 120, 80, [](int x, int y) { return (x * 3 + y) % 256; }));
    // One pixel lacks a single level of alpha. A cubic B-spline weighs a pixel by at most 2/3
    // along each axis, so when enlarging at most 4/9 of a level is missing, which rounds back to
    // 255.
    ASSERT_TRUE(writePatternPng(dir.filePath("faint.png"), 64, 48,
                                [](int x, int y) { return x == 20 && y == 30 ? 254 : 255; }));
    ASSERT_TRUE(writePatternPng(dir.filePath("solid.png"), 64, 48, [](int, int) { return 255; }));
    // The filter is named twice, once as the job setting and once for the direct call to the
    // resampler. For automatic the two differ in name, and the case then also pins which filter an
    // enlargement gets. A colourType of 0 skips the PNG check.
    struct Case {
        const char *file;
        ResizeFilter filter;
        quorel::resample::Filter resampleFilter;
        qint64 percent;
        const char *extension;
        int colourType; // PNG: 2 RGB, 6 RGBA
    };
    const Case cases[] = {
            {"photo.jpg", ResizeFilter::automatic, quorel::resample::Filter::lanczos3, 250, "png", 2},
            {"cutout.png", ResizeFilter::pointsample, quorel::resample::Filter::nearest, 237, "png", 6},
            {"cutout.png", ResizeFilter::mitchell, quorel::resample::Filter::mitchell, 410, "png", 6},
            {"faint.png", ResizeFilter::cubicbspline, quorel::resample::Filter::cubicBSpline, 200, "png", 2},
            // An alpha band that is 255 throughout: found opaque before the first row is written.
            {"solid.png", ResizeFilter::triangle, quorel::resample::Filter::triangle, 180, "png", 2},
            // Other formats are pulled through libvips' savers region by region.
            {"cutout.png", ResizeFilter::automatic, quorel::resample::Filter::lanczos3, 333, "jpg", 0},
            {"photo.jpg", ResizeFilter::catmullrom, quorel::resample::Filter::catmullRom, 150, "tiff", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " at " << c.percent << "% to " << c.extension);
        JobSettings options;
        options.resizeDimensionMode = ResizeDimensionMode::percentage;
        options.percentageScale = c.percent;
        options.resampleFilter = c.filter;
        // Must equal the 20 handed to wholeTargetFile below, or the two encoders would work with
        // different settings.
        options.compressionQuality = 20;
        JobToken token;
        const QString output = dir.filePath(QStringLiteral("out.") + c.extension);
        const ResizeRun run = runResize(dir.filePath(c.file), output, c.extension, options, token);
        ASSERT_FALSE(run.error) << run.error->errorDescription().toStdString();
        QFile file(output);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        // The reference takes its size from the file written, so rounding of the percentage is not
        // tested here: 237 percent of 120x80 is 284.4 by 189.6.
        const vips::VImage result = load(output);
        EXPECT_EQ(written, wholeTargetFile(dir.filePath(c.file), result.width(), result.height(), c.resampleFilter,
                                           c.extension, 20, dir.filePath(QStringLiteral("whole.") + c.extension),
                                           run.metadata));
        // Guards the read at offset 25, which is where the colour type lies: 8 bytes of signature,
        // 4 of length, 4 of type, 8 of dimensions and 1 of bit depth come before it.
        ASSERT_GT(written.size(), 25);
        if (c.colourType != 0) {
            EXPECT_EQ(int(written[25]), c.colourType);
        }
        // Comparing the full list also catches a stage that is reported twice or out of order.
        QStringList stages;
        for (const Report &report : run.reports)
            stages << report.stage;
        EXPECT_EQ(stages,
                  QStringList({"Decoding image...",
                               QStringLiteral("Resampling to %1\u00D7%2...").arg(result.width()).arg(result.height()),
                               "Encoding output...", "Complete"}));
    }
}

// Sources that libvips decodes (not our own row readers), resized to JPEG while the resampler's
// bands ask for rows from several threads, and two items at once. A region released on a thread
// other than its maker's aborted the whole process on most runs.
TEST(PrecisionResize, SourcesReadThroughLibvipsSurviveRowsAskedForFromManyThreads)
{
    QTemporaryDir dir;
    const vips::VImage ramp = vips::VImage::xyz(97, 61);
    // The sum of x and y is at most 96 + 60 = 156, so the cast to eight bits loses nothing.
    const vips::VImage grey8 = (ramp[0] + ramp[1]).cast(VIPS_FORMAT_UCHAR);
    // The options are a libvips save suffix, appended to the file name when writing:
    // "palette.png[palette]" stores an indexed PNG named palette.png.
    struct Source {
        const char *name;
        vips::VImage image;
        const char *options;
    };
    const std::vector<Source> sources{
            {"grey.png", grey8.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), ""},
            {"grey16.png",
             (grey8.cast(VIPS_FORMAT_USHORT) * 257)
                     .cast(VIPS_FORMAT_USHORT)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)),
             ""},
            {"palette.png", grey8.bandjoin({grey8, 255 - grey8}), "[palette]"},
            {"cmyk.jpg",
             grey8.bandjoin({255 - grey8, grey8 / 2, grey8 / 3})
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
             ""},
    };
    for (const Source &source : sources) {
        const QString path = dir.filePath(source.name);
        source.image.write_to_file((QFile::encodeName(path) + source.options).constData());
    }

    // The sources are 97 pixels wide, so 300 enlarges them and 40 shrinks them.
    for (const int width : {300, 40}) {
        JobSettings options;
        options.mode = ProcessingMode::precisionResize;
        options.resizeDimensionMode = ResizeDimensionMode::targetWidth;
        options.targetWidth = width;
        for (const Source &source : sources) {
            SCOPED_TRACE(std::string(source.name) + " to width " + std::to_string(width));
            // Repeated because a fault in thread ownership need not show on each run.
            for (int round = 0; round < 6; ++round) {
                // Each thread writes only its own slot and the slots are read after both joins, so
                // no lock is needed.
                std::array<std::optional<JobError>, 2> errors;
                std::array<std::thread, 2> items;
                for (int i = 0; i < 2; ++i) {
                    // The index is captured by value because the loop changes it while the thread
                    // runs. What is captured by reference lives until the joins below.
                    items[i] = std::thread([&, i] {
                        JobToken token;
                        try {
                            // The two items read the same source but write separate files.
                            const QString output = dir.filePath(QStringLiteral("out%1.jpg").arg(i));
                            JobPlan plan = planJob(dir.filePath(source.name), options, output, dir.path(), {});
                            plan.resultPath = output;
                            runPrecisionResize(plan, token, [](double, const QString &) {});
                        } catch (const JobError &error) {
                            errors[i] = error;
                        }
                    });
                }
                // Both threads are joined before the first ASSERT, which could otherwise return
                // with a thread still running and terminate the process.
                for (std::thread &item : items)
                    item.join();
                for (int i = 0; i < 2; ++i) {
                    ASSERT_FALSE(errors[i]) << errors[i]->errorDescription().toStdString();
                    const vips::VImage out = load(dir.filePath(QStringLiteral("out%1.jpg").arg(i)));
                    EXPECT_EQ(out.width(), width);
                    // Grey and CMYK sources alike have to end up as three-band JPEGs.
                    EXPECT_EQ(out.bands(), 3);
                }
            }
        }
    }
}
