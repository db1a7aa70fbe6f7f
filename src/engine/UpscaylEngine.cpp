/*
 * Runs one image job from its settings to a finished file at the destination. processItem checks
 * the settings on the calling thread; a pool thread then works in a temporary folder of its own,
 * by a plain resize or by one or two AI passes, and moves the result to its final name. Outcomes
 * from the pool are posted to the application object's thread, while early refusals are completed
 * directly. One token, guarded by m_stateLock, stands for the current job: a new job or
 * cancelCurrentProcess cancels it, and the work checks it between steps.
 */
#include "engine/UpscaylEngine.h"

#include "engine/OutputNaming.h"
#include "engine/PrecisionResize.h"
#include "engine/ProgressReporter.h"
#include "engine/codec/ImageEncoder.h"
#include "engine/codec/ImageHeader.h"
#include "engine/codec/UprightDecoder.h"
#include "engine/gpu/GpuDetection.h"
#include "engine/upscaler/AIPassRunner.h"
#include "engine/upscaler/BinaryInput.h"
#include "engine/upscaler/UpscalerLocator.h"
#include "models/PathNames.h"
#include "models/ResizerOptions.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThreadPool>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isDirectAIFormat(const QString &extension)
{
    return quorel::codec::upscalerHandlesDirectly(extension);
}

// Like rename(2), but refuses to replace an existing name.
int renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    // The kernel tests for the name and renames in one step. A separate existence check would
    // leave a gap in which another process could create the file and lose it.
    return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
}

// Copies into a hidden file beside the destination, so the last step is a rename on one
// file system and no partial file ever carries the final name.
QString stageBeside(const QString &resultPath, const QString &destinationPath)
{
    const QFileInfo destination(destinationPath);
    const QString staged = destination.absoluteDir().filePath(
        QStringLiteral(".%1.%2.part").arg(destination.fileName(), QUuid::createUuid().toString(QUuid::Id128)));
    std::error_code error;
    // With copy_options::none an existing target is an error, not something to overwrite.
    std::filesystem::copy_file(QFile::encodeName(resultPath).toStdString(), QFile::encodeName(staged).toStdString(),
                               std::filesystem::copy_options::none, error);
    if (error) {
        // A copy that breaks off, on a full disk for instance, can leave part of the file. The
        // caller has not received the staged name yet, so its guard could not remove it.
        QFile::remove(staged);
        throw UpscaylEngineError::processFailed(QString::fromStdString(error.message()));
    }
    return staged;
}

// One of the two must be set: without an outputURL the delivery dereferences error unchecked.
struct DeliveredResult {
    std::optional<QUrl> outputURL;
    std::optional<UpscaylEngineError> error;
};

ItemOutcome outcomeOf(const UpscaylEngineError &error)
{
    return {std::nullopt, error.errorDescription(), error.isCancellation()};
}

} // namespace

// Tries the rename until it succeeds or fails for a reason that cannot be worked around. Two
// failures are handled: a destination on another file system, by staging a copy there, and a name
// already taken, by asking for another one. After staging, resultPath itself is left where it was
// for the caller to remove.
QString moveIntoPlace(const QString &resultPath, const QString &destinationPath, bool overwrite,
                      const std::function<QString()> &nextFreeDestination)
{
    QString source = resultPath;
    QString destination = destinationPath;
    QString staged;
    // Covers each way out by exception, including one thrown by nextFreeDestination.
    auto cleanUpStaged = qScopeGuard([&] {
        if (!staged.isEmpty())
            QFile::remove(staged);
    });

    for (int attempt = 0;; ++attempt) {
        const QByteArray from = QFile::encodeName(source);
        const QByteArray to = QFile::encodeName(destination);
        const int result = overwrite ? ::rename(from.constData(), to.constData()) : renameNoReplace(from, to);
        if (result == 0) {
            // The staged file now bears the final name, so the guard has nothing left to remove.
            staged.clear();
            return destination;
        }
        const int error = errno;
        // With the temporary folder on another file system than the destination, the first rename
        // gives EXDEV, the copy is staged and the second round renames that copy. Staging happens
        // once; a further EXDEV is thrown as a failure.
        if (error == EXDEV && staged.isEmpty()) {
            staged = stageBeside(resultPath, destination);
            source = staged;
            continue;
        }
        // The limit ends the loop with an error if nextFreeDestination keeps returning names that
        // are taken.
        if (error == EEXIST && !overwrite && attempt < 10000) {
            // Someone took the name after we chose it: take the next free one, never theirs.
            destination = nextFreeDestination();
            continue;
        }
        throw UpscaylEngineError::processFailed(systemError(error));
    }
}

void transcodeImage(const QString &fromPath, const QString &toPath, const QString &targetExtension,
                    double compression)
{
    const std::optional<quorel::codec::RgbaImage> image = quorel::codec::decodeUpright(fromPath);
    if (!image)
        throw UpscaylEngineError::processFailed(QStringLiteral("Failed to decode processed image for encoding."));
    const quorel::codec::EncodeResult encoded = quorel::codec::encodeImage(*image, toPath, targetExtension, compression);
    if (!encoded.ok)
        throw UpscaylEngineError::processFailed(encoded.message);
}

UpscaylEngine &UpscaylEngine::shared()
{
    static UpscaylEngine engine;
    return engine;
}

UpscaylEngine::UpscaylEngine()
    : m_workers(new QThreadPool)
{
    // Two jobs overlap briefly when a cancelled one is still winding down.
    m_workers->setMaxThreadCount(4);
    m_workers->setObjectName(QStringLiteral("com.orvik.quorelresizer.engine"));
}

std::optional<QString> UpscaylEngine::resolveBinaryURL() const
{
    // The leading colons select the free function; without them the method would call itself
    // without end.
    return ::resolveBinaryURL();
}

std::optional<QString> UpscaylEngine::resolveModelsURL() const
{
    return ::resolveModelsURL();
}

void UpscaylEngine::detectGPU(std::function<void(const QString &)> completion)
{
    quorel::gpu::GpuDetection::detectGPU(std::move(completion));
}

void UpscaylEngine::cancelCurrentProcess()
{
    std::shared_ptr<EngineJobToken> token;
    {
        std::lock_guard guard(m_stateLock);
        // The token is taken out under the lock and cancelled after it is released, so cancel()
        // does not hold up other users of the lock. With no job active this does nothing.
        token = std::move(m_activeJobToken);
        m_activeJobToken.reset();
    }
    if (token)
        token->cancel();
}

// Returns once the job is queued. A refusal of the settings calls completion before this method
// returns, so callers must be ready for that. The numeric corrections are written into the
// caller's options.
void UpscaylEngine::processItem(const ResizerItemPtr &item, ResizerOptions &options, Progress progress,
                                Completion completion)
{
    auto token = std::make_shared<EngineJobToken>();
    {
        std::lock_guard guard(m_stateLock);
        // This precedes the settings checks, so even a job that they refuse cancels the one before
        // it.
        if (m_activeJobToken)
            m_activeJobToken->cancel();
        m_activeJobToken = token;
    }

    options.sanitizeNumericInputs();
    // The worker uses this copy, so later edits to the options do not reach a running job.
    const ResizerOptionValues snapshot = options.values();
    if (snapshot.outputDestination == OutputDestination::customFolder &&
        snapshot.customFolderPath.trimmed().isEmpty()) {
        completion(outcomeOf(
            UpscaylEngineError::validationFailed(QStringLiteral("Please choose an output folder in Output Settings."))));
        return;
    }
    // Both the AI and the hybrid modes need the upscaler program and its models; a precision
    // resize needs neither.
    const bool aiMode = snapshot.mode != ProcessingMode::precisionResize;
    if (aiMode && !resolveBinaryURL()) {
        completion(outcomeOf(UpscaylEngineError::binaryNotFound()));
        return;
    }
    if (aiMode && !resolveModelsURL()) {
        completion(outcomeOf(UpscaylEngineError::modelsNotFound()));
        return;
    }

    const QString sourcePath = item->sourcePath();
    // The name is chosen now but claimed only at the end of the job; moveIntoPlace deals with one
    // taken in between.
    const QString destination = computeDestinationURL(sourcePath, snapshot).toLocalFile();
    const QString targetExtension = PathNames::pathExtension(QFileInfo(destination).fileName()).toLower();
    const QString outputFolder = QFileInfo(destination).absolutePath();
    // A weak reference lets the item be removed while its job runs.
    QWeakPointer<ResizerItem> weakItem = item;

    m_workers->start([this, token, snapshot, sourcePath, destination, targetExtension, outputFolder, weakItem,
                      progress = std::move(progress), completion = std::move(completion)] {
        QElapsedTimer clock;
        clock.start();
        // Posts the outcome to the application object's thread, where the item is updated before
        // completion is called. Everything is captured by value because the worker's locals may be
        // gone by then.
        auto deliver = [&](const DeliveredResult &result, std::optional<QSizeF> dimensions = {},
                           std::optional<qint64> fileSize = {}, double seconds = 0) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [token, weakItem, completion, result, dimensions, fileSize, seconds] {
                    // A finished file is reported as a success even if a cancel came late. For
                    // failures the token is read at delivery, so a cancel that arrives while the
                    // event is still queued counts too.
                    if (result.outputURL) {
                        // If the item is gone, the file still exists and completion still reports
                        // it.
                        if (const ResizerItemPtr item = weakItem.toStrongRef()) {
                            item->setOutputURL(result.outputURL);
                            item->setOutputDimensions(dimensions);
                            item->setOutputFileSize(fileSize);
                            item->setExecutionDuration(seconds);
                        }
                        completion({result.outputURL, {}, false});
                        return;
                    }
                    // A cancel wins over whatever failure came after it.
                    if (token->isCancelled())
                        completion(outcomeOf(UpscaylEngineError::cancelled()));
                    else
                        completion(outcomeOf(*result.error));
                },
                Qt::QueuedConnection);
        };
        auto releaseToken = [&] {
            std::lock_guard guard(m_stateLock);
            // A newer job may have put its own token here. Clearing that one would leave the newer
            // job out of reach of cancelCurrentProcess.
            if (m_activeJobToken == token)
                m_activeJobToken.reset();
        };

        std::error_code folderError;
        // An existing folder is no error. The error_code form matters because this stands outside
        // the try block, where an exception would escape the worker function.
        std::filesystem::create_directories(QFile::encodeName(outputFolder).toStdString(), folderError);
        if (folderError) {
            DeliveredResult failed{std::nullopt, UpscaylEngineError::validationFailed(
                                                     QStringLiteral("Cannot access output folder: ") +
                                                     QString::fromStdString(folderError.message()))};
            // Reported as such even after a cancel: the folder problem is what the user must fix.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [completion, failed] { completion(outcomeOf(*failed.error)); },
                Qt::QueuedConnection);
            releaseToken();
            return;
        }

        // The unique name keeps overlapping jobs apart, since the files inside have fixed names
        // such as pass1.png.
        const QString workDir = QDir(QDir::tempPath())
                                    .filePath(QStringLiteral("quorel_work_") +
                                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        QDir().mkpath(workDir);

        try {
            QString resultPath;
            if (snapshot.mode == ProcessingMode::precisionResize) {
                resultPath = QDir(workDir).filePath(QStringLiteral("resized.") + targetExtension);
                runNativePrecisionResize(sourcePath, resultPath, targetExtension, snapshot, *token, progress);
            } else {
                // Looked up again on the worker, because the program or the models may have
                // disappeared since the check in processItem.
                const std::optional<QString> binary = ::resolveBinaryURL();
                const std::optional<QString> models = ::resolveModelsURL();
                if (!binary || !models)
                    throw UpscaylEngineError::binaryNotFound();
                const QString input = prepareBinaryInputIfNeeded(sourcePath, workDir);
                // When the upscaler writes the target format itself, its output is the result.
                // Otherwise it writes PNG, and transcodeImage makes the target format from that
                // afterwards.
                const bool direct = isDirectAIFormat(targetExtension);
                const QString aiFormat = direct ? quorel::codec::binaryFormatFlag(targetExtension) : QStringLiteral("png");
                const QString aiOutput = QDir(workDir).filePath(QStringLiteral("ai_final.") + aiFormat);
                const bool hybrid = snapshot.mode == ProcessingMode::hybrid;

                AIPassRequest pass;
                pass.binaryPath = *binary;
                pass.modelsPath = *models;
                pass.originalSourcePath = sourcePath;
                pass.options = snapshot;
                if (!snapshot.doubleUpscale) {
                    postProgress(progress, 0.02, QStringLiteral("Initializing AI Engine..."));
                    pass.inputPath = input;
                    pass.outputPath = aiOutput;
                    // The hybrid resize is requested for the pass that writes aiOutput; with two
                    // passes the first one is left without this request.
                    pass.applyHybridResize = hybrid;
                    pass.progressPrefix = QStringLiteral("Processing");
                    runSingleAIPass(pass, *token, progress);
                } else {
                    postProgress(progress, 0.02, QStringLiteral("Pass 1/2: Initializing AI Engine..."));
                    const QString firstOutput = QDir(workDir).filePath(QStringLiteral("pass1.png"));
                    pass.inputPath = input;
                    pass.outputPath = firstOutput;
                    // Both passes share this request object, so whatever differs must be set again
                    // before the second. progressSpan is not: it stays 0.5, and with a base of 0.5
                    // the second pass covers 0.5 to 1.0.
                    pass.isIntermediatePass = true;
                    pass.progressSpan = 0.5;
                    pass.progressPrefix = QStringLiteral("Pass 1/2");
                    runSingleAIPass(pass, *token, progress);
                    if (token->isCancelled())
                        throw UpscaylEngineError::cancelled();

                    postProgress(progress, 0.5, QStringLiteral("Pass 2/2: Deep Enhancement..."));
                    // Only the input moves on to the first pass's output; originalSourcePath still
                    // names the user's file.
                    pass.inputPath = firstOutput;
                    pass.outputPath = aiOutput;
                    pass.isIntermediatePass = false;
                    pass.applyHybridResize = hybrid;
                    pass.progressBase = 0.5;
                    pass.progressPrefix = QStringLiteral("Pass 2/2");
                    runSingleAIPass(pass, *token, progress);
                }
                if (token->isCancelled())
                    throw UpscaylEngineError::cancelled();
                if (direct) {
                    resultPath = aiOutput;
                } else {
                    resultPath = QDir(workDir).filePath(QStringLiteral("converted.") + targetExtension);
                    transcodeImage(aiOutput, resultPath, targetExtension, snapshot.compressionQuality);
                }
            }

            // The last check before the destination is touched. A cancel after this point no
            // longer stops the job.
            if (token->isCancelled())
                throw UpscaylEngineError::cancelled();
            // Catches a step that reported no error yet wrote nothing, which would otherwise
            // surface as an obscure rename failure.
            if (!QFileInfo::exists(resultPath))
                throw UpscaylEngineError::processFailed(QStringLiteral("Output file was not created."));

            const QString finalPath =
                moveIntoPlace(resultPath, destination, snapshot.overwriteExisting,
                              [&] { return computeDestinationURL(sourcePath, snapshot).toLocalFile(); });
            // Includes the move into place; 2,500,000,000 ns become 2.5 s.
            const double seconds = clock.nsecsElapsed() / 1e9;
            // Size and dimensions are read from finalPath, which differs from destination when the
            // first name was taken.
            const QFileInfo finalInfo(finalPath);
            const std::optional<qint64> size =
                finalInfo.exists() ? std::optional<qint64>(finalInfo.size()) : std::nullopt;
            deliver({QUrl::fromLocalFile(finalPath), std::nullopt}, quorel::codec::orientedPixelSize(finalPath), size,
                    seconds);
        } catch (const UpscaylEngineError &error) {
            // Cancellations thrown between the steps arrive here as well.
            deliver({std::nullopt, error});
        } catch (const std::exception &error) {
            deliver({std::nullopt, UpscaylEngineError::processFailed(QString::fromLocal8Bit(error.what()))});
        }

        // Reached after success and after either handler. It also removes what moveIntoPlace left
        // behind when it had to stage a copy.
        QDir(workDir).removeRecursively();
        releaseToken();
    });
}
