#include "engine/JobRunner.h"

#include "codec/ImageFormat.h"
#include "engine/ItemWorkers.h"
#include "engine/JobSteps.h"
#include "engine/NormalizedInput.h"
#include "engine/OutputNaming.h"
#include "engine/PathNames.h"
#include "engine/Publish.h"
#include "engine/WorkFolder.h"
#include "codec/ImageHeader.h"
#include "upscaler/AIPassArguments.h"
#include "upscaler/UpscalerError.h"
#include "upscaler/UpscalerLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace quorel {

namespace {

ItemOutcome outcomeOf(const JobError &error)
{
    return ItemOutcome::failure(error.errorDescription(), error.isCancellation());
}

// What a worker hands to the GUI thread once its work folder is gone.
struct DeliveredResult {
    std::optional<QUrl> outputURL;
    std::optional<QSizeF> dimensions;
    std::optional<qint64> fileSize;
    double seconds = 0;
    QString note;
    std::optional<JobError> error;
    // The output folder problem is what the user must fix, so it is reported even after a cancel.
    bool reportEvenIfCancelled = false;
};

// Thrown when the output folder cannot be made.
struct OutputFolderFailure {
    JobError error;
};

void createOutputFolder(const QString &destination)
{
    const QString folder = QFileInfo(destination).absolutePath();
    const QByteArray nativeFolder = PathNames::nativePath(folder);
    std::error_code folderError;
    std::filesystem::create_directories(nativeFolder.toStdString(), folderError);
    if (folderError)
        throw OutputFolderFailure{JobError::validationFailed(folderWriteError(folder, folderError.value()))};
    // Found out now rather than after the work, which can take minutes in an AI mode.
    if (::access(nativeFolder.constData(), W_OK) != 0)
        throw OutputFolderFailure{JobError::validationFailed(folderWriteError(folder, errno))};
}

} // namespace

JobRunner &JobRunner::shared()
{
    static JobRunner engine;
    return engine;
}

JobRunner::JobRunner()
    : m_workers(std::make_unique<QThreadPool>())
{
    // Two jobs overlap briefly when a cancelled one is still winding down.
    m_workers->setMaxThreadCount(4);
    // Kept: a batch runs item after item on them.
    m_workers->setExpiryTimeout(-1);
    m_workers->setObjectName(QStringLiteral("com.orvik.quorelresizer.engine"));
}

JobRunner::~JobRunner()
{
    // Workers use this object; none may outlive it. One that cannot be stopped in time is left to
    // the process's exit (its upscaler dies with the process) rather than blocking it for ever.
    if (!stopAndWait())
        (void)m_workers.release();
}

std::optional<QString> JobRunner::resolveBinaryPath() const
{
    return quorel::resolveBinaryPath();
}

std::optional<QString> JobRunner::resolveModelsPath() const
{
    return quorel::resolveModelsPath();
}

void JobRunner::setUpscalerLocator(UpscalerLocator locator)
{
    std::lock_guard guard(m_stateLock);
    m_locator = std::move(locator);
}

UpscalerLocation JobRunner::locateUpscaler(const QString &modelId) const
{
    UpscalerLocator locator;
    {
        std::lock_guard guard(m_stateLock);
        locator = m_locator;
    }
    if (locator) {
        if (std::optional<UpscalerLocation> location = locator())
            return *location;
        throw JobError::binaryNotFound();
    }
    const std::optional<QString> binary = quorel::resolveBinaryPath();
    if (!binary)
        throw JobError::binaryNotFound();
    // The bundled and the user's models may lie in different folders: each job gets the one that
    // holds its model.
    const std::optional<QString> models = quorel::resolveModelsPathFor(modelId);
    if (!models)
        throw JobError::modelsNotFound();
    // Listed once per process (the window's side bar has usually listed them already).
    return {*binary, *models, gpu::GpuDetection::shared().devices()};
}

void JobRunner::cancelCurrentProcess()
{
    std::shared_ptr<JobToken> token;
    {
        std::lock_guard guard(m_stateLock);
        token = std::move(m_activeJobToken);
        m_activeJobToken.reset();
    }
    if (token)
        token->cancel();
    m_prepared.cancel();
}

void JobRunner::announceNextItem(const QString &nextSourcePath)
{
    std::lock_guard guard(m_stateLock);
    m_nextSourcePath = nextSourcePath;
}

void JobRunner::beginBatch(const QStringList &sourcePaths)
{
    std::lock_guard guard(m_stateLock);
    m_batch = std::make_shared<BatchFiles>(sourcePaths);
}

void JobRunner::endBatch()
{
    std::lock_guard guard(m_stateLock);
    m_batch.reset();
}

bool JobRunner::stopAndWait(std::chrono::milliseconds limit)
{
    // Older jobs were cancelled when the current one replaced them; only the current one is left.
    cancelCurrentProcess();
    const bool done = m_workers->waitForDone(int(limit.count()));
    m_prepared.discard();
    ItemWorkers::shared().shutDown();
    return done;
}

void JobRunner::processItem(const QString &sourcePath, const JobSettings &settings, Progress progress,
                                Completion completion)
{
    auto token = std::make_shared<JobToken>();
    QString nextSourcePath;
    std::shared_ptr<BatchFiles> batch;
    {
        std::lock_guard guard(m_stateLock);
        if (m_activeJobToken)
            m_activeJobToken->cancel();
        m_activeJobToken = token;
        nextSourcePath = std::exchange(m_nextSourcePath, QString());
        batch = m_batch;
    }
    // An item added after the batch began is one of its sources all the same.
    if (batch)
        batch->addSource(sourcePath);

    JobSettings snapshot = settings;
    sanitizeNumericInputs(snapshot);
    if (snapshot.outputDestination == OutputDestination::customFolder
        && snapshot.customFolderPath.trimmed().isEmpty()) {
        completion(outcomeOf(JobError::validationFailed(
                QStringLiteral("Please choose an output folder in Output Settings."))));
        return;
    }

    m_workers->start([this, token, snapshot, sourcePath, nextSourcePath, batch, progress = std::move(progress),
                      completion = std::move(completion)] {
        runJob(token, snapshot, sourcePath, nextSourcePath, batch, progress, completion);
    });
}

std::optional<JobPlan> JobRunner::planAhead(const QString &nextSourcePath, const JobSettings &snapshot,
                                            const JobToken &token)
{
    // Reducing a small source ahead gains less than starting a thread for it costs; a file this
    // small is not worth even planning.
    constexpr double kPrepareAheadPixels = 1 << 20;
    constexpr qint64 kPrepareAheadBytes = 64 * 1024;
    if (nextSourcePath.isEmpty() || token.isCancelled())
        return std::nullopt;
    const std::optional<PathNames::FileStatus> status = PathNames::fileStatus(nextSourcePath);
    if (!status || !status->isFile || status->sizeBytes < kPrepareAheadBytes)
        return std::nullopt;
    try {
        JobPlan plan = planJob(nextSourcePath, snapshot, QString(), QString(), std::nullopt);
        if (!plan.uprightSourceSize
            || double(plan.uprightSourceSize->width) * double(plan.uprightSourceSize->height) < kPrepareAheadPixels)
            return std::nullopt;
        return plan;
    } catch (const JobError &) {
        return std::nullopt; // the next item's own job meets the same refusal and reports it
    }
}

void JobRunner::runJob(const std::shared_ptr<JobToken> &token, const JobSettings &snapshot, const QString &sourcePath,
                       const QString &nextSourcePath, const std::shared_ptr<BatchFiles> &batch,
                       const Progress &progress, const Completion &completion)
{
    QElapsedTimer clock;
    clock.start();
    DeliveredResult result;
    // The work folder lives inside the try block, so it is gone before any result is posted.
    try {
        std::optional<UpscalerLocation> upscaler;
        if (snapshot.mode != ProcessingMode::precisionResize) {
            try {
                upscaler = locateUpscaler(selectedModel(snapshot).id);
            } catch (const JobError &error) {
                // Our own engine needs the model's files, not the Vulkan upscaler.
                const std::optional<QString> models =
                        snapshot.aiEngine == AIEngine::processor && error.kind() == JobError::Kind::binaryNotFound
                                ? quorel::resolveModelsPathFor(selectedModel(snapshot).id)
                                : std::nullopt;
                if (!models)
                    throw;
                upscaler = UpscalerLocation{QString(), *models};
            }
        }
        const DestinationChoice destination = chooseDestination(sourcePath, snapshot, batch.get());
        if (destination.path.isEmpty())
            throw JobError::validationFailed(destination.refusal);
        const JobPlan plan = planJob(sourcePath, snapshot, destination.path, WorkFolder::newPath(), upscaler);

        createOutputFolder(plan.destinationPath);
        QStringList notes{plan.metadataNote};
        ItemWorkers &workers = ItemWorkers::shared();
        // A worker writes the result straight into an unnamed file beside its destination; the
        // work folder then holds nothing of a precision item and is not made at all.
        std::unique_ptr<UnnamedOutput> unnamed;
        if (workers.available())
            unnamed = UnnamedOutput::create(plan.destinationPath);
        std::optional<WorkFolder> work;
        if (plan.isAIMode() || !unnamed)
            work.emplace(plan.workDir);
        // A step that writes the result: whatever the encoder said, a write that met a full disk
        // is told as such.
        const auto runAs = [&](bool writesResult, const std::function<QString()> &step) {
            try {
                return step();
            } catch (const JobError &error) {
                if (writesResult && unnamed && !token->isCancelled() && unnamed->diskFull())
                    throw JobError::processFailed(
                            folderWriteError(QFileInfo(plan.destinationPath).absolutePath(), ENOSPC));
                throw;
            }
        };
        const auto runInWorker = [&](worker::Operation operation, const QString &input, const JobPlan &item) {
            return runAs(true, [&] {
                return workers.run(operation, item,
                                   {{input, false}, {item.resultPath, true, unnamed ? unnamed->descriptor() : -1}},
                                   *token, progress, [&] { return planAhead(nextSourcePath, snapshot, *token); });
            });
        };
        QString resultPath = plan.resultPath;
        if (plan.isAIMode()) {
            if (workers.available()) {
                // The source and the upscaler's result are decoded in a worker, the passes run as ever.
                JobPlan passes = plan;
                const bool byProcessor = plan.passes.constFirst().engine == AIPassRequest::Engine::processor;
                // Our engine's worker decodes the source itself, as it would for the upright copy,
                // unless that takes a codec module it does not load.
                const bool passReadsSource = byProcessor && !ItemWorkers::readByModule(plan);
                if (plan.normalizeInput && !passReadsSource) {
                    workers.run(worker::Operation::normalizeInput, plan,
                                {{plan.sourcePath, false}, {normalizedInputPath(plan.workDir), true}}, *token, progress);
                    passes.normalizeInput = false;
                }
                // Our engine's last pass writes the result itself, as the conversion would, unless
                // its format needs a codec module that worker does not load.
                const codec::EncoderType encoder = codec::encoderTypeForExtension(plan.targetExtension);
                const bool passWritesResult =
                        byProcessor && encoder != codec::EncoderType::heic && encoder != codec::EncoderType::bmp;
                if (byProcessor) {
                    JobPlan item = plan;
                    if (passReadsSource)
                        item.passes.first().inputPath = plan.sourcePath;
                    if (passWritesResult)
                        item.passes.last().outputPath = item.resultPath;
                    for (qsizetype i = 0; i < item.passes.size(); ++i) {
                        if (token->isCancelled())
                            throw JobError::cancelled();
                        reportPassStart(item, i, progress);
                        const AIPassRequest &pass = item.passes[i];
                        const QString model = QDir(pass.modelsPath).filePath(pass.modelId);
                        try {
                            requireModelFiles(pass.modelsPath, pass.modelId);
                        } catch (const UpscalerError &error) {
                            throw JobError::processFailed(error.message());
                        }
                        const bool result = pass.outputPath == item.resultPath;
                        notes << runAs(result, [&] {
                            return workers.runProcessorPass(
                                    item, int(i),
                                    {{pass.inputPath, false},
                                     {model + QStringLiteral(".param"), false},
                                     {model + QStringLiteral(".bin"), false},
                                     {pass.outputPath, true, result && unnamed ? unnamed->descriptor() : -1}},
                                    *token, progress);
                        });
                    }
                    // The conversion says so otherwise: the engine enlarged one picture.
                    if (passWritesResult && plan.sourceHeader)
                        notes << firstFrameNote(*plan.sourceHeader);
                } else {
                    runAIPassesStep(passes, *token, progress);
                }
                if (!passWritesResult) {
                    // Converted, or the upscaler's own file with only our blocks added: either way the
                    // worker parses it and the source's metadata, and writes the result.
                    JobPlan item = plan;
                    if (!plan.transcodeAIResult)
                        item.resultPath = QDir(plan.workDir).filePath(QStringLiteral("merged.") + plan.targetExtension);
                    notes << runInWorker(worker::Operation::transcode, plan.passes.constLast().outputPath, item);
                    resultPath = item.resultPath;
                }
            } else {
                runAIPassesStep(plan, *token, progress);
                notes << runTranscodeStep(plan);
            }
        } else if (workers.available()) {
            notes << runInWorker(worker::Operation::precisionResize, plan.sourcePath, plan);
        } else {
            PrecisionOverlap overlap;
            overlap.prepared = &m_prepared;
            overlap.encodingStarts = [this, token, snapshot, nextSourcePath] {
                if (std::optional<JobPlan> next = planAhead(nextSourcePath, snapshot, *token))
                    m_prepared.prepare(*next);
            };
            notes << runPrecisionStep(plan, *token, progress, overlap);
        }
        notes.removeAll(QString());
        result.note = notes.join(QLatin1Char(' '));
        if (token->isCancelled())
            throw JobError::cancelled();
        const auto nextFreeDestination = [&] { return computeDestinationURL(sourcePath, snapshot).toLocalFile(); };
        QString finalPath;
        if (unnamed) {
            struct stat written {};
            if (::fstat(unnamed->descriptor(), &written) != 0 || written.st_size == 0)
                throw JobError::processFailed(QStringLiteral("Output file was not created."));
            finalPath = unnamed->publish(plan.destinationPath, plan.overwriteExisting, nextFreeDestination);
        } else {
            if (!PathNames::fileStatus(resultPath))
                throw JobError::processFailed(QStringLiteral("Output file was not created."));
            finalPath = moveIntoPlace(resultPath, plan.destinationPath, plan.overwriteExisting, nextFreeDestination);
        }
        if (batch)
            batch->addOutput(finalPath);
        result.seconds = double(clock.nsecsElapsed()) / 1e9;
        if (const std::optional<PathNames::FileStatus> written = PathNames::fileStatus(finalPath))
            result.fileSize = written->sizeBytes;
        // A precision result is written at the planned size, upright; the upscaler's is read back.
        if (!plan.isAIMode() && plan.target)
            result.dimensions = QSizeF(qreal(plan.target->width), qreal(plan.target->height));
        else
            result.dimensions = quorel::codec::orientedPixelSize(finalPath);
        result.outputURL = QUrl::fromLocalFile(finalPath);
        if (work)
            work->remove();
    } catch (const OutputFolderFailure &failure) {
        result.error = failure.error;
        result.reportEvenIfCancelled = true;
    } catch (const JobError &error) {
        result.error = error;
    } catch (const std::exception &error) {
        result.error = JobError::processFailed(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        result.error = JobError::processFailed(QStringLiteral("Unexpected failure while processing."));
    }

    if (QCoreApplication *app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
                app,
                [token, completion, result] {
                    if (result.outputURL) {
                        ItemOutcome outcome = ItemOutcome::success(*result.outputURL);
                        outcome.outputDimensions = result.dimensions;
                        outcome.outputFileSize = result.fileSize;
                        outcome.seconds = result.seconds;
                        outcome.note = result.note;
                        completion(outcome);
                        return;
                    }
                    // A cancel wins over whatever failure came after it.
                    if (token->isCancelled() && !result.reportEvenIfCancelled)
                        completion(outcomeOf(JobError::cancelled()));
                    else
                        completion(outcomeOf(*result.error));
                },
                Qt::QueuedConnection);
    }

    std::lock_guard guard(m_stateLock);
    if (m_activeJobToken == token)
        m_activeJobToken.reset();
}

} // namespace quorel
