// The queue list at scale: a window holding 10,000 items must stay within 150 MiB, show the first
// screen of thumbnails within 300 ms of the drop and any page within 150 ms of a scroll, and never
// stall the GUI thread over a frame (16 ms) while the items arrive, their sizes and thumbnails
// come in, the list scrolls and a batch reports progress ten times a second. With
// "--screenshots [DIR]" it instead renders the queue views in every item status, light and dark,
// to PNG files for a visual check (by default under the build folder). The run ends with the
// settings side bar over that queue: a keystroke in a pixel field must stay within a frame
// ("--sidebar" measures only that).

#include "app/CodecServices.h"
#include "BenchSupport.h"
#include "engine/ItemWorkers.h"
#include "engine/SourceMetadataReader.h"
#include "codec/VipsRuntime.h"
#include "engine/ItemProcessor.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/BatchQueueView.h"
#include "views/DropZoneView.h"
#include "views/IntegerField.h"
#include "views/MainWindow.h"
#include "views/ResizeSettingsSection.h"
#include "views/SegmentedControl.h"
#include "views/SettingsSidebar.h"
#include "views/QueueListModel.h"
#include "views/QueueListView.h"
#include "views/ThumbnailLoader.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <vips/vips8>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace quorel;

namespace {

constexpr int kItemCount = 10000;


// Ten thousand distinct paths to one small photo-like JPEG (hard links are regular files).
QString ensureLinkFolder()
{
    const QString folder = bench::cacheFolder(QStringLiteral("ui-links-%1").arg(kItemCount));
    QDir().mkpath(folder);
    const QString source = folder + "/source.jpg.src";
    if (!QFile::exists(source)) {
        vips::VImage xy = vips::VImage::xyz(800, 533);
        vips::VImage photo = (xy[0] * (200.0 / 800)).bandjoin(xy[1] * (180.0 / 533) + 30).bandjoin((xy[0] + xy[1]) * 0.08 + 60);
        photo = photo.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        photo.jpegsave(QFile::encodeName(source).constData(), vips::VImage::option()->set("Q", 85));
    }
    bench::ensureHardLinks(folder, source, kItemCount);
    return folder;
}


// Keeps each job open and lets the caller report progress or finish it.
class HeldProcessor : public ItemProcessor
{
public:
    void processItem(const QString &sourcePath, const JobSettings &, Progress progress, Completion completion) override
    {
        jobs.push_back({sourcePath, std::move(progress), std::move(completion)});
    }
    void cancelCurrentProcess() override {}

    struct Job {
        QString sourcePath;
        Progress progress;
        Completion completion;
    };
    std::vector<Job> jobs;
};

// Counts the paints a widget receives.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget &widget) : m_widget(widget) { widget.installEventFilter(this); }
    ~PaintWatch() override { m_widget.removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }

private:
    QWidget &m_widget;
};

// What the sandboxed workers add to the memory in use, together: their proportional share (most
// of their resident pages are the libraries this process maps too).
long workersProportionalKiB()
{
    std::vector<pid_t> pids = ItemWorkers::shared().idleWorkers();
    for (const pid_t pid : ItemWorkers::shared().busyWorkers())
        pids.push_back(pid);
    long total = 0;
    for (const pid_t pid : pids) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line)) {
            if (line.rfind("Pss:", 0) == 0)
                total += std::stol(line.substr(4));
        }
    }
    return total;
}

void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Watches the event loop with a 1 ms timer; the longest gap between ticks is the worst stall.
// Each gap is measured twice: on the wall clock, and in the GUI thread's own CPU time. The CPU
// figure is the work that held the loop; the wall figure adds the time the thread waited for a
// core, which on a shared, loaded machine is the scheduler's doing, not ours.
class StallWatch
{
public:
    StallWatch()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            const double cpu = threadCpuMs();
            longestMs = std::max(longestMs, m_sinceTick.nsecsElapsed() / 1e6);
            longestCpuMs = std::max(longestCpuMs, cpu - m_lastCpuMs);
            m_lastCpuMs = cpu;
            m_sinceTick.restart();
        });
        m_lastCpuMs = threadCpuMs();
        m_sinceTick.start();
        m_ticker.start();
    }
    double longestMs = 0;
    double longestCpuMs = 0;

private:
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    double m_lastCpuMs = 0;
};

struct Stall {
    double wallMs = 0;
    double cpuMs = 0;
};

Stall stallOf(const StallWatch &watch)
{
    return {watch.longestMs, watch.longestCpuMs};
}

// Time on the GUI thread for one user action and everything it causes, paints included.
double timedMs(const std::function<void()> &action)
{
    QElapsedTimer t;
    t.start();
    action();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return t.nsecsElapsed() / 1e6;
}

// Counts the paint events a widget receives, to show that a timed action includes its repaint.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

struct SidebarFigures {
    double keyPaintsPerStroke;
    double keyFullMs, keyEmptyMs, keyRatio;
    double commitFullMs, commitEmptyMs, commitRatio;
    double modeFullMs, modeEmptyMs, modeRatio;
};

// The side bar in two whole windows side by side: one over the full queue, one over an empty
// queue. Each pair does the same action in both (order alternating), so the ratio shows what the
// queue adds; the side bar should re-render alone, leaving the ratio near 1.
SidebarFigures measureSidebar(ResizerQueue &fullQueue, ResizerOptions &fullOptions)
{
    ResizerQueue emptyQueue;
    ResizerOptions emptyOptions;
    fullOptions.setMode(ProcessingMode::precisionResize);
    emptyOptions.setMode(ProcessingMode::precisionResize);
    MainWindow full(fullQueue, fullOptions);
    MainWindow empty(emptyQueue, emptyOptions);
    for (MainWindow *window : {&full, &empty}) {
        window->resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
        window->show();
        if (!QTest::qWaitForWindowExposed(window))
            std::printf("warning: a window was not exposed; paints may be missing from the figures\n");
    }
    QCoreApplication::processEvents();

    struct Side {
        SettingsSidebar *sidebar;
        std::vector<double> key, commit, mode;
    } sides[2] = {{full.settingsSidebar(), {}, {}, {}}, {empty.settingsSidebar(), {}, {}, {}}};
    PaintCounter fieldPaints;
    sides[0].sidebar->precisionResizeSection()->widthField()->installEventFilter(&fieldPaints);
    constexpr int kPairs = 200;
    for (int i = 0; i < kPairs; ++i) {
        for (int k = 0; k < 2; ++k) {
            Side &side = sides[(i + k) % 2];
            IntegerField *field = side.sidebar->precisionResizeSection()->widthField();
            // A digit, then Backspace: the text never outgrows the field's five characters.
            side.key.push_back(timedMs([&] { QTest::keyClick(field, i % 2 ? Qt::Key_Backspace : Qt::Key_5); }));
            if (i % 10 == 9)
                side.commit.push_back(timedMs([&] { QTest::keyClick(field, Qt::Key_Return); }));
            if (i % 10 == 4) {
                SegmentedControl *modes = side.sidebar->modeControl();
                const int next = (modes->currentIndex() + 1) % 3;
                side.mode.push_back(timedMs([&] {
                    QTest::mouseClick(modes, Qt::LeftButton, {}, modes->segmentRect(next).center());
                }));
            }
        }
    }
    auto ratio = [](const std::vector<double> &a, const std::vector<double> &b) {
        std::vector<double> r;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            r.push_back(a[i] / std::max(b[i], 1e-3));
        return median(r);
    };
    return {double(fieldPaints.paints) / double(sides[0].key.size() + sides[0].commit.size()),
            median(sides[0].key),    median(sides[1].key),    ratio(sides[0].key, sides[1].key),
            median(sides[0].commit), median(sides[1].commit), ratio(sides[0].commit, sides[1].commit),
            median(sides[0].mode),   median(sides[1].mode),   ratio(sides[0].mode, sides[1].mode)};
}

// Only the side-bar figures, over the full queue as soon as its rows are in (thumbnails may still
// be loading, so the figures are noisier than those of the whole run).
int runSidebarBenchmark()
{
    const QString folder = ensureLinkFolder();
    ResizerQueue queue;
    ResizerOptions options;
    QSignalSpy finished(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs({QUrl::fromLocalFile(folder)});
    spinUntil([&] { return !finished.isEmpty(); });
    const SidebarFigures sidebar = measureSidebar(queue, options);
    std::printf("settings side bar, %lld-item queue vs empty queue, medians: keystroke %.2f vs %.2f ms (ratio %.2f, "
                "%.1f field repaints per keystroke), Return %.2f vs %.2f ms, mode switch %.2f vs %.2f ms\n",
                static_cast<long long>(queue.items().size()), sidebar.keyFullMs, sidebar.keyEmptyMs, sidebar.keyRatio,
                sidebar.keyPaintsPerStroke, sidebar.commitFullMs, sidebar.commitEmptyMs, sidebar.modeFullMs,
                sidebar.modeEmptyMs);
    return 0;
}

// True when every row on screen has its thumbnail tile.
bool visibleRowsHaveThumbnails(QueueListView &list)
{
    const auto [first, last] = list.visibleRows();
    if (first < 0)
        return false;
    for (int row = first; row <= last; ++row) {
        if (list.model()->index(row, 0).data(QueueListModel::ThumbnailRole).value<QImage>().isNull())
            return false;
    }
    return true;
}

void printFigure(const char *what, double value, const char *unit, double goal)
{
    std::printf("  %-50s %9.1f %-3s goal <= %g %s  %s\n", what, value, unit, goal, unit,
                value <= goal ? "met" : "MISSED");
}

void printStall(const char *phase, const Stall &stall)
{
    printFigure(qPrintable(QStringLiteral("longest stall, %1 (GUI-thread CPU)").arg(QLatin1String(phase))),
                stall.cpuMs, "ms", 16);
    std::printf("  %-50s %9.1f ms (wall clock, with waits for a core)\n", "", stall.wallMs);
}

int runBenchmark()
{
    const QString folder = ensureLinkFolder();
    ResizerQueue queue;
    ResizerOptions options;
    HeldProcessor processor;
    queue.setItemProcessor(&processor);

    // The whole window at its default size, as the user sees it: tool bar, side bar and list.
    MainWindow window(queue, options);
    window.resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::printf("warning: the window was not exposed; paints may be missing from the figures\n");
    // As the application does once its window shows; the drop comes once they have loaded, as a
    // user's comes some time after the window opens.
    ItemWorkers::shared().prestartIdle(ThumbnailLoader::kMaxDecodesInFlight);
    QTest::qWait(1000);
    BatchQueueView &view = *window.findChild<BatchQueueView *>();
    QueueListView &list = *view.listView();
    const long before = bench::residentKiB();

    // The drop: from the call until the rows are in and laid out, then until the first screen of
    // rows shows thumbnails, then until every item has read its size (all while the loop is watched).
    QSignalSpy inserted(&queue, &ResizerQueue::itemsInserted);
    QSignalSpy intakeFinished(&queue, &ResizerQueue::intakeFinished);
    QElapsedTimer wall;
    double appendMs = 0;
    double firstScreenMs = 0;
    double sizesS = 0;
    Stall appendStall;
    Stall intakeStall;
    {
        StallWatch watch;
        wall.start();
        PaintWatch painted(*list.viewport());
        queue.addURLs({QUrl::fromLocalFile(folder)});
        spinUntil([&] { return !inserted.isEmpty(); });
        // Until the rows show, painted as the window paints them: a forced repaint here would add
        // a second paint of the list to the frame the application paints anyway.
        painted.count = 0;
        spinUntil([&] { return painted.count > 0; });
        appendMs = wall.nsecsElapsed() / 1e6;
        appendStall = stallOf(watch);
        spinUntil([&] { return visibleRowsHaveThumbnails(list); });
        firstScreenMs = wall.nsecsElapsed() / 1e6;
        spinUntil([&] {
            return !intakeFinished.isEmpty()
                   && std::all_of(queue.items().begin(), queue.items().end(),
                                  [](const ResizerItemPtr &item) { return item->originalDimensions().has_value(); });
        });
        sizesS = wall.nsecsElapsed() / 1e9;
        intakeStall = stallOf(watch);
    }
    QCoreApplication::processEvents();
    const long loaded = bench::residentKiB();
    const long workersLoaded = workersProportionalKiB();

    // Pages far apart: from the scroll until every row on screen shows its thumbnail.
    QScrollBar *bar = list.verticalScrollBar();
    std::vector<double> pages;
    Stall scrollStall;
    {
        StallWatch watch;
        constexpr int kPages = 24;
        for (int i = 0; i < kPages; ++i) {
            // Down the list in uneven steps, then a few jumps back up.
            const double at = i < 18 ? (i + 1) / 19.0 : (kPages - i) / 9.0;
            QElapsedTimer t;
            t.start();
            bar->setValue(int(bar->maximum() * at));
            spinUntil([&] { return visibleRowsHaveThumbnails(list); });
            pages.push_back(t.nsecsElapsed() / 1e6);
        }
        scrollStall = stallOf(watch);
    }
    QCoreApplication::processEvents();
    const long scrolled = bench::residentKiB();
    const qsizetype cachedKiB = view.listModel()->thumbnailLoader().cachedBytes() / 1024;

    // Full repaints: of the page on show (warm), and of fresh pages far down the list once their
    // thumbnails are in.
    QWidget *viewport = list.viewport();
    std::vector<double> warm, fresh, grabbed;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer t;
        t.start();
        viewport->repaint();
        warm.push_back(t.nsecsElapsed() / 1e6);
    }
    for (int i = 0; i < 20; ++i) {
        bar->setValue(bar->maximum() / 21 * (i + 1));
        spinUntil([&] { return visibleRowsHaveThumbnails(list); });
        QElapsedTimer t;
        t.start();
        viewport->repaint();
        fresh.push_back(t.nsecsElapsed() / 1e6);
    }
    bar->setValue(0);
    QCoreApplication::processEvents();
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer t;
        t.start();
        const QPixmap shot = view.grab();
        grabbed.push_back(t.nsecsElapsed() / 1e6);
    }

    // The start of a batch (the header gains its progress bar, the tool bar its Stop button), then
    // the first item reporting its progress ten times a second for five seconds.
    Stall startStall;
    {
        StallWatch watch;
        queue.startProcessing(options);
        QElapsedTimer settle;
        settle.start();
        spinUntil([&] { return settle.elapsed() >= 300; });
        startStall = stallOf(watch);
    }
    Stall runStall;
    int ticks = 0;
    {
        StallWatch watch;
        QTimer progress;
        progress.setInterval(100);
        QObject::connect(&progress, &QTimer::timeout, [&] {
            ++ticks;
            processor.jobs.back().progress(ticks / 50.0, QStringLiteral("Processing: %1%").arg(ticks * 2));
        });
        progress.start();
        QElapsedTimer run;
        run.start();
        spinUntil([&] { return run.elapsed() >= 5000; });
        runStall = stallOf(watch);
    }
    queue.stopProcessing();
    const SidebarFigures sidebar = measureSidebar(queue, options);

    std::printf("main window (%dx%d) with %lld items (800x533 JPEG sources):\n", MainWindow::kDefaultWidth,
                MainWindow::kDefaultHeight, static_cast<long long>(queue.items().size()));
    std::printf("  first rows in and laid out %.1f ms after the drop; all %lld rows in %d parts\n", appendMs,
                static_cast<long long>(queue.items().size()), int(inserted.count()));
    std::printf("  every size read           %.2f s after the drop\n", sizesS);
    std::printf("  resident memory           %.1f MiB before, %.1f MiB with items, %.1f MiB after %zu pages"
                " (thumbnail cache %lld KiB)\n",
                before / 1024.0, loaded / 1024.0, scrolled / 1024.0, pages.size(), static_cast<long long>(cachedKiB));
    std::printf("  thumbnail workers         %.1f MiB proportional share with the items, together (%zu processes)\n",
                workersLoaded / 1024.0, ItemWorkers::shared().idleWorkers().size() + ItemWorkers::shared().busyWorkers().size());
    std::printf("  full page repaint         %.2f ms median (warm), %.2f ms median (fresh page)\n", median(warm),
                median(fresh));
    std::printf("  grab() of the whole view  %.2f ms median\n", median(grabbed));
    std::printf("  progress updates          %d in 5 s\n", ticks);
    std::printf("goals:\n");
    printFigure("memory with the items (window + workers' share)", (std::max(loaded, scrolled) + workersLoaded) / 1024.0,
                "MiB", 150);
    printFigure("first screen of thumbnails after the drop", firstScreenMs, "ms", 300);
    printFigure("page after a scroll, median", median(pages), "ms", 150);
    printFigure("page after a scroll, worst", *std::max_element(pages.begin(), pages.end()), "ms", 150);
    printStall("append", appendStall);
    printStall("sizes and thumbnails arriving", intakeStall);
    printStall("scrolling to new pages", scrollStall);
    printStall("start of a batch", startStall);
    printStall("progress updates", runStall);
    printFigure("full page repaint, fresh page", median(fresh), "ms", 16);
    std::printf("settings side bar in the main window (default size), %lld-item queue vs empty queue, medians:\n",
                static_cast<long long>(queue.items().size()));
    std::printf("  keystroke in a pixel field  %.2f ms vs %.2f ms, ratio %.2f (goal < 16 ms with the full queue;"
                " %.1f field repaints per keystroke)\n",
                sidebar.keyFullMs, sidebar.keyEmptyMs, sidebar.keyRatio, sidebar.keyPaintsPerStroke);
    std::printf("  Return in the field         %.2f ms vs %.2f ms, ratio %.2f (commit + clamp; goal < 16 ms)\n",
                sidebar.commitFullMs, sidebar.commitEmptyMs, sidebar.commitRatio);
    std::printf("  engine-mode switch          %.2f ms vs %.2f ms, ratio %.2f (sections shown/hidden; goal < 16 ms)\n",
                sidebar.modeFullMs, sidebar.modeEmptyMs, sidebar.modeRatio);
    return 0;
}

// Writes a small gradient PNG, so the rows show real thumbnails.
QString writeSample(const QString &folder, const QString &name, int w, int h, int hue)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, w, h);
    gradient.setColorAt(0, QColor::fromHsv(hue, 160, 230));
    gradient.setColorAt(1, QColor::fromHsv((hue + 60) % 360, 200, 120));
    painter.fillRect(image.rect(), gradient);
    painter.end();
    const QString path = folder + "/" + name;
    image.save(path, "PNG"); // content decides the decoder; the name only shows the type badge
    return path;
}

int writeScreenshots(const QString &outFolder)
{
    QDir().mkpath(outFolder);
    QTemporaryDir dir;
    QStringList names = {"sunset_beach.png", "portrait_2019.jpg", "city-night.webp",
                         "scan_0001.tiff", "very_long_file_name_from_a_camera_DSC_20240611_183501.png", "holiday.bmp"};
    const int sizes[][2] = {{1920, 1080}, {800, 1200}, {640, 427}, {2480, 3508}, {1600, 900}, {320, 240}};
    QList<QUrl> urls;
    for (int i = 0; i < names.size(); ++i)
        urls << QUrl::fromLocalFile(writeSample(dir.path(), names[i], sizes[i][0] / 8, sizes[i][1] / 8, i * 50));
    writeSample(dir.path(), "missing-thumbnail.png", 4, 4, 0);
    QFile::resize(dir.path() + "/missing-thumbnail.png", 10); // unreadable: placeholder stays
    urls << QUrl::fromLocalFile(dir.path() + "/missing-thumbnail.png");

    ResizerQueue queue;
    ResizerOptions options;
    HeldProcessor processor;
    queue.setItemProcessor(&processor);
    QSignalSpy finished(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs(urls);
    spinUntil([&] { return !finished.isEmpty(); });

    // Rows in order: completed, processing, queued, failed, cancelled, idle, idle without thumbnail.
    auto item = [&](int i) { return queue.items().at(i); };
    item(0)->setStatus(ItemProcessingStatus::completed());
    item(0)->setProgress(1);
    item(0)->setStageDescription("Done (3.3s)");
    item(0)->setOutputURL(QUrl::fromLocalFile(dir.path() + "/sunset_beach_enhanced.png"));
    item(0)->setOutputDimensions(QSizeF(7680, 4320));
    item(0)->setOutputFileSize(48'200'000);
    item(3)->setStatus(ItemProcessingStatus::failed("Could not write the output file: the folder is read-only"));
    item(3)->setStageDescription("Could not write the output file: the folder is read-only");
    item(4)->setStatus(ItemProcessingStatus::cancelled());
    item(4)->setStageDescription("Stopped");
    queue.startProcessing(options);
    processor.jobs.back().progress(0.62, "AI Upscaling: 62%");
    queue.resetItemForProcessing(item(2), true);
    queue.setSelectedItemId(item(1)->id());

    int written = 0;
    auto save = [&](QWidget &widget, const QString &name) {
        QCoreApplication::processEvents();
        const QString path = outFolder + "/" + name + ".png";
        if (widget.grab().save(path)) {
            std::printf("%s\n", qPrintable(path));
            ++written;
        }
    };
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        ThemeController::shared().setTheme(theme);
        const QString suffix = theme == AppTheme::dark ? "dark" : "light";
        {
            BatchQueueView view(queue, options);
            view.resize(980, 640);
            view.show();
            spinUntil([&] {
                for (int row = 0; row < names.size(); ++row) {
                    if (view.listModel()->index(row).data(QueueListModel::ThumbnailRole).value<QImage>().isNull())
                        return false;
                }
                return true;
            });
            save(view, "queue-" + suffix);
            queue.setIsDropTargeted(true);
            save(view, "queue-targeted-" + suffix);
            queue.setIsDropTargeted(false);
            view.resize(560, 640);
            save(view, "queue-narrow-" + suffix);
        }
        ResizerQueue empty;
        DropZoneView zone(empty);
        zone.resize(760, 520);
        zone.show();
        save(zone, "dropzone-" + suffix);
        empty.setIsDropTargeted(true);
        QElapsedTimer settle;
        settle.start();
        spinUntil([&] { return settle.elapsed() > 800; });
        save(zone, "dropzone-targeted-" + suffix);
        empty.setIsDropTargeted(false);
        zone.resize(330, 520);
        save(zone, "dropzone-narrow-" + suffix);
    }
    queue.stopProcessing();
    return written > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool screenshots = argc >= 2 && QByteArray(argv[1]) == "--screenshots";
    // Switching themes stores the choice; keep the user's own settings out of it.
    QTemporaryDir settingsHome;
    if (screenshots)
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsHome.path()));
    QApplication app(argc, argv);
    // Thumbnails are decoded in the same sandboxed workers as the application's.
    ItemWorkers::shared().setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
    installCodecServices();
    if (screenshots)
        return writeScreenshots(argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(QUOREL_SCREENSHOT_DIR));
    if (argc >= 2 && QByteArray(argv[1]) == "--sidebar")
        return runSidebarBenchmark();
    return runBenchmark();
}
