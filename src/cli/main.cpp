// quorel-resizer-cli: the application's queue and engine without a window.

#include "cli/CommandLineOptions.h"
#include "engine/UpscaylEngine.h"
#include "engine/codec/VipsRuntime.h"
#include "models/ResizerQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic_bool interrupted = false;

void onInterrupt(int)
{
    interrupted = true;
}

// Prints what the engine reports, item by item, while handing the work on unchanged.
class ReportingProcessor : public ItemProcessor
{
public:
    void processItem(const ResizerItemPtr &item, ResizerOptions &options, Progress progress,
                     Completion completion) override
    {
        const QString name = item->sourcePath();
        UpscaylEngine::shared().processItem(
            item, options,
            [name, progress](double fraction, const QString &stage) {
                std::fprintf(stderr, "%s: %3d%% %s\n", qPrintable(name), int(fraction * 100.0), qPrintable(stage));
                progress(fraction, stage);
            },
            [this, name, completion](const ItemOutcome &outcome) {
                if (outcome.succeeded()) {
                    std::printf("%s -> %s\n", qPrintable(name), qPrintable(outcome.outputURL->toLocalFile()));
                } else {
                    std::printf("%s: %s\n", qPrintable(name), qPrintable(outcome.errorDescription));
                    ++failures;
                }
                std::fflush(stdout);
                completion(outcome);
            });
    }
    void cancelCurrentProcess() override { UpscaylEngine::shared().cancelCurrentProcess(); }

    int failures = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Orvik"));
    QCoreApplication::setApplicationName(QStringLiteral("Quorel Resizer"));

    ResizerOptions options;
    QString error;
    const std::optional<CommandLineRequest> request =
        parseCommandLine(QCoreApplication::arguments().mid(1), options, error);
    if (!request) {
        std::fprintf(stderr, "quorel-resizer-cli: %s\nTry 'quorel-resizer-cli --help'.\n", qPrintable(error));
        return 2;
    }
    if (request->showHelp) {
        std::fputs(qPrintable(commandLineUsage()), stdout);
        return 0;
    }
    quorel::codec::ensureVipsStarted();

    ReportingProcessor processor;
    ResizerQueue queue;
    queue.setItemProcessor(&processor);

    QList<QUrl> urls;
    for (const QString &path : request->paths)
        urls << QUrl::fromLocalFile(QDir::current().absoluteFilePath(path));

    int status = 0;
    QObject::connect(&queue, &ResizerQueue::intakeFinished, &app, [&] {
        if (queue.items().isEmpty()) {
            std::fprintf(stderr, "quorel-resizer-cli: no supported images found\n");
            QCoreApplication::exit(1);
            return;
        }
        queue.startProcessing(options);
        if (!queue.isProcessing()) {
            std::fprintf(stderr, "quorel-resizer-cli: %s\n",
                         qPrintable(queue.validationAlertMessage().value_or(QStringLiteral("nothing to do"))));
            QCoreApplication::exit(1);
        }
    });
    QObject::connect(&queue, &ResizerQueue::isProcessingChanged, &app, [&] {
        if (!queue.isProcessing())
            QCoreApplication::exit(interrupted ? 130 : processor.failures > 0 ? 1 : 0);
    });

    // Ctrl-C stops the batch so no upscaler process is left behind.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    QTimer interruptWatch;
    QObject::connect(&interruptWatch, &QTimer::timeout, &app, [&] {
        if (!interrupted)
            return;
        if (queue.isProcessing())
            queue.stopProcessing();
        else
            QCoreApplication::exit(130);
    });
    interruptWatch.start(100);

    queue.addURLs(urls);
    status = QCoreApplication::exec();
    return status;
}
