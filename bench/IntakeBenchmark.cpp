// Intake at scale: a folder of 1,000 photos must keep the GUI thread free, arrive in one change
// and have every item's size read faster than libvips reads the same headers one file after
// another, as vipsheader does; what a 10,000-item queue costs in memory; and what reading a
// photo's EXIF in a sandboxed worker, as the window does, costs per file beside reading it here. Items hold no
// pixels (the list makes thumbnails for the rows on screen only; bench_ui measures those). Both
// sides of the comparison run in this process, already started: neither pays for a process start.

#include "app/CodecServices.h"
#include "BenchSupport.h"
#include "engine/ItemWorkers.h"
#include "engine/SourceDescription.h"
#include "engine/SourceMetadataReader.h"
#include "codec/VipsRuntime.h"
#include "models/ResizerQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>

#include <vips/vips8>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

using namespace quorel;

namespace {

constexpr int kPhotoCount = 1000;
constexpr int kPhotoWidth = 3000;
constexpr int kPhotoHeight = 2000;
constexpr int kLargeQueueCount = 10000;


// Photo-like content: smooth gradients with grain, so the JPEG decoder does real work.
void makePhoto(const QString &path, int seed)
{
    vips::VImage xy = vips::VImage::xyz(kPhotoWidth, kPhotoHeight);
    vips::VImage base = (xy[0] * (200.0 / kPhotoWidth) + xy[1] * (40.0 / kPhotoHeight) + (seed % 16))
                                .bandjoin(xy[1] * (180.0 / kPhotoHeight) + 30)
                                .bandjoin((xy[0] + xy[1]) * (120.0 / (kPhotoWidth + kPhotoHeight)) + 60);
    vips::VImage grain = vips::VImage::gaussnoise(
            kPhotoWidth, kPhotoHeight, vips::VImage::option()->set("sigma", 18.0)->set("mean", 0.0)->set("seed", seed));
    vips::VImage photo = (base + grain.bandjoin(grain).bandjoin(grain)).cast(VIPS_FORMAT_UCHAR);
    photo = photo.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    photo.jpegsave(QFile::encodeName(path).constData(), vips::VImage::option()->set("Q", 85));
}

QString ensurePhotoFolder()
{
    const QString folder =
            bench::cacheFolder(QStringLiteral("photos-%1-%2x%3").arg(kPhotoCount).arg(kPhotoWidth).arg(kPhotoHeight));
    QDir().mkpath(folder);
    // A few distinct photos, copied to the full count: generating each one costs seconds.
    constexpr int kDistinctPhotos = 10;
    int made = 0;
    for (int i = 0; i < kPhotoCount; ++i) {
        const QString path = folder + QStringLiteral("/photo_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        if (QFile::exists(path))
            continue;
        if (i < kDistinctPhotos)
            makePhoto(path + ".part", i);
        else
            QFile::copy(folder + QStringLiteral("/photo_%1.jpg").arg(i % kDistinctPhotos, 4, 10, QLatin1Char('0')),
                        path + ".part");
        QFile::rename(path + ".part", path);
        ++made;
    }
    if (made)
        std::printf("generated %d photos in %s\n", made, qPrintable(folder));
    return folder;
}

// Ten thousand distinct paths to one smaller photo (hard links are regular files).
QString ensureLargeQueueFolder(const QString &photoFolder)
{
    const QString folder = bench::cacheFolder(QStringLiteral("links-%1").arg(kLargeQueueCount));
    QDir().mkpath(folder);
    const QString source = folder + "/source.jpg.src";
    if (!QFile::exists(source)) {
        vips::VImage::thumbnail(QFile::encodeName(photoFolder + "/photo_0000.jpg").constData(), 1000)
                .jpegsave(QFile::encodeName(source).constData());
    }
    bench::ensureHardLinks(folder, source, kLargeQueueCount);
    return folder;
}


struct IntakeRun {
    double wallSeconds = 0;
    double longestStallMs = 0;
    int insertions = 0;
    qsizetype items = 0;
};

// Adds a folder and waits until every item has read its pixel size, watching the event loop meanwhile.
IntakeRun runIntake(ResizerQueue &queue, const QString &folder, qsizetype expected)
{
    IntakeRun run;
    QSignalSpy inserted(&queue, &ResizerQueue::itemsInserted);
    QElapsedTimer sinceLastTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        run.longestStallMs = std::max(run.longestStallMs, sinceLastTick.nsecsElapsed() / 1e6);
        sinceLastTick.restart();
    });

    QElapsedTimer wall;
    wall.start();
    sinceLastTick.start();
    ticker.start();
    queue.addURLs({QUrl::fromLocalFile(folder)});
    auto allSizes = [&] {
        if (queue.items().size() < expected)
            return false;
        for (const ResizerItemPtr &item : queue.items()) {
            if (!item->originalDimensions())
                return false;
        }
        return true;
    };
    QTimer poll;
    QEventLoop loop;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (allSizes())
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    run.wallSeconds = wall.nsecsElapsed() / 1e9;
    ticker.stop();
    run.insertions = inserted.count();
    run.items = queue.items().size();
    return run;
}

QStringList photoFiles(const QString &folder)
{
    const QDir source(folder);
    QStringList files;
    for (const QString &name : source.entryList({"*.jpg"}, QDir::Files, QDir::Name))
        files << source.filePath(name);
    return files;
}

// What vipsheader does for each file, one after another: open it and read its pixel size.
double runVipsHeaders(const QStringList &files)
{
    QElapsedTimer wall;
    wall.start();
    for (const QString &file : files) {
        try {
            const vips::VImage header = vips::VImage::new_from_file(QFile::encodeName(file).constData());
            if (header.width() <= 0)
                std::printf("no size in %s\n", qPrintable(file));
        } catch (const vips::VError &error) {
            std::printf("vips header of %s failed: %s\n", qPrintable(file), error.what());
        }
    }
    return wall.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    installCodecServices();
    // Items read their EXIF in the same sandboxed workers as the application's.
    ItemWorkers::shared().setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));

    // Arguments choose the parts: "photos", "summaries", "large"; none runs them all.
    const QStringList parts = QCoreApplication::arguments().mid(1);
    auto wants = [&](const char *part) { return parts.isEmpty() || parts.contains(QLatin1String(part)); };

    const QString photos = ensurePhotoFolder();
    if (wants("photos")) {
        const QStringList files = photoFiles(photos);
        const auto intake = [&] {
            ResizerQueue queue;
            return runIntake(queue, photos, kPhotoCount);
        };
        // Warm the page cache, and each side's code, for both alike.
        runVipsHeaders(files);
        intake();

        const int pairs = bench::pairCount(3);
        std::vector<IntakeRun> runs;
        const bench::PairedTimes times = bench::pairedRuns(
                pairs,
                [&] {
                    runs.push_back(intake());
                    return runs.back().wallSeconds;
                },
                [&] { return runVipsHeaders(files); });
        const auto [fewestItems, mostItems] = std::minmax_element(
                runs.begin(), runs.end(), [](const IntakeRun &a, const IntakeRun &b) { return a.items < b.items; });
        const int mostInsertions = std::max_element(runs.begin(), runs.end(), [](const IntakeRun &a, const IntakeRun &b) {
            return a.insertions < b.insertions;
        })->insertions;
        const double longestStall = std::max_element(runs.begin(), runs.end(), [](const IntakeRun &a, const IntakeRun &b) {
            return a.longestStallMs < b.longestStallMs;
        })->longestStallMs;
        const double ratio = bench::median(times.ratios);
        std::printf("intake of %d photos %dx%d, %d interleaved pairs:\n", kPhotoCount, kPhotoWidth, kPhotoHeight,
                    pairs);
        std::printf("  ours: add the folder to a fresh queue, wait until every item has read its size\n");
        std::printf("  libvips: open each file in turn and read its size from the header\n");
        if (fewestItems->items == mostItems->items)
            std::printf("  items appended            %lld in at most %d change(s)\n",
                        static_cast<long long>(mostItems->items), mostInsertions);
        else
            std::printf("  items appended            %lld to %lld (runs differ) in at most %d change(s)\n",
                        static_cast<long long>(fewestItems->items), static_cast<long long>(mostItems->items),
                        mostInsertions);
        std::printf("  longest event-loop stall  %.1f ms, the worst of all runs (goal < 50 ms)\n", longestStall);
        std::printf("  all sizes, ours           %.2f s (median)\n", bench::median(times.ours));
        std::printf("  all sizes, libvips        %.2f s (median)\n", bench::median(times.theirs));
        std::printf("  ours/libvips              %.2f, median of per-pair ratios (goal <= 0.60)\n", ratio);
    }
    if (wants("summaries")) {
        const QStringList files = photoFiles(photos);
        ItemWorkers workers;
        workers.setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
        const auto inWorker = [&] {
            QElapsedTimer timer;
            timer.start();
            (void)workers.describeSources(files, true);
            return timer.nsecsElapsed() / 1e9;
        };
        const auto here = [&] {
            QElapsedTimer timer;
            timer.start();
            for (const QString &file : files)
                (void)describeSource(file);
            return timer.nsecsElapsed() / 1e9;
        };
        // The worker started and both sides' code warm.
        inWorker();
        here();
        const int pairs = bench::pairCount(5);
        const bench::PairedTimes times = bench::pairedRuns(pairs, inWorker, here);
        const double perFile = 1e6 / double(files.size());
        std::printf("capture summaries of %lld photos with EXIF, %d interleaved pairs:\n",
                    static_cast<long long>(files.size()), pairs);
        std::printf("  worker: one started worker, %d files to a request; here: describeSource in this process\n",
                    worker::kMaxFilesPerRequest);
        std::printf("  per file, in a worker     %.0f us (median)\n", bench::median(times.ours) * perFile);
        std::printf("  per file, here            %.0f us (median)\n", bench::median(times.theirs) * perFile);
        std::printf("  worker/here               %.2f, median of per-pair ratios (goal <= 1.50)\n",
                    bench::median(times.ratios));
    }
    if (!wants("large"))
        return 0;

    const QString links = ensureLargeQueueFolder(photos);
    const long before = bench::residentKiB();
    ResizerQueue large;
    const IntakeRun largeRun = runIntake(large, links, kLargeQueueCount);
    const long after = bench::residentKiB();
    std::printf("queue of %d items (1000x667 sources, sizes read):\n", kLargeQueueCount);
    std::printf("  intake with sizes         %.2f s, longest stall %.1f ms, %d change(s)\n", largeRun.wallSeconds,
                largeRun.longestStallMs, largeRun.insertions);
    std::printf("  resident memory           %.1f MiB (%.1f MiB more than before)\n", after / 1024.0,
                (after - before) / 1024.0);
    return 0;
}
