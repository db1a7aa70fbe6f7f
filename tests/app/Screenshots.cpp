// Renders the main window in its typical states, light and dark, to PNG files for review:
//   app_screenshots <output folder>
#include "app/AppDelegate.h"
#include "app/QuorelResizerApp.h"
#include "engine/SourceMetadataReader.h"
#include "engine/codec/VipsRuntime.h"
#include "models/ItemProcessor.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/MainWindow.h"
#include "support/StandInProcessors.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

bool settle(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Let animations and late paints finish.
    QDeadlineTimer rest(400);
    while (!rest.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Six photos of different colours and shapes, so the thumbnails tell the rows apart.
QList<QUrl> writePhotos(const QDir &dir)
{
    const QList<std::pair<const char *, QSize>> photos = {
        {"harbour-at-dawn.png", {640, 427}}, {"portrait-study.jpg", {480, 640}}, {"city-night.png", {800, 450}},
        {"old-map-scan.jpg", {600, 600}},   {"macro-leaf.png", {512, 384}},     {"family-1998.bmp", {320, 240}},
    };
    QList<QUrl> urls;
    int hue = 10;
    for (const auto &[name, size] : photos) {
        QImage image(size, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient sky(0, 0, 0, size.height());
        sky.setColorAt(0, QColor::fromHsv(hue, 120, 250));
        sky.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 200, 120));
        painter.fillRect(image.rect(), sky);
        painter.setBrush(QColor::fromHsv((hue + 180) % 360, 160, 200));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(size.width() * 2 / 3, size.height() / 3), size.width() / 8, size.width() / 8);
        painter.setBrush(QColor::fromHsv((hue + 90) % 360, 180, 90));
        painter.drawRect(0, size.height() * 2 / 3, size.width(), size.height() / 3);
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
    const QList<ResizerItemPtr> &items = queue.items();
    if (items.size() < 6)
        return;
    items[0]->setStatus(ItemProcessingStatus::completed());
    items[0]->setProgress(1.0);
    items[0]->setStageDescription(QStringLiteral("Done (3.3s)"));
    items[0]->setExecutionDuration(3.3);
    items[0]->setOutputURL(QUrl::fromLocalFile(outputDir.filePath(QStringLiteral("harbour-at-dawn_enhanced.png"))));
    items[0]->setOutputDimensions(QSizeF(2560, 1708));
    items[0]->setOutputFileSize(6'420'000);

    items[1]->setStatus(ItemProcessingStatus::processing());
    items[1]->setProgress(0.45);
    items[1]->setStageDescription(QStringLiteral("Upscaling... 45%"));

    items[2]->setStatus(ItemProcessingStatus::queued());
    items[2]->setStageDescription(QString());

    items[3]->setStatus(ItemProcessingStatus::failed(QStringLiteral("The upscaler stopped: vkCreateInstance failed")));
    items[3]->setStageDescription(QStringLiteral("The upscaler stopped: vkCreateInstance failed"));

    items[4]->setStatus(ItemProcessingStatus::cancelled());
    items[4]->setStageDescription(QStringLiteral("Stopped"));
    // The last one stays idle.
}

bool save(QWidget &window, const QDir &out, const QString &name)
{
    const QString path = out.filePath(name + QStringLiteral(".png"));
    const bool saved = window.grab().save(path);
    QTextStream(stdout) << (saved ? "wrote " : "could not write ") << path << Qt::endl;
    return saved;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The theme choice is stored; keep the user's own settings out of it.
    QStandardPaths::setTestModeEnabled(true);
    QApplication::setOrganizationName(QStringLiteral("Orvik"));
    QApplication::setApplicationName(QStringLiteral("Quorel Resizer"));
    quorel::codec::ensureVipsStarted();
    ResizerItem::setMetadataReader(readSourceMetadata);

    const QStringList arguments = QApplication::arguments();
    const QDir out(arguments.size() > 1 ? arguments.at(1) : QStringLiteral("screenshots"));
    QDir().mkpath(out.path());
    QTemporaryDir photos;
    if (!photos.isValid())
        return 1;
    const QList<QUrl> urls = writePhotos(QDir(photos.path()));

    bool ok = true;
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        ThemeController::shared().setTheme(theme);
        const QString suffix = theme == AppTheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");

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
        settle([&] {
            for (const ResizerItemPtr &item : resizer.queue().items()) {
                if (item->thumbnail().isNull())
                    return false;
            }
            return true;
        });
        setEveryStatus(resizer.queue(), QDir(photos.path()));
        settle([] { return true; });
        ok &= save(window, out, QStringLiteral("main-queue") + suffix);

        // A batch in progress: the last item (idle) is the one the stand-in holds.
        resizer.queue().startProcessing(resizer.options());
        setEveryStatus(resizer.queue(), QDir(photos.path()));
        settle([&] { return resizer.queue().isProcessing(); });
        ok &= save(window, out, QStringLiteral("main-running") + suffix);

        resizer.options().setShowSidebar(false);
        settle([] { return true; });
        ok &= save(window, out, QStringLiteral("main-no-sidebar") + suffix);
        resizer.queue().stopProcessing();
        AppDelegate::drainPendingDroppedURLs();
    }
    ThemeController::shared().setTheme(AppTheme::system);
    return ok ? 0 : 1;
}
