// Renders the main window in its typical states, light and dark, to PNG files for review:
//   app_screenshots <output folder>
#include "app/AppDelegate.h"
#include "app/CodecServices.h"
#include "app/QuorelResizerApp.h"
#include "app/RevealInFileManager.h"
#include "codec/VipsRuntime.h"
#include "engine/ItemProcessor.h"
#include "engine/SourceMetadataReader.h"
#include "models/BatchEstimator.h"
#include "models/ModelLibrary.h"
#include "models/PreviewViewModel.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "support/StandInProcessors.h"
#include "theme/ThemeController.h"
#include "update/UpdateManager.h"
#include "views/MainWindow.h"
#include "views/ModelMenuCard.h"
#include "views/NoticeBar.h"
#include "views/PreviewSheet.h"
#include "views/QueueListModel.h"
#include "views/SettingsSidebar.h"
#include "views/SidebarColumn.h"
#include "views/SidebarDivider.h"
#include "views/UpdateWindowController.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QToolButton>

#include <cstdio>

using namespace quorel;

namespace {

// Runs the event loop until the condition holds or the timeout passes, then for another 400 ms
// whatever happened. With a condition that is true from the start it is therefore a plain pause of
// 400 ms. The timeout limits only the first part, so a failing wait of 10 s takes about 10.4 s.
bool settle(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Let animations and late paints finish.
    QDeadlineTimer rest(400);
    while (!rest.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked again, because the condition may have come true, or stopped being true, during the
    // rest period.
    return done();
}

// Six photos of different colours and shapes, so the thumbnails tell the rows apart.
QList<QUrl> writePhotos(const QDir &dir)
{
    // The order and the number matter: setEveryStatus addresses the rows by index and gives the
    // first one an output named after the harbour picture.
    const QList<std::pair<const char *, QSize>> photos = {
        {"harbour-at-dawn.png", {640, 427}}, {"portrait-study.jpg", {480, 640}}, {"city-night.png", {800, 450}},
        {"old-map-scan.jpg", {600, 600}},   {"macro-leaf.png", {512, 384}},     {"family-1998.bmp", {320, 240}},
    };
    QList<QUrl> urls;
    // Steps of 55 give 10, 65, 120, 175, 230 and 285. The base hue stays below 360, but the hues
    // derived from it can pass it and are wrapped: 285 + 180 becomes 105.
    int hue = 10;
    for (const auto &[name, size] : photos) {
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient sky(0, 0, 0, size.height());
        sky.setColorAt(0, QColor::fromHsv(hue, 120, 250));
        sky.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 120));
        // Covers the whole image, whose pixels are uninitialised until something is painted on
        // them.
        painter.fillRect(image.rect(), sky);
        painter.setBrush(QColor::fromHsv((hue + 180) % 360, 160, 200));
        painter.setPen(Qt::NoPen);
        // Both radii come from the width, so the shape stays a circle in tall pictures too. For
        // 640 × 427 the centre is (426, 142) and the radius 80.
        painter.drawEllipse(QPoint(size.width() * 2 / 3, size.height() / 3), size.width() / 8, size.width() / 8);
        painter.setBrush(QColor::fromHsv((hue + 90) % 360, 180, 90));
        painter.drawRect(0, size.height() * 2 / 3, size.width(), size.height() / 3);
        // The painter has to let go of the image before it is saved. The format then follows from
        // the file name's suffix.
        painter.end();
        const QString path = dir.filePath(QString::fromLatin1(name));
        image.save(path);
        urls.append(QUrl::fromLocalFile(path));
        hue += 55;
    }
    return urls;
}

// One item in every status, as a batch leaves them.
void setEveryStatus(ResizerQueue &queue, const QDir &outputDir)
{
    // Works on the rows by position and does nothing with fewer than six, so callers wait until
    // the added files have become items.
    const QList<ResizerItemPtr> &items = queue.items();
    if (items.size() < 6)
        return;
    items[0]->setStatus(ItemProcessingStatus::completed());
    items[0]->setProgress(1.0);
    items[0]->setStageDescription(QStringLiteral("Done (3.3s)"));
    items[0]->setExecutionDuration(3.3);
    items[0]->setOutputURL(QUrl::fromLocalFile(outputDir.filePath(QStringLiteral("harbour-at-dawn_enhanced.png"))));
    // Four times the 640 × 427 of the first photo. The output is only named here and not written,
    // so the row shows figures that were typed in, not read from a file.
    items[0]->setOutputDimensions(QSizeF(2560, 1708));
    items[0]->setOutputFileSize(6'420'000);

    items[1]->setStatus(ItemProcessingStatus::processing());
    // Kept in step with the percentage in the text below, so that bar and label agree.
    items[1]->setProgress(0.45);
    items[1]->setStageDescription(QStringLiteral("Upscaling... 45%"));

    items[2]->setStatus(ItemProcessingStatus::queued());
    items[2]->setStageDescription(QString());

    // The reason is given twice, as part of the status and as the stage text, so that both carry
    // the same words.
    items[3]->setStatus(ItemProcessingStatus::failed(QStringLiteral("The upscaler stopped: vkCreateInstance failed")));
    items[3]->setStageDescription(QStringLiteral("The upscaler stopped: vkCreateInstance failed"));

    items[4]->setStatus(ItemProcessingStatus::cancelled());
    items[4]->setStageDescription(QStringLiteral("Stopped"));
    // The last one stays idle.
}

// Paints the widget into a pixmap instead of copying the screen, so it also works on the offscreen
// platform. A failure is printed and returned, and ends up in the exit code.
bool save(QWidget &window, const QDir &out, const QString &name)
{
    const QString path = out.filePath(name + QStringLiteral(".png"));
    const bool saved = window.grab().save(path);
    QTextStream(stdout) << (saved ? "wrote " : "could not write ") << path << Qt::endl;
    return saved;
}

// ---- Update card and About window ----------------------------------------------------------

// The translucent update panel over a plain backdrop, so its shadow and corners show.
bool saveOnBackdrop(QWidget &panel, bool dark, const QDir &out, const QString &name)
{
    // Twice the pixels with a device pixel ratio of 2: a panel of 400 × 300 gives an image of 800
    // × 600, while the painter still counts in the panel's own units. That is why drawing at (0,
    // 0) fills it.
    QImage image(panel.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(dark ? QColor(40, 40, 44) : QColor(236, 236, 238));
    QPainter painter(&image);
    painter.drawPixmap(0, 0, panel.grab());
    painter.end();
    const QString path = out.filePath(name + QStringLiteral(".png"));
    const bool saved = image.save(path);
    QTextStream(stdout) << (saved ? "wrote " : "could not write ") << path << Qt::endl;
    return saved;
}

// Uses a manager and a controller of its own, not the shared ones, and puts each state in
// directly, so no check or download has to run. The theme is the caller's: it must be set
// beforehand and match the suffix.
bool saveUpdateAndAboutShots(AppDelegate &delegate, const QDir &out, const QString &suffix)
{
    // Read from the source tree, so the program needs no installed icon. It is cleared again
    // before returning, which keeps it out of the pictures taken afterwards.
    QApplication::setWindowIcon(QIcon(QStringLiteral(QUOREL_SOURCE_DIR "/data/com.orvik.QuorelResizer.svg")));
    QTemporaryDir temp;
    UpdateManager::Environment env;
    // The manager's files go into a folder that is removed with this function. It is declared
    // first and so outlives the manager.
    env.tempFolder = temp.path();
    UpdateManager manager(env);
    UpdateWindowController controller(manager);
    // The .invalid domain is reserved and never resolves, so this address cannot lead to a real
    // download.
    const UpdateInfo update{QStringLiteral("1.2.0"),
                            QUrl(QStringLiteral("https://example.invalid/QuorelResizer-1.2.0.zip"))};
    // The figures fit together: 12.4 of 48.0 MB is 0.258. Without a known length the progress
    // stays 0 and dots take the place of the total.
    const std::pair<const char *, UpdateState> states[] = {
            {"checking", UpdateState::checking()},
            {"up-to-date", UpdateState::upToDate()},
            {"available", UpdateState::available(update)},
            {"downloading", UpdateState::downloading(0.258, QStringLiteral("48.0 MB"), QStringLiteral("12.4 MB"))},
            {"downloading-no-length", UpdateState::downloading(0, QStringLiteral("..."), QStringLiteral("3.20 MB"))},
            {"installing", UpdateState::installing()},
            {"failed",
             UpdateState::failed(QStringLiteral("Auto-update failed: signature mismatch, the package was altered; "
                                                "update not installed."))},
    };
    // Results are gathered with &=, which does not short-circuit: after a failed picture the
    // remaining ones are still made, and the function returns false at the end.
    bool ok = true;
    const bool dark = ThemeController::shared().isDark();
    for (const auto &[name, state] : states) {
        manager.setState(state);
        controller.show();
        settle([] { return true; }, 100);
        ok &= saveOnBackdrop(*controller.window(), dark, out, QStringLiteral("update-") + QLatin1String(name) + suffix);
    }
    // A copy without an update source, asked to check.
    controller.showUpdatesFromInstallation();
    settle([] { return true; }, 100);
    ok &= saveOnBackdrop(*controller.window(), dark, out, QStringLiteral("update-from-installation") + suffix);
    controller.close();

    delegate.showAboutAction();
    // The window is looked up again on each pass, because the pointer may be null until the action
    // has created it.
    settle([&] { return delegate.aboutWindow() && delegate.aboutWindow()->isVisible(); });
    ok &= save(*delegate.aboutWindow(), out, QStringLiteral("about") + suffix);
    delegate.aboutWindow()->close();
    QApplication::setWindowIcon(QIcon());
    return ok;
}


// The settings side bar on its own, whole (not cut by the scroll area), in each mode, a variant
// with the orange texts, and locked during a batch; light and dark.
bool saveSidebarShots(const QDir &out, const QList<QUrl> &urls)
{
    bool ok = true;
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        ThemeController::shared().setTheme(theme);
        const QString suffix = theme == AppTheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        // Each entry changes a new options object before the side bar is built on it, so what one
        // shot sets on its object does not reach the next.
        const struct {
            const char *name;
            std::function<void(ResizerOptions &)> set;
            bool locked;
        } shots[] = {
            {"sidebar-ai", [](ResizerOptions &o) { o.setMode(ProcessingMode::aiUpscale); }, false},
            {"sidebar-resize", [](ResizerOptions &o) { o.setMode(ProcessingMode::precisionResize); }, false},
            {"sidebar-hybrid", [](ResizerOptions &o) { o.setMode(ProcessingMode::hybrid); }, false},
            {"sidebar-resize-percentage-webp-folder",
             [](ResizerOptions &o) {
                 o.setMode(ProcessingMode::precisionResize);
                 o.setResizeDimensionMode(ResizeDimensionMode::percentage);
                 o.setOutputFormat(OutputFormat::webp);
                 o.setCompressionQuality(35);
                 o.setOutputDestination(OutputDestination::customFolder);
             },
             false},
            {"sidebar-locked", [](ResizerOptions &o) { o.setMode(ProcessingMode::hybrid); }, true},
            // As narrow as the divider lets it be.
            {"sidebar-ai-narrowest",
             [](ResizerOptions &o) {
                 o.setMode(ProcessingMode::aiUpscale);
                 o.setSidebarWidth(SidebarDivider::kMinSidebarWidth);
             },
             false},
            {"sidebar-resize-narrowest",
             [](ResizerOptions &o) {
                 o.setMode(ProcessingMode::precisionResize);
                 o.setSidebarWidth(SidebarDivider::kMinSidebarWidth);
             },
             false},
        };
        for (const auto &shot : shots) {
            // The order of declaration is the reverse of the order of destruction: the column with
            // the side bar goes first, while the options, the queue and the processor it depends
            // on still exist.
            quorel::test::HeldProcessor processor;
            ResizerQueue queue;
            queue.setItemProcessor(&processor);
            ResizerOptions options;
            // A fixed device list in place of the machine's own, so the pictures do not depend on
            // the graphics card of whoever runs this.
            options.setDetectedDevices(
                    {{QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)"), gpu::VulkanDeviceType::Cpu}});
            shot.set(options);
            // The lock comes from a real batch. One photo is enough, but it has to be in the queue
            // before the start, hence the wait; the held processor then keeps the batch running
            // while the picture is taken.
            if (shot.locked) {
                queue.addURLs(urls.mid(0, 1));
                settle([&] { return queue.items().size() == 1; });
                queue.startProcessing(options);
            }
            SidebarColumn column(options);
            auto *sidebar = new SettingsSidebar(options, queue);
            column.setContent(sidebar);
            column.resize(column.width(), 720);
            column.show();
            // The full height is asked for only after the column has been shown and laid out,
            // since the height of wrapped text depends on the width it was given. 720 remains the
            // least height.
            settle([&] { return column.isVisible(); });
            // Tall enough for everything, so the picture shows the whole column.
            column.resize(column.width(), std::max(720, sidebar->widget()->sizeHint().height()));
            settle([] { return true; });
            ok &= save(column, out, QString::fromLatin1(shot.name) + suffix);
            // Ends the locked shot's batch while its processor is still alive.
            queue.stopProcessing();
        }
    }
    return ok;
}

// The before/after preview: loading, error, split at 50 %, split at 30 % zoomed 200 %, the
// sharp overlay at 400 %, side by side. The source is the scene rendered small (soft when
// zoomed), the result the same scene four times larger (crisp).
QImage previewScene(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The scene is drawn in units of 1200 × 800 whatever the image size: 600 × 400 scales by 0.5
    // and 4800 × 3200 by 4. Both images therefore show the same composition and differ only in
    // detail.
    painter.scale(size.width() / 1200.0, size.height() / 800.0);
    QLinearGradient sky(0, 0, 0, 800);
    sky.setColorAt(0, QColor(120, 170, 230));
    sky.setColorAt(0.6, QColor(250, 200, 150));
    sky.setColorAt(1, QColor(60, 90, 70));
    painter.fillRect(QRectF(0, 0, 1200, 800), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 235, 160));
    painter.drawEllipse(QPointF(850, 260), 90, 90);
    painter.setBrush(QColor(40, 70, 60));
    painter.drawRect(QRectF(0, 560, 1200, 240));
    // Fine lines and small text: the detail an upscale should bring back.
    painter.setPen(QPen(QColor(30, 30, 30), 1.5));
    for (int x = 80; x < 1120; x += 12)
        painter.drawLine(QPointF(x, 600), QPointF(x + 40, 760));
    painter.setPen(QColor(250, 250, 250));
    QFont font = painter.font();
    // In scene units as well: the letters are 7 pixels high in the small rendering and 56 in the
    // large one.
    font.setPixelSize(14);
    painter.setFont(font);
    for (int row = 0; row < 4; ++row)
        painter.drawText(QPointF(120, 120 + row * 22), QStringLiteral("Harbour lights, pier %1, north quay").arg(row + 1));
    return image;
}

// Takes one sheet through a series of states. Size, zoom, pan and split carry over from shot to
// shot, so moving a step changes the pictures after it unless the values are set again.
bool savePreviewShots(const QDir &out, const QString &suffix)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    const QString source = dir.filePath(QStringLiteral("harbour-at-dawn.jpg"));
    const QString result = dir.filePath(QStringLiteral("harbour-at-dawn_upscayl_4x.png"));
    // A soft 1200 × 800 source and a crisp 4× result, larger than the 4096-pixel display copy.
    const QImage soft = previewScene(QSize(600, 400)).scaled(1200, 800, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Both files have to exist before an item refers to them. If either cannot be written there is
    // nothing to compare, and the function gives up before opening the sheet.
    if (!soft.save(source, "JPEG", 80) || !previewScene(QSize(4800, 3200)).save(result))
        return false;

    // The source's dimensions arrive some time after the item is created, so the helper waits up
    // to five seconds for them. Only a processed item gets an output; its file size is the real
    // one, while the duration is made up.
    auto makeItem = [&](bool processed) {
        ResizerItemPtr item = ResizerItem::create(QUrl::fromLocalFile(source));
        settle([&] { return item->originalDimensions().has_value(); }, 5000);
        if (processed) {
            item->setStatus(ItemProcessingStatus::completed());
            item->setOutputURL(QUrl::fromLocalFile(result));
            item->setOutputDimensions(QSizeF(4800, 3200));
            item->setOutputFileSize(QFileInfo(result).size());
            item->setExecutionDuration(3.4666);
        }
        return item;
    };
    const ResizerItemPtr processed = makeItem(true);
    // Has no output to compare with, which is what brings up the error picture at the end.
    const ResizerItemPtr unprocessed = makeItem(false);

    bool ok = true;
    PreviewSheet sheet;
    sheet.resize(1100, 720);
    auto shoot = [&](const QString &name) {
        ok &= save(sheet, out, QStringLiteral("preview-") + name + suffix);
    };

    // The first frame, before any decode is back.
    sheet.present(processed);
    sheet.show();
    // Taken straight after show(), without settling first: running the event loop here could let
    // the decoded images arrive, and the loading state would be gone.
    shoot(QStringLiteral("loading"));
    settle([&] { return !sheet.model()->isLoading(); });

    PreviewViewModel &model = *sheet.model();
    shoot(QStringLiteral("split-50"));
    // The header at the sheet's smallest size and a large one.
    for (const QSize size : {QSize(PreviewSheet::kMinimumWidth, PreviewSheet::kMinimumHeight), QSize(1600, 1000)}) {
        // The pause lets the layout follow the new size before the picture is taken.
        sheet.resize(size);
        settle([] { return true; });
        shoot(QStringLiteral("split-50-%1x%2").arg(size.width()).arg(size.height()));
    }
    sheet.resize(1100, 720);
    model.setSplitRatio(0.3);
    model.setZoomScale(2.0);
    model.setPanOffset(QPointF(180, 60));
    settle([] { return true; });
    shoot(QStringLiteral("split-30-zoom-200"));
    // Wide enough that 400 % stretches the display copy: the visible part comes from the file.
    sheet.resize(1500, 960);
    model.setSplitRatio(0.5);
    model.setZoomScale(4.0);
    model.setPanOffset(QPointF(1500, 1100));
    // The region stays null until the sharp part is ready. Decoding a result of 4800 × 3200 can
    // take long, so the limit is a minute. Running out of time is not counted as a failure, and
    // the picture is taken anyway.
    settle([&] { return !model.sharpRegion().isNull(); }, 60000);
    shoot(QStringLiteral("split-50-zoom-400-sharp"));
    sheet.resize(1100, 720);
    // Undoes the zoom of the previous shot, so that the side-by-side pictures start from the base
    // scale and the four steps below lead to the 200 % in the file name.
    model.actualSize();
    model.setSplitRatio(0.5);
    model.setPreviewMode(PreviewMode::sideBySide);
    settle([] { return true; });
    shoot(QStringLiteral("side-by-side"));
    model.zoomIn();
    model.zoomIn();
    model.zoomIn();
    model.zoomIn();
    settle([] { return true; });
    shoot(QStringLiteral("side-by-side-zoom-200"));

    sheet.present(unprocessed);
    settle([&] { return !sheet.model()->isLoading(); });
    shoot(QStringLiteral("error"));
    sheet.done(QDialog::Rejected);
    return ok;
}
// The queue's footer with its estimate and the processor warning, and the model picker with models
// that are not installed (the card on a missing model, the menu open), at the minimum and the
// default window size, light and dark.
bool saveModelAndEstimateShots(const QDir &out, const QList<QUrl> &urls)
{
    // Holds both the model folder and the file of measured rates. It is declared outside the loops
    // because the library and the estimator of each pass read from it.
    QTemporaryDir scratch;
    const QString models = QDir(scratch.path()).filePath(QStringLiteral("models"));
    QDir().mkpath(models);
    // Empty files are enough to make these two models count as installed, as nothing is run with
    // them. Each needs both its .param and its .bin file; remacri gets neither, which is how it
    // becomes the missing model below.
    for (const UpscaleModel &model : {UpscaleModel::standard, UpscaleModel::upscaylLite}) {
        for (const char *suffix : {".param", ".bin"}) {
            QFile file(QDir(models).filePath(model.id + QLatin1String(suffix)));
            // Opening for writing creates the file, and it is closed when the object goes out of
            // scope.
            if (!file.open(QIODevice::WriteOnly))
                return false;
        }
    }
    bool ok = true;
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        ThemeController::shared().setTheme(theme);
        const QString suffix = theme == AppTheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        for (const QSize size : {QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight),
                                 QSize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight)}) {
            const QString sizeName = QStringLiteral("-%1x%2").arg(size.width()).arg(size.height());
            quorel::test::HeldProcessor processor;
            ModelLibrary library([models] { return QStringList{models}; });
            // Looks through the folder now, so the installed models are known before the window
            // first shows the card.
            library.refreshNow();
            ResizerQueue queue;
            queue.setItemProcessor(&processor);
            queue.setModelLibrary(&library);
            ResizerOptions options;
            options.setDetectedDevices(
                    {{QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)"), gpu::VulkanDeviceType::Cpu}});
            // The estimator keeps its rates in a settings file in the scratch folder, so the
            // user's own measurements neither influence the pictures nor get overwritten.
            BatchEstimator estimator(queue, options, [&scratch] {
                return std::make_unique<QSettings>(QDir(scratch.path()).filePath(QStringLiteral("rates.ini")),
                                                   QSettings::IniFormat);
            });
            // Declared after the library and the estimator it is given, and so destroyed before
            // them.
            MainWindow window(queue, options);
            window.setModelLibrary(&library);
            window.setBatchEstimator(&estimator);
            window.resize(size);
            window.show();
            queue.addURLs(urls);
            // Unlike most waits here this one counts towards the result: until the sizes of all
            // files are known, the footer would show an estimate for part of the batch.
            ok &= settle([&] { return estimator.estimate().sizedCount == urls.size(); });
            ok &= save(window, out, QStringLiteral("estimate-ai-cpu") + sizeName + suffix);

            options.setMode(ProcessingMode::precisionResize);
            options.setOutputFormat(OutputFormat::jpg);
            options.setCompressionQuality(10);
            // Waits for the processor warning to go, which belongs to upscaling on a processor and
            // would otherwise still be in the resize picture.
            settle([&] { return estimator.estimate().processorWarningText().isEmpty(); });
            ok &= save(window, out, QStringLiteral("estimate-resize") + sizeName + suffix);

            options.setMode(ProcessingMode::aiUpscale);
            // Selecting a model without files puts the card into its missing state; the menu
            // opened next is pictured in that state too.
            options.setSelectedModelId(UpscaleModel::remacri.id);
            settle([] { return true; });
            ok &= save(window, out, QStringLiteral("model-not-installed") + sizeName + suffix);

            QMenu *menu = window.settingsSidebar()->modelCard()->modelMenu();
            // popup() returns at once, whereas exec() would block here until somebody chose an
            // entry.
            menu->popup(window.settingsSidebar()->modelCard()->mapToGlobal(QPoint(0, 0)));
            settle([menu] { return menu->isVisible(); });
            ok &= save(*menu, out, QStringLiteral("model-menu") + sizeName + suffix);
            menu->hide();
        }
    }
    return ok;
}

// The whole window with a queue in every status at the smallest, the default and a large
// content size (the menu bar comes on top), light and dark.
bool saveWindowSizeShots(const QDir &out, const QList<QUrl> &urls, const QDir &outputDir)
{
    bool ok = true;
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        ThemeController::shared().setTheme(theme);
        const QString suffix = theme == AppTheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        for (const QSize content : {QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight),
                                    QSize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight), QSize(1600, 1000)}) {
            // Each size gets its own application, so the restore offer is pictured over an empty
            // queue every time. The processor is declared first and outlives it.
            quorel::test::HeldProcessor processor;
            QuorelResizerApp resizer;
            resizer.queue().setItemProcessor(&processor);
            MainWindow &window = resizer.mainWindow();
            resizer.launch();
            // The menu bar's height is only dependable once the window is up, so the resize waits
            // for that.
            settle([&] { return window.isVisible(); });
            const QWidget *menu = window.menuWidget();
            // The wanted size is that of the content: with a menu bar 22 high, 1600 × 1000 becomes
            // a window of 1600 × 1022. Without a visible menu widget nothing is added.
            window.resize(content + QSize(0, menu && menu->isVisible() ? menu->height() : 0));
            // The last session's queue offered over the empty window; the files added next take its place.
            window.offerQueueRestore(5, [](bool) {});
            settle([] { return true; });
            ok &= save(window, out,
                       QStringLiteral("window-restore-offer-%1x%2").arg(content.width()).arg(content.height())
                               + suffix);
            // Done at the default size alone, so the focus picture is made once per theme and its
            // file name needs no size.
            if (content.width() == MainWindow::kDefaultWidth) {
                // Focus is drawn as such only in the active window, and the tab reason makes the
                // button treat it as coming from the keyboard.
                window.activateWindow();
                settle([&] { return window.isActiveWindow(); });
                for (QPushButton *button : window.findChildren<QPushButton *>()) {
                    if (button->text() == QLatin1String("Choose Folder..."))
                        button->setFocus(Qt::TabFocusReason);
                }
                settle([] { return true; });
                ok &= save(window, out, QStringLiteral("window-focus-choose-folder") + suffix);
            }
            resizer.queue().addURLs(urls);
            // The statuses are assigned by index and would be skipped if the items were not there
            // yet.
            settle([&] { return resizer.queue().items().size() == urls.size(); });
            setEveryStatus(resizer.queue(), outputDir);
            settle([] { return true; });
            const QString sizeName = QStringLiteral("window-%1x%2").arg(content.width()).arg(content.height());
            ok &= save(window, out, sizeName + suffix);
            // "Show in File Manager" on a desktop without one.
            window.showNotice(
                    fileManagerUnavailableText(outputDir.filePath(QStringLiteral("harbour-at-dawn_enhanced.png"))));
            settle([] { return true; });
            ok &= save(window, out, sizeName + QStringLiteral("-file-manager-notice") + suffix);
            // Hidden by hand, so that the notice does not show up in the focus pictures that
            // follow.
            window.noticeBar()->hide();
            if (content.width() == MainWindow::kDefaultWidth) {
                // Where the keyboard is: the queue's current row, then a toolbar button.
                window.activateWindow();
                settle([&] { return window.isActiveWindow(); });
                if (auto *list = window.findChild<QAbstractItemView *>(QStringLiteral("queueList"))) {
                    list->setFocus(Qt::TabFocusReason);
                    // The first key moves the current row, the second extends the selection from
                    // there, so the picture shows both the focus and a selection.
                    QTest::keyClick(list, Qt::Key_Down);
                    QTest::keyClick(list, Qt::Key_Down, Qt::ShiftModifier);
                }
                settle([] { return true; });
                ok &= save(window, out, sizeName + QStringLiteral("-focus-list") + suffix);
                for (const char *name : {"addFilesButton", "startStopButton"}) {
                    if (auto *button = window.findChild<QWidget *>(QLatin1String(name)))
                        button->setFocus(Qt::TabFocusReason);
                    settle([] { return true; });
                    ok &= save(window, out, sizeName + QStringLiteral("-focus-") + QLatin1String(name) + suffix);
                }
                // The alert a batch that cannot start raises.
                resizer.queue().setValidationAlertMessage(
                        QStringLiteral("Please choose an output folder under Output Settings before starting."));
                // The message is set before the flag, so the text is in place when the alert
                // appears. Setting them directly saves arranging a batch that really fails to
                // start.
                resizer.queue().setIsShowingValidationAlert(true);
                settle([&] { return window.validationAlert()->isVisible(); });
                ok &= save(*window.validationAlert(), out, QStringLiteral("validation-alert") + suffix);
                resizer.queue().setIsShowingValidationAlert(false);
                // The alert has to be gone before the menu opens, or it could lie over the window
                // and take its input.
                settle([&] { return !window.validationAlert()->isVisible(); });
                // The toolbar's appearance menu, open: the current theme is checked.
                if (auto *button = window.findChild<QToolButton *>(QStringLiteral("appearanceButton"))) {
                    QMenu *menu = button->menu();
                    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
                    settle([menu] { return menu->isVisible(); });
                    ok &= save(*menu, out, QStringLiteral("appearance-menu") + suffix);
                    menu->hide();
                }
            }
            // The call is static, so it concerns state that outlives this application; it is
            // emptied before the next pass builds another.
            AppDelegate::drainPendingDroppedURLs();
        }
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt chooses its platform while QApplication is constructed, so this has to come first. A
    // platform already set in the environment is respected, which allows a run on a real desktop.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The theme choice is stored; keep the user's own settings out of it.
    QStandardPaths::setTestModeEnabled(true);
    QApplication::setOrganizationName(QStringLiteral("Orvik"));
    QApplication::setApplicationName(QStringLiteral("Quorel Resizer"));
    // Thumbnails and comparisons are decoded in the build's sandboxed workers, as in the application.
    ItemWorkers::shared().setProgram(QStringLiteral(QUOREL_WORKER_PROGRAM));
    // Installed before any item is created, as reading the photos depends on it.
    installCodecServices();

    // Taken from QApplication and not from argv, because Qt has removed its own options by then.
    // Without an argument the pictures go into a folder below the current one.
    const QStringList arguments = QApplication::arguments();
    const QDir out(arguments.size() > 1 ? arguments.at(1) : QStringLiteral("screenshots"));
    QDir().mkpath(out.path());
    // Lives until the end of main: the later functions read the photos again, and the folder also
    // serves as the output folder named in the rows.
    QTemporaryDir photos;
    if (!photos.isValid())
        return 1;
    const QList<QUrl> urls = writePhotos(QDir(photos.path()));

    bool ok = true;
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        ThemeController::shared().setTheme(theme);
        const QString suffix = theme == AppTheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");

        // Declared before the application, so it is still there when the queue that points to it
        // is destroyed.
        quorel::test::HeldProcessor processor;
        QuorelResizerApp resizer;
        resizer.queue().setItemProcessor(&processor);
        MainWindow &window = resizer.mainWindow();
        window.resize(1180, 760);
        resizer.launch();
        settle([&] { return window.isVisible(); });
        ok &= save(window, out, QStringLiteral("main-empty") + suffix);

        resizer.queue().addURLs(urls);
        ok &= settle([&] { return resizer.queue().items().size() == urls.size(); });
        // Every row fits in the window, so every row gets its thumbnail.
        settle([&] {
            // The condition is met once the list has a row for each photo and none of them lacks
            // its image. The result is left out of the exit code, so a missing thumbnail gives a
            // poorer picture but not a failed run.
            const QueueListModel *rows = window.findChild<QueueListModel *>();
            if (!rows || rows->rowCount() != urls.size())
                return false;
            for (int row = 0; row < rows->rowCount(); ++row) {
                if (rows->index(row).data(QueueListModel::ThumbnailRole).value<QImage>().isNull())
                    return false;
            }
            return true;
        });
        setEveryStatus(resizer.queue(), QDir(photos.path()));
        settle([] { return true; });
        ok &= save(window, out, QStringLiteral("main-queue") + suffix);

        // A batch in progress: the last item (idle) is the one the stand-in holds.
        resizer.queue().startProcessing(resizer.options());
        // The first five rows get their prepared statuses again after the start, in case it
        // changed them. The sixth is not touched and keeps what the batch gave it.
        setEveryStatus(resizer.queue(), QDir(photos.path()));
        settle([&] { return resizer.queue().isProcessing(); });
        ok &= save(window, out, QStringLiteral("main-running") + suffix);

        resizer.options().setShowSidebar(false);
        settle([] { return true; });
        ok &= save(window, out, QStringLiteral("main-no-sidebar") + suffix);
        // Ends the held batch before the other pictures are made, and well before the processor
        // goes out of scope.
        resizer.queue().stopProcessing();
        AppDelegate::drainPendingDroppedURLs();

        // These two take the theme that is set at this point, so they belong inside the loop. The
        // three functions after it go through both themes themselves and would repeat their work
        // in here.
        ok &= saveUpdateAndAboutShots(resizer.appDelegate(), out, suffix);
        ok &= savePreviewShots(out, suffix);
    }
    ok &= saveWindowSizeShots(out, urls, QDir(photos.path()));
    ok &= saveSidebarShots(out, urls);
    ok &= saveModelAndEstimateShots(out, urls);
    // The choice is stored, so without this the next run would start from the dark theme set last.
    ThemeController::shared().setTheme(AppTheme::system);
    // One failed picture is enough for a non-zero exit code, although the others have been
    // written.
    return ok ? 0 : 1;
}
