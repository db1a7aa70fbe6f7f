#pragma once

#include "engine/EngineJobToken.h"
#include "engine/UpscaylEngineError.h"
#include "models/ItemProcessor.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

// Turns one queue item into one output file, in any mode, in a private work folder, and moves
// the result into place without replacing anything the user did not allow. One instance.
class UpscaylEngine : public ItemProcessor
{
public:
    static UpscaylEngine &shared();

    // Called on the GUI thread. The options are clamped, then read once: the job works on a
    // snapshot taken here. A job refused before it starts completes during the call.
    void processItem(const ResizerItemPtr &item, ResizerOptions &options, Progress progress,
                     Completion completion) override;
    void cancelCurrentProcess() override;

    std::optional<QString> resolveBinaryURL() const;
    std::optional<QString> resolveModelsURL() const;
    // The GPU label of the settings side bar; delivered later on the GUI thread.
    void detectGPU(std::function<void(const QString &)> completion);

    UpscaylEngine(const UpscaylEngine &) = delete;
    UpscaylEngine &operator=(const UpscaylEngine &) = delete;

private:
    UpscaylEngine();

    std::mutex m_stateLock;
    std::shared_ptr<EngineJobToken> m_activeJobToken;
    QThreadPool *m_workers;
};

// Decodes a finished AI result upright and encodes it for another extension.
void transcodeImage(const QString &fromPath, const QString &toPath, const QString &targetExtension,
                    double compression);

// Moves a finished file to its destination. With `overwrite` an existing file there is replaced;
// without it nothing is ever replaced: if the name was taken meanwhile, `nextFreeDestination`
// gives the name to try next. A partial file never appears under the final name, even across
// file systems. Returns the final path; throws processFailed with the system's description.
QString moveIntoPlace(const QString &resultPath, const QString &destinationPath, bool overwrite,
                      const std::function<QString()> &nextFreeDestination);
