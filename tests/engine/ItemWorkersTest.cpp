#include "engine/ItemWorkers.h"
#include "codec/DisplayDecoder.h"
#include "codec/ImageHeader.h"
#include "codec/PictureFiles.h"
#include "codec/Thumbnail.h"
#include "engine/JobError.h"
#include "engine/JobPlan.h"
#include "engine/SourceDescription.h"
#include "engine/StartedWorker.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <vips/vips8>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

using namespace quorel;
using quorel::test::writeTestImage;

namespace {

// A pool of its own, whose workers also answer the probes that misbehave on purpose.
class ItemWorkersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_workers.setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM),
                             {QString::fromLatin1(worker::kEscapeProbeArgument)});
        m_source = m_dir.filePath(QStringLiteral("small.png"));
        ASSERT_TRUE(writeTestImage(m_source, 64, 48));
    }

    JobPlan planFor(const QString &source)
    {
        JobSettings settings;
        settings.mode = ProcessingMode::precisionResize;
        settings.resizeDimensionMode = ResizeDimensionMode::percentage;
        settings.percentageScale = 50;
        settings.outputFormat = OutputFormat::png;
        return planJob(source, settings, m_dir.filePath(QStringLiteral("out.png")),
                       m_dir.filePath(QStringLiteral("work")), std::nullopt);
    }

    // Runs a real item and checks its output.
    void expectItemSucceeds()
    {
        JobPlan plan = planFor(m_source);
        plan.resultPath = m_dir.filePath(QStringLiteral("ok.png"));
        JobToken token;
        ASSERT_NO_THROW(m_workers.run(worker::Operation::precisionResize, plan,
                                      {{plan.sourcePath, false}, {plan.resultPath, true}}, token, {}));
        const std::optional<QSizeF> size = codec::orientedPixelSize(plan.resultPath);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, QSizeF(32, 24));
    }

    // The message of the JobError a run throws; empty when it succeeds.
    QString failureOf(worker::Operation operation, const JobPlan &plan, const QString &output,
                      const ProgressCallback &progress = {})
    {
        JobToken token;
        try {
            m_workers.run(operation, plan, {{plan.sourcePath, false}, {output, true}}, token, progress);
        } catch (const JobError &error) {
            EXPECT_FALSE(error.isCancellation());
            return error.errorDescription();
        }
        return {};
    }

    QTemporaryDir m_dir;
    ItemWorkers m_workers;
    QString m_source;
};

TEST_F(ItemWorkersTest, AWorkerKilledMidItemFailsOnlyThatItem)
{
    const JobPlan plan = planFor(m_source);
    const QString output = m_dir.filePath(QStringLiteral("stalled.png"));
    std::atomic_bool stalled = false;
    auto future = std::async(std::launch::async, [&] {
        return failureOf(worker::Operation::stallProbe, plan, output, [&](double, const QString &) { stalled = true; });
    });
    // Progress is delivered through this thread's event loop.
    ASSERT_TRUE(quorel::test::waitUntil([&] { return stalled.load(); }));
    const std::vector<pid_t> busy = m_workers.busyWorkers();
    ASSERT_EQ(busy.size(), 1u);
    ASSERT_EQ(::kill(busy.front(), SIGKILL), 0);

    EXPECT_EQ(future.get(), QStringLiteral("The image could not be decoded safely: the decoder stopped (signal 9)."));
    EXPECT_FALSE(QFileInfo::exists(output)) << "the staged output is removed";
    expectItemSucceeds(); // a fresh worker takes the next item
}

TEST_F(ItemWorkersTest, TheFilterKillsAWorkerThatOpensAFileOrASocket)
{
    const JobPlan plan = planFor(m_source);
    for (const worker::Operation probe : {worker::Operation::escapeProbeOpen, worker::Operation::escapeProbeSocket}) {
        const QString output = m_dir.filePath(QStringLiteral("probe.png"));
        EXPECT_EQ(failureOf(probe, plan, output),
                  QStringLiteral("The image could not be decoded safely: the decoder stopped (signal %1).").arg(SIGSYS));
        EXPECT_FALSE(QFileInfo::exists(output));
    }
    expectItemSucceeds();
}

TEST_F(ItemWorkersTest, TheNextItemIsReadAheadAndAFileChangedMeanwhileIsReadAgain)
{
    // One flat colour a file, told apart by its red.
    const auto writeFlat = [&](const QString &name, double red) {
        const QString path = m_dir.filePath(name);
        const QString written = path + QStringLiteral(".new.png");
        (vips::VImage::black(200, 100, vips::VImage::option()->set("bands", 3)) + std::vector<double>{red, 40, 200})
                .cast(VIPS_FORMAT_UCHAR)
                .pngsave(QFile::encodeName(written).constData());
        // Replaced as an editor saves: a new file under the old name.
        return QFile::remove(path), QFile::rename(written, path), path;
    };
    const QString a = writeFlat(QStringLiteral("a.png"), 10);
    const QString b = writeFlat(QStringLiteral("b.png"), 100);
    const QString c = writeFlat(QStringLiteral("c.png"), 200);
    // Runs `source` with `next` read ahead; the red of its output.
    const auto redAfter = [&](const QString &source, const QString &next = {}) -> double {
        JobPlan plan = planFor(source);
        plan.resultPath = source + QStringLiteral(".out.png");
        JobToken token;
        m_workers.run(worker::Operation::precisionResize, plan, {{plan.sourcePath, false}, {plan.resultPath, true}},
                      token, {}, [&]() -> std::optional<JobPlan> {
                          if (next.isEmpty())
                              return std::nullopt;
                          return planFor(next);
                      });
        const vips::VImage output = vips::VImage::new_from_file(QFile::encodeName(plan.resultPath).constData());
        EXPECT_EQ(output.width(), 100);
        return output.getpoint(50, 25)[0];
    };

    EXPECT_EQ(redAfter(a, b), 10);
    EXPECT_EQ(redAfter(b, c), 100); // b as read ahead
    writeFlat(QStringLiteral("c.png"), 250);
    EXPECT_EQ(redAfter(c, a), 250) << "c changed after it was read ahead";
    EXPECT_EQ(redAfter(b), 100) << "another item came than the one read ahead";
    EXPECT_EQ(redAfter(a), 10);
    EXPECT_EQ(m_workers.idleWorkers().size(), 1u) << "one worker did it all";
}

// Sources as users have them, each read ahead while the one before it is encoded, round after round:
// every output is the one the same item makes without reading ahead.
TEST_F(ItemWorkersTest, ReadingAheadMakesTheSameOutputsForEveryKindOfSource)
{
    using vips::VImage;
    const VImage ramp = VImage::xyz(400, 300)[0] * (255.0 / 400);
    const auto save = [&](const QString &name, const VImage &image, vips::VOption *options = nullptr) {
        const QString path = m_dir.filePath(name);
        const QByteArray file = QFile::encodeName(path);
        if (name.endsWith(QLatin1String(".jpg")))
            image.jpegsave(file.constData(), options);
        else
            image.pngsave(file.constData(), options);
        return path;
    };
    const QStringList sources{
            save("grey16.png", (ramp * 257).cast(VIPS_FORMAT_USHORT).copy(VImage::option()->set(
                                       "interpretation", VIPS_INTERPRETATION_GREY16))),
            save("cmyk.jpg", ramp.bandjoin({ramp * 0.5, 255 - ramp, ramp * 0.2})
                                     .cast(VIPS_FORMAT_UCHAR)
                                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK))),
            save("palette.png", ramp.bandjoin({255 - ramp, ramp * 0.3}).cast(VIPS_FORMAT_UCHAR),
                 VImage::option()->set("palette", true)),
            save("alpha16.png", (ramp.bandjoin({255 - ramp, ramp * 0.5, ramp}) * 257)
                                        .cast(VIPS_FORMAT_USHORT)
                                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))),
            save("grey.jpg", ramp.cast(VIPS_FORMAT_UCHAR)),
    };
    // Runs the source with `next` read ahead (none: alone); the output's bytes. Written as JPEG,
    // so every source goes to the same kind of worker and is read ahead.
    const auto jpegPlanFor = [&](const QString &source) {
        JobPlan plan = planFor(source);
        plan.targetExtension = QStringLiteral("jpg");
        plan.resultPath = source + QStringLiteral(".out.jpg");
        return plan;
    };
    const auto outputOf = [&](const QString &source, const QString &next) {
        const JobPlan plan = jpegPlanFor(source);
        JobToken token;
        m_workers.run(worker::Operation::precisionResize, plan, {{plan.sourcePath, false}, {plan.resultPath, true}},
                      token, {}, [&]() -> std::optional<JobPlan> {
                          return next.isEmpty() ? std::nullopt : std::optional<JobPlan>(jpegPlanFor(next));
                      });
        QFile output(plan.resultPath);
        return output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
    };
    QList<QByteArray> alone;
    for (const QString &source : sources)
        alone << outputOf(source, {});
    for (int round = 0; round < 3; ++round) {
        for (qsizetype i = 0; i < sources.size(); ++i) {
            SCOPED_TRACE(sources[i].toStdString());
            ASSERT_FALSE(alone[i].isEmpty());
            EXPECT_EQ(outputOf(sources[i], sources[(i + 1) % sources.size()]), alone[i]);
        }
    }
}

// The window's thumbnails come from a worker, upright and as the window's own decoder makes them;
// a file no decoder takes, or one that takes its worker down, gives no thumbnail and nothing else.
TEST_F(ItemWorkersTest, ThumbnailsAreDecodedInAWorker)
{
    const struct {
        const char *name;
        int orientation;
    } files[] = {{"photo.jpg", 6}, {"cutout.png", 0}, {"scan.tif", 0}, {"old.bmp", 0}};
    for (const auto &file : files) {
        SCOPED_TRACE(file.name);
        const QString path = m_dir.filePath(QString::fromLatin1(file.name));
        ASSERT_TRUE(writeTestImage(path, 300, 200, file.orientation));
        const QImage expected = codec::loadThumbnail(path, 96);
        ASSERT_FALSE(expected.isNull());
        const QImage thumbnail = m_workers.decodeThumbnail(path, 96);
        ASSERT_EQ(thumbnail.size(), expected.size());
        // Within rounding: the worker resamples without libvips' run-time compiled vector code.
        const QImage a = thumbnail.convertToFormat(QImage::Format_RGBA8888);
        const QImage b = expected.convertToFormat(QImage::Format_RGBA8888);
        int largest = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width() * 4; ++x)
                largest = std::max(largest, std::abs(int(a.constScanLine(y)[x]) - int(b.constScanLine(y)[x])));
        }
        EXPECT_LE(largest, 2);
    }
    const QString broken = m_dir.filePath(QStringLiteral("broken.jpg"));
    ASSERT_TRUE(quorel::test::writeFile(broken, QByteArrayLiteral("\xff\xd8\xff\xe0 not a picture")));
    EXPECT_TRUE(m_workers.decodeThumbnail(broken, 96).isNull());

    // A worker killed in the middle of a thumbnail: no picture, and the next one comes.
    JobPlan stalled = planFor(m_source);
    std::atomic_bool reported = false;
    auto future = std::async(std::launch::async, [&] {
        return failureOf(worker::Operation::stallProbe, stalled, m_dir.filePath(QStringLiteral("stalled.png")),
                         [&](double, const QString &) { reported = true; });
    });
    ASSERT_TRUE(quorel::test::waitUntil([&] { return reported.load(); }));
    ASSERT_EQ(::kill(m_workers.busyWorkers().front(), SIGKILL), 0);
    EXPECT_FALSE(future.get().isEmpty());
    EXPECT_FALSE(m_workers.decodeThumbnail(m_source, 32).isNull());
}

// The largest difference between two pictures of one size, in levels of any channel.
int largestDifference(const QImage &first, const QImage &second)
{
    const QImage a = first.convertToFormat(QImage::Format_RGBA8888);
    const QImage b = second.convertToFormat(QImage::Format_RGBA8888);
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width() * 4; ++x)
            largest = std::max(largest, std::abs(int(a.constScanLine(y)[x]) - int(b.constScanLine(y)[x])));
    }
    return largest;
}

// Whether thread `tid` of this process is blocked in poll(), as one waiting for its worker's answer.
bool waitsInPoll(pid_t tid)
{
    QFile call(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (tid <= 0 || !call.open(QIODevice::ReadOnly))
        return false;
    const long number = call.readAll().split(' ').value(0).toLong();
#if defined(SYS_poll)
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// The comparison's copies and regions come from a worker as this process would make them; a file
// no decoder takes, or a worker lost in the middle of one, gives no picture, and the next one comes.
TEST_F(ItemWorkersTest, DisplayImagesAndRegionsAreDecodedInAWorker)
{
    using vips::VImage;
    const QString turned = m_dir.filePath(QStringLiteral("photo.jpg"));
    ASSERT_TRUE(writeTestImage(turned, 600, 400, 6));
    const QString deep = m_dir.filePath(QStringLiteral("deep.png"));
    const VImage ramp = VImage::xyz(500, 300)[0] * (65535.0 / 500);
    ramp.bandjoin({65535 - ramp, ramp * 0.5, VImage::xyz(500, 300)[1] * (65535.0 / 300)})
            .cast(VIPS_FORMAT_USHORT)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
            .pngsave(QFile::encodeName(deep).constData());
    const QString scan = m_dir.filePath(QStringLiteral("scan.tif"));
    ASSERT_TRUE(writeTestImage(scan, 420, 380));

    const QRectF region(0.25, 0.2, 0.5, 0.6);
    for (const QString &path : {turned, deep, scan}) {
        SCOPED_TRACE(path.toStdString());
        const codec::DisplayImage expected = codec::decodeForDisplay(path, 256);
        ASSERT_FALSE(expected.image.isNull());
        const codec::DisplayImage display = m_workers.decodeDisplayImage(path, 256);
        EXPECT_EQ(display.fullSizePx, expected.fullSizePx);
        ASSERT_EQ(display.image.size(), expected.image.size());
        EXPECT_LE(largestDifference(display.image, expected.image), 2);
        // At full detail, and scaled down to fit.
        for (const QSize maxPx : {QSize(1000, 1000), QSize(90, 70)}) {
            const QImage expectedRegion = codec::decodeRegion(path, region, maxPx);
            ASSERT_FALSE(expectedRegion.isNull());
            const QImage part = m_workers.decodeDisplayRegion(path, region, maxPx);
            ASSERT_EQ(part.size(), expectedRegion.size());
            EXPECT_LE(largestDifference(part, expectedRegion), 2);
        }
    }
    EXPECT_EQ(m_workers.decodeDisplayImage(turned).fullSizePx, QSize(400, 600)) << "upright";

    const QString broken = m_dir.filePath(QStringLiteral("broken.jpg"));
    ASSERT_TRUE(quorel::test::writeFile(broken, QByteArrayLiteral("\xff\xd8\xff\xe0 not a picture")));
    EXPECT_TRUE(m_workers.decodeDisplayImage(broken).image.isNull());
    EXPECT_TRUE(m_workers.decodeDisplayRegion(broken, region, QSize(100, 100)).isNull());

    // The idle worker is stopped before it is given the next copy, so it is certainly still
    // holding it when it is killed: once the asking thread waits for the answer.
    const std::vector<pid_t> idle = m_workers.idleWorkers();
    ASSERT_EQ(idle.size(), 1u);
    ASSERT_EQ(::kill(idle.front(), SIGSTOP), 0);
    std::atomic<pid_t> asking = 0;
    auto lost = std::async(std::launch::async, [&] {
        asking = ::gettid();
        return m_workers.decodeDisplayImage(deep);
    });
    ASSERT_TRUE(quorel::test::waitUntil([&] { return m_workers.busyWorkers() == idle && waitsInPoll(asking); }));
    ASSERT_EQ(::kill(idle.front(), SIGKILL), 0);
    EXPECT_TRUE(lost.get().image.isNull());
    EXPECT_FALSE(m_workers.decodeDisplayRegion(deep, region, QSize(100, 100)).isNull());
}

// A worker taken over could hand back anything: the window maps only a sealed file whose header
// matches its size and the size it asked for.
TEST(WorkerDisplayPicture, IsCheckedAndSealedBeforeItIsMapped)
{
    const struct {
        const char *name;
        qint32 header[4]; // width, height, full width, full height
        int missingBytes;  // of the pixels the header promises (negative: more than that)
        QSize maxPx;
        bool sealable;
        bool accepted;
    } cases[] = {
            {"as asked", {3, 2, 300, 200}, 0, {3, 3}, true, true},
            {"wider than asked", {4, 2, 300, 200}, 0, {3, 3}, true, false},
            {"taller than asked", {3, 4, 300, 200}, 0, {3, 3}, true, false},
            {"no pixels", {0, 2, 300, 200}, 0, {3, 3}, true, false},
            {"no full size", {3, 2, 0, 200}, 0, {3, 3}, true, false},
            {"full size beyond any decode", {3, 2, 1 << 16, 1 << 16}, 0, {3, 3}, true, false},
            {"a row short", {3, 2, 300, 200}, 12, {3, 3}, true, false},
            {"bytes beyond the picture", {3, 2, 300, 200}, -4, {3, 3}, true, false},
            {"a file that cannot be sealed", {3, 2, 300, 200}, 0, {3, 3}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::memfd_create("display", MFD_CLOEXEC | (c.sealable ? MFD_ALLOW_SEALING : 0));
        ASSERT_GE(fd, 0);
        QByteArray bytes(reinterpret_cast<const char *>(c.header), sizeof c.header);
        const qsizetype pixelBytes = std::max(0, c.header[0] * c.header[1] * 4 - c.missingBytes);
        for (qsizetype i = 0; i < pixelBytes; ++i)
            bytes.append(char(i * 7));
        ASSERT_EQ(::write(fd, bytes.constData(), std::size_t(bytes.size())), ssize_t(bytes.size()));

        const codec::DisplayImage picture = codec::readDisplayImage(fd, c.maxPx);
        EXPECT_EQ(!picture.image.isNull(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(picture.image.size(), QSize(c.header[0], c.header[1]));
            EXPECT_EQ(picture.fullSizePx, QSize(c.header[2], c.header[3]));
            EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(picture.image.constBits()), 24),
                      bytes.mid(sizeof c.header));
            EXPECT_NE(::ftruncate(fd, 0), 0) << "sealed against a worker that kept it";
        }
        ::close(fd);
        if (c.accepted) {
            EXPECT_EQ(picture.image.pixel(2, 1), qRgba(140, 147, 154, 161)) << "still there once the file is closed";
        }
    }
}

// Several files to a request: the one its worker is lost on gets no description, the files after
// it are asked again of a fresh worker, and the next request is answered.
TEST_F(ItemWorkersTest, AWorkerLostMidDescriptionCostsOnlyTheFileItWasReading)
{
    const QString first = m_dir.filePath(QStringLiteral("first.tif"));
    const QString stall = m_dir.filePath(QStringLiteral("stall.tif"));
    const QString last = m_dir.filePath(QStringLiteral("last.gif"));
    ASSERT_TRUE(writeTestImage(first, 30, 20));
    ASSERT_TRUE(quorel::test::writeFile(stall, QByteArray(worker::kStallProbeBytes)));
    ASSERT_TRUE(writeTestImage(last, 40, 10));
    std::atomic_bool firstAnswered = false;
    auto future = std::async(std::launch::async, [&] {
        return m_workers.describeSources({first, stall, last}, false, [&](qsizetype index) {
            if (index == 0)
                firstAnswered = true;
        });
    });
    // Answers come in order: the worker has gone on to the file it stops on.
    ASSERT_TRUE(quorel::test::waitUntil([&] { return firstAnswered.load(); }));
    const std::vector<pid_t> busy = m_workers.busyWorkers();
    ASSERT_EQ(busy.size(), 1u);
    ASSERT_EQ(::kill(busy.front(), SIGKILL), 0);

    const std::vector<SourceDescription> described = future.get();
    ASSERT_EQ(described.size(), 3u);
    EXPECT_EQ(described[0], describeSource(first));
    EXPECT_EQ(described[1], SourceDescription());
    EXPECT_EQ(described[2], describeSource(last));
    ASSERT_TRUE(described[2].header);
    EXPECT_EQ(described[2].header->uprightSize(), QSize(40, 10));
    EXPECT_EQ(m_workers.describeSources({first}).front(), describeSource(first));
}

// A background read is made at the asking thread's lower priority, by a worker no item is given.
TEST_F(ItemWorkersTest, BackgroundReadsKeepTheirLowerPriorityToThemselves)
{
    const int own = ::getpriority(PRIO_PROCESS, id_t(::getpid()));
    // Workers started first from a thread of ordinary priority, as the window starts its own.
    expectItemSucceeds();
    std::thread([&] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, id_t(::gettid()), own + 5), 0);
        EXPECT_TRUE(m_workers.describeSources({m_source}, true).front().header);
    }).join();
    expectItemSucceeds();
    const std::vector<pid_t> idle = m_workers.idleWorkers();
    ASSERT_EQ(idle.size(), 2u);
    std::vector<int> nices;
    for (const pid_t pid : idle)
        nices.push_back(::getpriority(PRIO_PROCESS, id_t(pid)));
    std::sort(nices.begin(), nices.end());
    EXPECT_EQ(nices, (std::vector<int>{own, own + 5}));
}

// What a worker says of a file is checked before it is believed.
TEST(WorkerProtocol, DescriptionsThatMakeNoSenseAreRefused)
{
    codec::ImageHeader sound;
    sound.widthPx = 640;
    sound.heightPx = 480;
    sound.orientation = 6;
    sound.bands = 3;
    sound.loader = QStringLiteral("tiffload_source");
    const auto with = [&](const std::function<void(codec::ImageHeader &)> &change) {
        codec::ImageHeader header = sound;
        change(header);
        return header;
    };
    const struct {
        const char *name;
        codec::ImageHeader header;
        bool believed;
    } cases[] = {
        {"sound", sound, true},
        {"no width", with([](codec::ImageHeader &h) { h.widthPx = 0; }), false},
        {"negative height", with([](codec::ImageHeader &h) { h.heightPx = -4; }), false},
        {"orientation 9", with([](codec::ImageHeader &h) { h.orientation = 9; }), false},
        {"no bands", with([](codec::ImageHeader &h) { h.bands = 0; }), false},
        {"a loader name 65 long", with([](codec::ImageHeader &h) { h.loader = QString(65, QLatin1Char('x')); }), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets), 0);
        worker::Description sent;
        sent.source.header = c.header;
        sent.source.captureSummary = QStringLiteral("Taken 2024-05-03 14:21");
        ASSERT_TRUE(worker::sendDescription(sockets[0], sent));
        const std::optional<worker::Message> received = worker::receiveMessage(sockets[1]);
        ::close(sockets[0]);
        ::close(sockets[1]);
        EXPECT_EQ(received.has_value(), c.believed);
        if (received && c.believed) {
            ASSERT_TRUE(received->description);
            EXPECT_EQ(received->description->source, sent.source);
        }
    }
}

TEST_F(ItemWorkersTest, ADecompressionBombIsStoppedByTheMemoryLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for an address-space limit";
#endif
    // Planned as the small picture it was; by the time it is decoded the file is a 900-megapixel
    // image (3.6 GB as RGBA) of a few hundred kilobytes.
    const JobPlan plan = planFor(m_source);
    vips::VImage::black(30000, 30000)
            .tiffsave(QFile::encodeName(m_source).constData(),
                      vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE)->set("tile", true));
    ASSERT_LT(QFileInfo(m_source).size(), 20'000'000);

    const std::optional<codec::ImageHeader> header = codec::readImageHeader(m_source);
    ASSERT_TRUE(header);
    ASSERT_EQ(header->widthPx * header->heightPx, 900'000'000) << "no check on size refuses it";

    // The upright copy an AI pass reads is decoded whole, from the file as it is now: the decoder
    // cannot have the 3.6 GB and says so, rather than crashing or getting them.
    const QString output = m_dir.filePath(QStringLiteral("normalized.png"));
    EXPECT_EQ(failureOf(worker::Operation::normalizeInput, plan, output),
              QStringLiteral("Could not decode input image 'small.png'."));
    EXPECT_FALSE(QFileInfo::exists(output));
    const std::vector<pid_t> idle = m_workers.idleWorkers();
    ASSERT_EQ(idle.size(), 1u) << "it answered";
    rlimit addressSpace{};
    ASSERT_EQ(::prlimit(idle.front(), RLIMIT_AS, nullptr, &addressSpace), 0);
    EXPECT_LT(addressSpace.rlim_cur, rlim_t(900'000'000) * 4) << "what stopped it";

    ASSERT_TRUE(writeTestImage(m_source, 64, 48));
    expectItemSucceeds();
    EXPECT_EQ(::kill(idle.front(), 0), 0) << "the worker that refused goes on";
}

// The descriptors this process holds.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                       .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                       .size());
}

// A worker may send anything with descriptors attached; the engine closes every one it was not
// asked for, whatever the message, whether during an item or a description request.
TEST_F(ItemWorkersTest, DescriptorsAWorkerSendsAreClosed)
{
    expectItemSucceeds();
    m_workers.shutDown();
    const int before = openDescriptors();
    const JobPlan plan = planFor(m_source);
    for (const char *kind : {"request", "progress", "result", "description"}) {
        SCOPED_TRACE(kind);
        const QString output = m_dir.filePath(QLatin1String(kind) + QStringLiteral(".png"));
        for (int item = 0; item < 3; ++item) {
            EXPECT_TRUE(
                    failureOf(worker::Operation::descriptorProbe, plan, output)
                            .startsWith(QStringLiteral("The image could not be decoded safely: the decoder stopped")));
        }
        EXPECT_FALSE(QFileInfo::exists(output));
        EXPECT_EQ(openDescriptors(), before);
    }

    // Done with one item, then it answers the next request, a description, with descriptors.
    EXPECT_EQ(failureOf(worker::Operation::takenOverProbe, plan, m_dir.filePath(QStringLiteral("taken.png"))),
              QString());
    ASSERT_EQ(m_workers.idleWorkers().size(), 1u);
    EXPECT_EQ(m_workers.describeSources({m_source}).front(), SourceDescription());
    EXPECT_EQ(openDescriptors(), before);
    expectItemSucceeds();
}

// A worker that blocks rather than spins is stopped at its deadline: its item fails, it is gone
// and its output with it; in a description request it costs only the file it was reading.
TEST_F(ItemWorkersTest, AWorkerThatBlocksIsStoppedAtItsDeadline)
{
    // Started first, so the short allowance goes to the requests, not to loading libraries.
    EXPECT_TRUE(m_workers.describeSources({m_source}).front().header);
    m_workers.setTimeLimits({std::chrono::seconds(2), 120});
    const QString stall = m_dir.filePath(QStringLiteral("stall.tif"));
    ASSERT_TRUE(quorel::test::writeFile(stall, QByteArray(worker::kStallProbeBytes)));
    const std::vector<SourceDescription> described = m_workers.describeSources({stall, m_source});
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0], SourceDescription());
    EXPECT_EQ(described[1], describeSource(m_source));

    const JobPlan plan = planFor(m_source);
    const QString output = m_dir.filePath(QStringLiteral("stalled.png"));
    std::atomic<pid_t> stalled = 0;
    auto future = std::async(std::launch::async, [&] {
        return failureOf(worker::Operation::stallProbe, plan, output,
                         [&](double, const QString &) { stalled = m_workers.busyWorkers().front(); });
    });
    ASSERT_TRUE(quorel::test::waitUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::minutes(1)));
    EXPECT_EQ(future.get(),
              QStringLiteral("The image could not be decoded safely: the decoder did not finish within 2 seconds."));
    ASSERT_NE(stalled.load(), 0);
    EXPECT_NE(::kill(stalled, 0), 0) << "ended and reaped";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(QFileInfo::exists(output));
    EXPECT_TRUE(m_workers.busyWorkers().empty());
    expectItemSucceeds();
}

// What a worker reports is made sane before anyone sees it: fractions within 0…1, short texts on
// one line with no terminal controls.
TEST_F(ItemWorkersTest, WhatAWorkerSaysIsMadeSane)
{
    const auto sane = [](const QString &text, qsizetype limit) {
        if (text.size() > limit)
            return false;
        return std::none_of(text.begin(), text.end(), [](QChar c) {
            return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
        });
    };
    const JobPlan plan = planFor(m_source);
    std::vector<std::pair<double, QString>> reports;
    JobToken token;
    QString note;
    ASSERT_NO_THROW(note = m_workers.run(
                            worker::Operation::insaneAnswersProbe, plan,
                            {{plan.sourcePath, false}, {m_dir.filePath(QStringLiteral("note.png")), true}}, token,
                            [&](double fraction, const QString &stage) { reports.emplace_back(fraction, stage); }));
    ASSERT_TRUE(quorel::test::waitUntil([&] { return reports.size() >= 4; }));
    QCoreApplication::processEvents();
    // NaN and the infinities dropped, -0.5 and 1.5 brought within 0…1.
    ASSERT_EQ(reports.size(), 4u);
    const double fractions[] = {0, 1, 0.25, 0.75};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].first, fractions[i]);
        EXPECT_TRUE(sane(reports[i].second, worker::kMaxStageChars)) << reports[i].second.left(80).toStdString();
    }
    EXPECT_EQ(reports[0].second, QStringLiteral("Decoding  [2J  image"));
    EXPECT_TRUE(sane(note, worker::kMaxNoteChars));
    EXPECT_TRUE(note.startsWith(QStringLiteral("line break  ]0;title nnn"))) << note.left(80).toStdString();
    const QString error =
            failureOf(worker::Operation::insaneAnswersProbe, plan, m_dir.filePath(QStringLiteral("error.png")));
    EXPECT_TRUE(error.startsWith(QStringLiteral("line break"))) << error.left(80).toStdString();
    EXPECT_TRUE(sane(error, worker::kMaxErrorChars));
}

// A worker that spins is stopped by its processor-time limit, and its item says so.
TEST_F(ItemWorkersTest, AWorkerThatSpinsIsStoppedByItsProcessorLimit)
{
    m_workers.setTimeLimits({std::chrono::minutes(2), 1});
    const JobPlan plan = planFor(m_source);
    const QString output = m_dir.filePath(QStringLiteral("spun.png"));
    EXPECT_EQ(failureOf(worker::Operation::spinProbe, plan, output),
              QStringLiteral("The image could not be decoded safely: the decoder used up its processor time."));
    EXPECT_FALSE(QFileInfo::exists(output));
    EXPECT_TRUE(m_workers.busyWorkers().empty());
    EXPECT_TRUE(m_workers.idleWorkers().empty());
}

// A worker holds only its standard streams, its socket, the item's source, the memory file it
// writes the output into and what it made itself: no file, socket or pipe of this process that
// was opened without close-on-exec, and not the output itself.
TEST_F(ItemWorkersTest, NoDescriptorOfThisProcessReachesAWorker)
{
    const int careless = ::open(QFile::encodeName(m_source).constData(), O_RDONLY);
    ASSERT_GE(careless, 0);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const JobPlan plan = planFor(m_source);
    const QString output = m_dir.filePath(QStringLiteral("descriptors.png"));
    JobToken token;
    QString note;
    ASSERT_NO_THROW(note = m_workers.run(worker::Operation::openDescriptorsProbe, plan,
                                         {{plan.sourcePath, false}, {output, true}}, token, {}));
    ::close(careless);
    ::close(sockets[0]);
    ::close(sockets[1]);

    struct stat source {
    }, written{};
    ASSERT_EQ(::stat(QFile::encodeName(m_source).constData(), &source), 0);
    ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &written), 0);
    bool sawSource = false, sawOutput = false;
    const QStringList entries = note.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    ASSERT_GE(entries.size(), 5) << note.toStdString();
    for (const QString &entry : entries) {
        SCOPED_TRACE(entry.toStdString());
        const QStringList fields = entry.split(QLatin1Char(' '));
        ASSERT_EQ(fields.size(), 4);
        const int fd = fields[0].toInt();
        const unsigned type = fields[1].toUInt(nullptr, 8);
        const quint64 device = fields[2].toULongLong(), inode = fields[3].toULongLong();
        if (fd <= STDERR_FILENO)
            continue;
        const bool isSource = device == quint64(source.st_dev) && inode == quint64(source.st_ino);
        const bool isOutput = device == quint64(written.st_dev) && inode == quint64(written.st_ino);
        sawSource |= isSource;
        sawOutput |= isOutput;
        if (isSource)
            continue;
        // What a worker makes for itself (an eventfd, its own pipe, memory files) is neither a
        // file of ours nor a way out.
        EXPECT_NE(type, unsigned(S_IFSOCK));
        EXPECT_NE(type, unsigned(S_IFDIR));
        EXPECT_NE(type, unsigned(S_IFCHR));
        EXPECT_NE(type, unsigned(S_IFBLK));
    }
    EXPECT_TRUE(sawSource);
    EXPECT_FALSE(sawOutput);
}

// A worker writes its output into memory of its own, sealed and copied out by this process: one
// that keeps a copy of its descriptor cannot change the file once it is done, and one that says
// it is done without writing anything fails its item.
TEST_F(ItemWorkersTest, AWorkerCannotChangeAnOutputOnceItIsDone)
{
    const JobPlan plan = planFor(m_source);
    const QString output = m_dir.filePath(QStringLiteral("kept.png"));
    JobToken token;
    ASSERT_NO_THROW(m_workers.run(worker::Operation::rewriteAfterDoneProbe, plan,
                                  {{plan.sourcePath, false}, {output, true}}, token, {}));
    const auto bytesOf = [&] {
        QFile file(output);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray published = bytesOf();
    EXPECT_FALSE(published.isEmpty());
    // It writes over the first output when it is given the next item, before it answers that one.
    const std::vector<pid_t> idle = m_workers.idleWorkers();
    ASSERT_EQ(idle.size(), 1u);
    const QString next = m_dir.filePath(QStringLiteral("next.png"));
    EXPECT_EQ(failureOf(worker::Operation::doneWithoutOutputProbe, plan, next), QString());
    EXPECT_TRUE(QFileInfo::exists(next));
    EXPECT_EQ(bytesOf(), published);
    siginfo_t ended{}; // then it ends
    ASSERT_EQ(::waitid(P_PID, id_t(idle.front()), &ended, WEXITED | WNOWAIT), 0);

    const QString never = m_dir.filePath(QStringLiteral("never.png"));
    EXPECT_EQ(failureOf(worker::Operation::doneWithoutOutputProbe, plan, never),
              QStringLiteral("The image could not be decoded safely: the decoder wrote nothing."));
    EXPECT_FALSE(QFileInfo::exists(never));

    // Nor can one fill this process's memory through its output.
    const QString oversized = m_dir.filePath(QStringLiteral("oversized.png"));
    EXPECT_EQ(failureOf(worker::Operation::oversizedOutputProbe, plan, oversized),
              QStringLiteral("The image could not be decoded safely: the decoder wrote more than the image can hold."));
    EXPECT_FALSE(QFileInfo::exists(oversized));
    expectItemSucceeds();
}

} // namespace

// The worker quorel-resizer-cli starts before the job has loaded its libraries runs the job's
// items; a value that names no child of this process or no socket of its own is ignored.
TEST_F(ItemWorkersTest, AWorkerStartedBeforeThisProcessRunsItsItems)
{
    const std::string notOurChild = std::to_string(::getppid()) + ",3,4";
    for (const std::string &value : {std::string("1,0,2"), std::string("12,x,4"), notOurChild}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(::setenv(worker::kStartedWorkerVariable, value.c_str(), 1), 0);
        m_workers.adoptStarted();
        EXPECT_TRUE(m_workers.idleWorkers().empty());
        EXPECT_EQ(::getenv(worker::kStartedWorkerVariable), nullptr) << "no program started later sees it";
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "descriptor " << fd << " left alone";

    // Started as the launcher starts it: its socket as stdin, its output on a pipe.
    int sockets[2];
    int output[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const char *const program = QUOREL_WORKER_PROGRAM;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(sockets[1], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        ::execl(program, program, worker::kEscapeProbeArgument, nullptr);
        ::_exit(127);
    }
    ::close(sockets[1]);
    ::close(output[1]);
    const std::string value = worker::startedWorkerValue({pid, sockets[0], output[0]});
    ASSERT_EQ(::setenv(worker::kStartedWorkerVariable, value.c_str(), 1), 0);
    m_workers.adoptStarted();
    EXPECT_EQ(::getenv(worker::kStartedWorkerVariable), nullptr);
    EXPECT_EQ(m_workers.idleWorkers(), std::vector<pid_t>{pid});

    expectItemSucceeds();
    expectItemSucceeds();
    EXPECT_EQ(m_workers.idleWorkers(), std::vector<pid_t>{pid}) << "the items ran in it";
    m_workers.shutDown();
    EXPECT_NE(::kill(pid, 0), 0) << "ended and reaped";
}
