// The before/after preview on a 3000 × 2000 JPEG source and its 12000 × 8000 PNG result (4×):
//  1. resident memory with the sheet open at 400 % (display copies, canvas, sharp overlay)
//     against the two 4096-pixel copies plus the canvas, and what the decoding workers keep;
//  2. time to first frame (sheet presented until the comparison is painted, the files decoded in
//     the sandboxed workers as in the application) against libvips
//     making the same two 4096-pixel copies in this process, as vipsthumbnail would but without a
//     process start or a file written, in interleaved pairs;
//  3. GUI-thread frame time (model update plus a full repaint of a 1400 × 900 canvas) while the
//     divider is dragged at fit size and while the picture is panned at 400 %.

#include "app/CodecServices.h"
#include "BenchSupport.h"
#include "codec/VipsRuntime.h"
#include "engine/ItemWorkers.h"
#include "engine/SourceMetadataReader.h"
#include "models/PreviewViewModel.h"
#include "views/PreviewSheet.h"
#include "views/SplitCurtainView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <vips/vips8>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace quorel;

namespace {

constexpr int kFrames = 240;
const QSize kCanvas(1400, 900);

struct Inputs {
    QString source;
    QString result;
};

// A photo-like 3000 × 2000 scene (smooth gradients with fine ripples) and its 4× enlargement,
// written once into the benchmark cache.
Inputs ensureInputs()
{
    const QString folder = bench::cacheFolder(QStringLiteral("preview"));
    QDir().mkpath(folder);
    Inputs inputs{folder + "/source-3000x2000.jpg", folder + "/result-12000x8000.png"};
    if (!QFile::exists(inputs.source)) {
        std::printf("writing %s\n", qPrintable(inputs.source));
        vips::VImage xy = vips::VImage::xyz(3000, 2000);
        vips::VImage ripple = ((xy[0] * 0.21).sin() + (xy[1] * 0.17).sin()) * 12;
        vips::VImage photo = (xy[0] * (200.0 / 3000) + ripple)
                                     .bandjoin(xy[1] * (180.0 / 2000) + 30 + ripple)
                                     .bandjoin((xy[0] + xy[1]) * 0.03 + 60 - ripple);
        photo = photo.cast(VIPS_FORMAT_UCHAR)
                        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        photo.jpegsave(QFile::encodeName(inputs.source).constData(), vips::VImage::option()->set("Q", 90));
    }
    if (!QFile::exists(inputs.result)) {
        std::printf("writing %s (once; takes a while)\n", qPrintable(inputs.result));
        const QString partial = inputs.result + ".part.png";
        vips::VImage::new_from_file(QFile::encodeName(inputs.source).constData())
                .resize(4.0)
                .pngsave(QFile::encodeName(partial).constData(), vips::VImage::option()->set("compression", 6));
        QFile::rename(partial, inputs.result);
    }
    return inputs;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Sleeps in the event loop between checks, as the application does: a spinning wait would take
// a core away from the decode being timed.
bool waitFor(const std::function<bool()> &done, int timeoutMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

ResizerItemPtr itemFor(const Inputs &inputs)
{
    ResizerItemPtr item = ResizerItem::create(QUrl::fromLocalFile(inputs.source));
    item->setOutputURL(QUrl::fromLocalFile(inputs.result));
    item->setExecutionDuration(3.47);
    // Its own metadata read is done before anything is timed.
    waitFor([&] { return item->originalDimensions().has_value(); });
    return item;
}

// A sheet whose canvas is 1400 × 900 points.
void sizeForCanvas(PreviewSheet &sheet)
{
    sheet.resize(kCanvas.width(), kCanvas.height() + 200);
    sheet.show();
    QApplication::processEvents();
    const QSize canvas = sheet.canvasStack()->size();
    sheet.resize(sheet.width() + kCanvas.width() - canvas.width(), sheet.height() + kCanvas.height() - canvas.height());
    QApplication::processEvents();
}

void printGoal(const char *what, double value, const char *unit, const char *goal, bool met)
{
    std::printf("  %-58s %10.2f %-4s goal %s  %s\n", what, value, unit, goal, met ? "met" : "MISSED");
}

void measureMemory(const Inputs &inputs)
{
    std::printf("\nResident memory, sheet open on the pair at 400 %% with the sharp overlay (growth over a sheet\n"
                "  that was already open once on a tiny pair):\n");
    // The first sheet also loads fonts, the style and icons; that cost is the application's, not
    // the comparison's, so a sheet on a tiny pair goes first and the baseline is taken after it.
    {
        QTemporaryDir tiny;
        const QString small = tiny.filePath(QStringLiteral("small.png"));
        vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 3))
                .cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .write_to_file(QFile::encodeName(small).constData());
        PreviewSheet warmUp;
        sizeForCanvas(warmUp);
        warmUp.present(itemFor(Inputs{small, small}));
        waitFor([&] { return !warmUp.model()->isLoading(); });
        warmUp.splitCurtainView()->repaint();
        warmUp.done(QDialog::Accepted);
        QApplication::processEvents();
    }
    malloc_trim(0);
    const long before = bench::residentKiB();
    PreviewSheet sheet;
    sizeForCanvas(sheet);
    sheet.present(itemFor(inputs));
    waitFor([&] { return !sheet.model()->isLoading(); });
    PreviewViewModel &model = *sheet.model();
    model.setZoomScale(4.0);
    waitFor([&] { return !model.sharpRegion().isNull(); });
    sheet.splitCurtainView()->repaint();
    QApplication::processEvents();
    const long after = bench::residentKiB();
    const double copies = double(model.beforeImage().sizeInBytes() + model.afterImage().sizeInBytes()) / 1024;
    const QSize canvas = sheet.splitCurtainView()->size() * sheet.devicePixelRatioF();
    const double canvasKiB = double(canvas.width()) * canvas.height() * 4 / 1024;
    const double ratio = (after - before) / (copies + canvasKiB);
    std::printf("  display copies %d×%d + %d×%d, canvas %d×%d\n", model.beforeImage().width(),
                model.beforeImage().height(), model.afterImage().width(), model.afterImage().height(), canvas.width(),
                canvas.height());
    std::printf("  resident before %.1f MiB, with the sheet %.1f MiB, copies + canvas %.1f MiB\n", before / 1024.0,
                after / 1024.0, (copies + canvasKiB) / 1024);
    // Where the memory is: large buffers (the copies among them) are mappings of their own; what
    // is resident beyond those and the heap in use is freed memory not yet given back.
    const struct mallinfo2 heap = mallinfo2();
    std::printf("  malloc: %.1f MiB in use in heaps, %.1f MiB in mappings\n", heap.uordblks / 1048576.0,
                heap.hblkhd / 1048576.0);
    printGoal("growth / (two copies + canvas)", ratio, "x", "<= 1.5", ratio <= 1.5);
    long workersKiB = 0;
    const std::vector<pid_t> workers = ItemWorkers::shared().idleWorkers();
    for (const pid_t pid : workers)
        workersKiB += bench::proportionalKiB(pid);
    std::printf("  decoding workers, kept for the next decode: %.1f MiB proportional share together (%zu processes)\n",
                workersKiB / 1024.0, workers.size());
    sheet.done(QDialog::Accepted);
}

void measureFirstFrame(const Inputs &inputs)
{
    const int pairs = bench::pairCount(5);
    std::printf("\nTime to first frame (%d interleaved pairs, after one warm-up of each side):\n", pairs);
    std::printf("  ours: present the sheet, decode both files for display in the sandboxed workers, paint the\n"
                "        split view\n");
    std::printf("  libvips: vips_thumbnail to 4096 pixels of both files in turn, as vipsthumbnail does,\n"
                "           into memory in this process (no process start, no file written)\n");
    const auto ours = [&] {
        PreviewSheet sheet;
        sizeForCanvas(sheet);
        const ResizerItemPtr item = itemFor(inputs);
        QElapsedTimer timer;
        timer.start();
        sheet.present(item);
        waitFor([&] { return !sheet.model()->isLoading(); }, 600000);
        sheet.splitCurtainView()->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        sheet.done(QDialog::Accepted);
        return ms;
    };
    const auto theirs = [&] {
        QElapsedTimer timer;
        timer.start();
        for (const QString &file : {inputs.source, inputs.result}) {
            try {
                const vips::VImage copy = vips::VImage::thumbnail(QFile::encodeName(file).constData(), 4096);
                std::size_t size = 0;
                g_free(copy.write_to_memory(&size));
            } catch (const vips::VError &error) {
                std::printf("  vips thumbnail of %s failed: %s\n", qPrintable(file), error.what());
            }
        }
        return timer.nsecsElapsed() / 1e6;
    };
    ours();
    theirs();
    const bench::PairedTimes times = bench::pairedRuns(pairs, ours, theirs);
    const double ratio = bench::median(times.ratios);
    std::printf("  median ours %.0f ms, libvips %.0f ms\n", bench::median(times.ours), bench::median(times.theirs));
    printGoal("median of per-pair ratios ours / libvips", ratio, "x", "<= 1.2", ratio <= 1.2);

    // What the sandbox costs: the same sheet with the decoders the window uses without a worker
    // program, decoding in this process.
    const PreviewViewModel::Decoders workers = codecPreviewDecoders();
    const PreviewViewModel::Decoders inProcess{
            [](const QString &path) {
                codec::DisplayImage decoded = codec::decodeForDisplay(path);
                return PreviewViewModel::DisplayImage{std::move(decoded.image), decoded.fullSizePx};
            },
            [](const QString &path, const QRectF &region, const QSize &maxPx) {
                return codec::decodeRegion(path, region, maxPx);
            },
            [] { codec::releaseDecodeMemory(); }};
    const auto oursInProcess = [&] {
        PreviewViewModel::setDefaultDecoders(inProcess);
        const double ms = ours();
        PreviewViewModel::setDefaultDecoders(workers);
        return ms;
    };
    oursInProcess();
    const bench::PairedTimes sandbox = bench::pairedRuns(pairs, ours, oursInProcess);
    std::printf("  the same sheet decoding in this process instead of the workers: median %.0f ms (workers %.0f ms),\n"
                "  median of per-pair ratios workers / this process %.2f x (no goal)\n",
                bench::median(sandbox.theirs), bench::median(sandbox.ours), bench::median(sandbox.ratios));
}

void measureFrames(const Inputs &inputs)
{
    std::printf("\nGUI-thread frame time on a %d×%d canvas (%d frames each: model update + full repaint):\n",
                kCanvas.width(), kCanvas.height(), kFrames);
    PreviewSheet sheet;
    sizeForCanvas(sheet);
    sheet.present(itemFor(inputs));
    waitFor([&] { return !sheet.model()->isLoading(); });
    PreviewViewModel &model = *sheet.model();
    SplitCurtainView &view = *sheet.splitCurtainView();
    const QSizeF canvas = view.size();
    std::printf("  canvas %d×%d points\n", view.width(), view.height());

    auto run = [&](const char *what, QPointF start, auto locationAt) {
        view.repaint(); // warm caches for this zoom
        std::vector<double> frames;
        std::vector<double> cpuFrames;
        QElapsedTimer timer;
        // Through the view's own pointer handling, as a user's drag arrives.
        QTest::mousePress(&view, Qt::LeftButton, {}, start.toPoint());
        for (int i = 0; i < kFrames; ++i) {
            const QPoint location = locationAt(i).toPoint();
            const double cpuStart = threadCpuMs();
            timer.start();
            QTest::mouseMove(&view, location);
            view.repaint();
            frames.push_back(timer.nsecsElapsed() / 1e6);
            cpuFrames.push_back(threadCpuMs() - cpuStart);
        }
        QTest::mouseRelease(&view, Qt::LeftButton, {}, locationAt(kFrames - 1).toPoint());
        const double worst = *std::max_element(frames.begin(), frames.end());
        const double worstCpu = *std::max_element(cpuFrames.begin(), cpuFrames.end());
        std::printf("  %s\n", what);
        // Thread CPU time is the GUI thread's own work; wall time also holds whatever else the
        // machine runs (on a shared machine the wall figures overstate the frame cost).
        printGoal("median frame, GUI-thread CPU time", bench::median(cpuFrames), "ms", "< 8", bench::median(cpuFrames) < 8);
        printGoal("worst frame, GUI-thread CPU time", worstCpu, "ms", "< 16", worstCpu < 16);
        printGoal("median frame, wall clock", bench::median(frames), "ms", "< 8", bench::median(frames) < 8);
        printGoal("worst frame, wall clock", worst, "ms", "< 16", worst < 16);
    };

    const double w = canvas.width();
    const double h = canvas.height();
    run("dragging the divider at fit size", QPointF(w / 2, h / 2), [&](int i) {
        const double phase = double(i % 120) / 120;
        return QPointF(w * (0.1 + 0.8 * (phase < 0.5 ? phase * 2 : 2 - phase * 2)), h / 2);
    });

    model.setZoomScale(4.0);
    waitFor([&] { return !model.sharpRegion().isNull(); });
    QApplication::processEvents();
    run("panning at 400 % over the sharp overlay", QPointF(w * 0.8, h * 0.7), [&](int i) {
        const double phase = double(i % 120) / 120;
        const double t = phase < 0.5 ? phase * 2 : 2 - phase * 2;
        return QPointF(w * 0.8 - t * w * 0.6, h * 0.7 - t * h * 0.5);
    });
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    // The comparison decodes in the same sandboxed workers as the application's, two of them
    // started once the window is up.
    ItemWorkers::shared().setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
    installCodecServices();
    ItemWorkers::shared().prestartIdle(2);
    const Inputs inputs = ensureInputs();
    // "memory", "first-frame" or "frames" runs one part; no argument runs all three.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == QLatin1String("memory"))
        measureMemory(inputs);
    if (only.isEmpty() || only == QLatin1String("first-frame"))
        measureFirstFrame(inputs);
    if (only.isEmpty() || only == QLatin1String("frames"))
        measureFrames(inputs);
    PreviewViewModel::waitForDecodes();
    return 0;
}
