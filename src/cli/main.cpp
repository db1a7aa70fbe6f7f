// quorel-resizer-cli: the application's queue and engine without a window.

#include "cli/CommandLineOptions.h"
#include "cli/ModelListText.h"
#include "engine/ModelFiles.h"
#include "cli/TerminalText.h"
#include "engine/PathNames.h"
#include "cli/VersionText.h"
#include "engine/ItemWorkers.h"
#include "engine/JobRunner.h"
#include "engine/OutputNaming.h"
#include "codec/VipsCodec.h"
#include "models/ResizerQueue.h"
#include "models/TerminationSignals.h"
#include "upscaler/UpscalerLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace quorel;

namespace {

// Exit status of a batch ended because stdout was closed, as a shell reports a SIGPIPE death.
constexpr int kClosedOutputStatus = 128 + SIGPIPE;

// Prints what the engine reports, item by item, while handing the work on unchanged.
class ReportingProcessor : public ItemProcessor {
public:
    void processItem(const QString &sourcePath, const JobSettings &settings, Progress progress,
                     Completion completion) override
    {
        const QString name = sourcePath;
        const JobSettings itemSettings = batch ? batch->settingsFor(sourcePath, settings) : settings;
        if (const std::optional<QString> existing = batch ? batch->existingOutput(sourcePath, itemSettings) : std::nullopt) {
            std::printf("%s: skipped, %s exists\n", terminalSafePath(name).constData(),
                        terminalSafePath(*existing).constData());
            const ItemOutcome outcome = ItemOutcome::success(QUrl::fromLocalFile(*existing));
            batch->record(sourcePath, Batch::Status::skipped, outcome);
            // Delivered later, as the engine does, so the queue never sees a result inside its own call.
            QMetaObject::invokeMethod(qApp, [completion, outcome] { completion(outcome); }, Qt::QueuedConnection);
            return;
        }
        JobRunner::shared().processItem(
                sourcePath, itemSettings,
                [name, progress](double fraction, const QString &stage) {
                    std::fprintf(stderr, "%s: %3d%% %s\n", terminalSafePath(name).constData(), int(fraction * 100.0),
                                 terminalSafePath(stage).constData());
                    progress(fraction, stage);
                },
                [this, name, completion](const ItemOutcome &outcome) {
                    if (batch && !outcome.isCancellation)
                        batch->record(name, outcome.succeeded() ? Batch::Status::done : Batch::Status::failed, outcome);
                    if (outcome.succeeded()) {
                        // A note (metadata left out, say) follows the output path on its line.
                        const QString note = outcome.note.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(outcome.note);
                        std::printf("%s -> %s%s\n", terminalSafePath(name).constData(),
                                    terminalSafePath(outcome.outputURL->toLocalFile()).constData(),
                                    terminalSafePath(note).constData());
                    } else {
                        std::printf("%s: %s\n", terminalSafePath(name).constData(),
                                    terminalSafePath(outcome.errorDescription).constData());
                        if (!outcome.isCancellation)
                            ++failures;
                    }
                    // Stopped before the queue hears of this result, so no next item is started.
                    if (std::fflush(stdout) != 0 && errno == EPIPE && onOutputClosed)
                        onOutputClosed();
                    completion(outcome);
                });
    }
    void cancelCurrentProcess() override { JobRunner::shared().cancelCurrentProcess(); }
    void announceNextItem(const QString &nextSourcePath) override
    {
        JobRunner::shared().announceNextItem(nextSourcePath);
    }
    void beginBatch(const QStringList &sourcePaths) override { JobRunner::shared().beginBatch(sourcePaths); }
    void endBatch() override { JobRunner::shared().endBatch(); }

    int failures = 0;
    Batch *batch = nullptr;
    // Nobody reads our results any more.
    std::function<void()> onOutputClosed;
};

} // namespace

int main(int argc, char **argv)
{
    // A closed stdout must end the batch through the same clean stop, not kill us mid-job.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    // Log lines relay what workers print, and name files: neither reaches the terminal raw.
    installTerminalSafeLogging();
    // Taken before anything here can start a program, which must not inherit it.
    ItemWorkers::shared().adoptStarted();
    QCoreApplication::setOrganizationName(QStringLiteral("Orvik"));
    QCoreApplication::setApplicationName(QStringLiteral("Quorel Resizer"));

    ResizerOptions options;
    QString error;
    // File names are bytes: decoded so that one that is not UTF-8 still names its file.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << PathNames::pathFromNative(QByteArray(argv[i]));
    const std::optional<CommandLineRequest> request = parseCommandLine(arguments, options, error);
    if (!request) {
        std::fprintf(stderr, "quorel-resizer-cli: %s\nTry 'quorel-resizer-cli --help'.\n", terminalSafePath(error).constData());
        return 2;
    }
    if (request->showHelp) {
        std::fputs(qPrintable(commandLineUsage()), stdout);
        return 0;
    }
    if (request->showVersion) {
        std::fputs(qPrintable(versionText()), stdout);
        return 0;
    }
    if (request->listModels) {
        std::fputs(qPrintable(modelListText(ModelFiles::installedModelFolders(modelSearchFolders()))), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Refused before any item runs: every AI item would fail on the same missing files.
    if (options.mode() != ProcessingMode::precisionResize) {
        const UpscaleModel model = options.selectedModel();
        if (!ModelFiles::folderHoldingModel(modelSearchFolders(), model.id)) {
            std::fprintf(stderr, "quorel-resizer-cli: %s\n",
                         terminalSafePath(missingModelText(model, ModelFiles::userModelsPath())).constData());
            return 2;
        }
    }
    quorel::codec::deferVipsFormatModules();

    ReportingProcessor processor;
    ResizerQueue queue;
    queue.setItemProcessor(&processor);

    BatchRequest batchRequest = request->batch;
    batchRequest.paths = request->paths;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const std::unique_ptr<Batch> batch = Batch::prepare(
            batchRequest, [&](const char *name) { return environment.value(QString::fromLatin1(name)); }, error);
    if (!batch) {
        std::fprintf(stderr, "quorel-resizer-cli: %s\nTry 'quorel-resizer-cli --help'.\n",
                     terminalSafePath(error).constData());
        return 2;
    }
    processor.batch = batch.get();

    QList<QUrl> urls;
    for (const InputEntry &entry : batch->entries()) {
        if (entry.missingError.isEmpty()) {
            urls << QUrl::fromLocalFile(entry.sourcePath);
            continue;
        }
        std::printf("%s: %s\n", terminalSafePath(entry.sourcePath).constData(),
                    terminalSafePath(entry.missingError).constData());
        batch->record(entry.sourcePath, Batch::Status::failed, ItemOutcome::failure(entry.missingError));
        ++processor.failures;
    }
    if (urls.isEmpty()) {
        // A slice can be empty; a batch of nothing but missing paths has failed.
        if (processor.failures == 0 && !batch->shard())
            std::fprintf(stderr, "quorel-resizer-cli: no supported images found\n");
        std::fflush(stdout);
        return processor.failures > 0 || !batch->shard() ? 1 : 0;
    }

    // A worker loads its codecs while this process reads the headers and plans the first item.
    if (const QString first = urls.constFirst().toLocalFile();
        options.mode() == ProcessingMode::precisionResize && QFileInfo(first).isFile()) {
        ItemWorkers::shared().prestart(first, QFileInfo(computeDestinationURL(first, options.values()).toLocalFile())
                                                      .suffix()
                                                      .toLower());
    }

    // Every early end goes through here: the batch stops, the engine reaps its upscaler and
    // removes its work folder, and only then does the process exit.
    bool ending = false;
    auto endBatch = [&](int status) {
        if (ending)
            return;
        ending = true;
        queue.stopProcessing();
        JobRunner::shared().stopAndWait();
        QCoreApplication::exit(status);
    };

    quorel::TerminationSignals signals;
    QObject::connect(&signals, &quorel::TerminationSignals::terminationRequested, &app,
                     [&](int signalNumber) { endBatch(128 + signalNumber); });
    processor.onOutputClosed = [&] { endBatch(kClosedOutputStatus); };

    QObject::connect(&queue, &ResizerQueue::intakeFinished, &app, [&] {
        if (ending)
            return;
        if (queue.items().isEmpty()) {
            std::fprintf(stderr, "quorel-resizer-cli: no supported images found\n");
            QCoreApplication::exit(1);
            return;
        }
        queue.startProcessing(options);
        if (!queue.isProcessing()) {
            std::fprintf(stderr, "quorel-resizer-cli: %s\n",
                         terminalSafePath(queue.validationAlertMessage().value_or(QStringLiteral("nothing to do")))
                                 .constData());
            QCoreApplication::exit(1);
        }
    });
    QObject::connect(&queue, &ResizerQueue::isProcessingChanged, &app, [&] {
        if (!queue.isProcessing() && !ending) {
            // The last result is posted after its work folder is gone; wait for the worker itself too.
            JobRunner::shared().stopAndWait();
            QCoreApplication::exit(processor.failures > 0 ? 1 : 0);
        }
    });

    queue.addURLs(urls);
    const int status = QCoreApplication::exec();
    // The engine has stopped and cleaned up by now. What may still run are the queue's metadata
    // reads (a thumbnail of a huge source can take minutes), which no finished batch needs.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
