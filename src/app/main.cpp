#include "app/CodecServices.h"
#include "app/QuorelResizerApp.h"
#include "app/RevealInFileManager.h"
#include "app/SingleInstance.h"
#include "codec/VipsRuntime.h"
#include "engine/ItemWorkers.h"
#include "engine/JobRunner.h"
#include "engine/SourceMetadataReader.h"
#include "gpu/GpuDetection.h"
#include "models/BatchEstimator.h"
#include "models/ModelLibrary.h"
#include "models/ResizerQueue.h"
#include "models/TerminationSignals.h"
#include "platform/CompletionSound.h"
#include "platform/DesktopServices.h"
#include "upscaler/UpscalerLocator.h"
#include "views/MainWindow.h"
#include "views/ThumbnailLoader.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QTimer>
#include <QUrl>

using namespace quorel;

namespace {

// Paths (or file: URLs) named on the command line, made absolute here because a copy that is
// already running has a different current folder.
QList<QUrl> openedFiles(const QStringList &arguments)
{
    QList<QUrl> urls;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("file:")))
            urls.append(QUrl(argument));
        else
            urls.append(QUrl::fromLocalFile(QDir::current().absoluteFilePath(argument)));
    }
    return urls;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvik"));
    QApplication::setApplicationName(QStringLiteral("Quorel Resizer"));
    QApplication::setApplicationVersion(QStringLiteral(QUOREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.orvik.QuorelResizer"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("com.orvik.QuorelResizer"),
                                                 QIcon(QStringLiteral(":/quorel/app-icon.svg"))));

    const QList<QUrl> urls = openedFiles(QApplication::arguments().mid(1));
    SingleInstance instance(QDBusConnection::sessionBus(), SingleInstance::defaultEndpoints());
    if (instance.claimOrHandOver(urls) == SingleInstance::Role::handedOver)
        return 0;

    installCodecServices();
    // Outlives the window, whose side bar reads it.
    ModelLibrary models([] { return modelSearchFolders(); });
    QuorelResizerApp resizer;
    resizer.queue().setDesktopActions(revealInFileManager(
                                              QDBusConnection::sessionBus(),
                                              [](const QUrl &folder) { return QDesktopServices::openUrl(folder); },
                                              [&resizer](const QString &path) {
                                                  resizer.mainWindow().showNotice(fileManagerUnavailableText(path));
                                              }),
                                      quorel::platform::DesktopServices::openWithDefaultApplication);
    resizer.queue().setItemProcessor(&JobRunner::shared());
    resizer.queue().setCompletionSound(quorel::platform::playCompletionSound);
    resizer.mainWindow().setGpuQuery([](std::function<void(const quorel::gpu::VulkanDeviceList &)> done) {
        quorel::gpu::GpuDetection::shared().detectDevices(std::move(done));
    });
    resizer.queue().setModelLibrary(&models);
    resizer.mainWindow().setModelLibrary(&models);
    models.refresh();
    // Files added or removed by hand while the application was in the background.
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &models, [&models](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            models.refresh();
    });
    BatchEstimator estimator(resizer.queue(), resizer.options());
    resizer.mainWindow().setBatchEstimator(&estimator);
    resizer.listenForOtherLaunches(instance);
    resizer.launch(urls);
    // Thumbnails are decoded two at a time, each in a worker.
    QTimer::singleShot(0, &app, [] { ItemWorkers::shared().prestartIdle(ThumbnailLoader::kMaxDecodesInFlight); });
    // SIGTERM, SIGINT and SIGHUP quit like the Quit command; every way out stops the job and
    // waits for its upscaler and work folder to be gone.
    quorel::TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &quorel::TerminationSignals::terminationRequested, &app,
                     [&resizer] { resizer.quit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&resizer] {
        resizer.queue().stopProcessing();
        JobRunner::shared().stopAndWait();
    });
    return QApplication::exec();
}
