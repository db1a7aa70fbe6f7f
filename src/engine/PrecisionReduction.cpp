#include "engine/PrecisionReduction.h"

#include "engine/PrecisionResize.h"
#include "engine/TargetGeometry.h"
#include "engine/JobError.h"
#include "codec/UprightDecoder.h"
#include "resample/Resample.h"

#include <QFileInfo>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <utility>
#include <vector>

std::optional<quorel::codec::RgbaImage> reduceWhileDecoding(const QString &inputPath,
                                                            const ResizerOptionValues &options,
                                                            const JobToken &token,
                                                            const ProgressCallback &progress)
{
    std::unique_ptr<quorel::codec::UprightRowReader> reader = quorel::codec::UprightRowReader::open(inputPath);
    if (!reader)
        return std::nullopt;
    const TargetDimensions target = computeTargetDimensions(reader->width(), reader->height(), options);
    checkSafeMemory(target);
    if (token.isCancelled())
        throw JobError::cancelled();
    const quorel::resample::Filter filter = resampleFilterFor(options.resampleFilter);
    if (filter == quorel::resample::Filter::nearest || target.width > reader->width()
        || target.height > reader->height())
        return std::nullopt;

    postProgress(progress, 0.45, QStringLiteral("Resampling to %1...").arg(sizeText(target)));
    quorel::codec::RgbaImage result = quorel::codec::RgbaImage::allocate(int(target.width), int(target.height));
    if (!result.pixels)
        throw JobError::processFailed(QStringLiteral("Failed to allocate graphics context for resizing."));
    result.iccProfile = reader->iccProfile();
    const auto supply = [&](int firstRow, int rowCount, std::uint8_t *rows) {
        return !token.isCancelled() && reader->readRows(firstRow, rowCount, rows);
    };
    const bool resampled = quorel::resample::resizeStreamed(
            reader->width(), reader->height(), supply,
            {result.pixels.get(), result.width, result.height, result.rowBytes()}, filter);
    const bool intact = reader->finish();
    if (token.isCancelled())
        throw JobError::cancelled();
    if (!resampled || !intact)
        throw JobError::unreadableImage(inputPath);
    return result;
}

struct PreparedReduction::Work {
    QString inputPath;
    ResizerOptionValues options;
    qint64 size = -1;
    QDateTime modified;
    JobToken token;
    std::thread thread;
    std::optional<quorel::codec::RgbaImage> result;
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;

    void stop()
    {
        token.cancel();
        if (thread.joinable())
            thread.join();
    }
};

PreparedReduction::~PreparedReduction()
{
    discard();
}

void PreparedReduction::prepare(const QString &inputPath, const ResizerOptionValues &options)
{
    auto work = std::make_shared<Work>();
    work->inputPath = inputPath;
    work->options = options;
    const QFileInfo info(inputPath);
    work->size = info.size();
    work->modified = info.lastModified();
    discard();
    try {
        // The thread writes only its own Work, which take() reads once the thread is done.
        work->thread = std::thread([raw = work.get()] {
            try {
                raw->result = reduceWhileDecoding(raw->inputPath, raw->options, raw->token, {});
            } catch (...) {
                raw->result.reset(); // the item's own job meets the same trouble and reports it
            }
            {
                std::lock_guard done(raw->doneLock);
                raw->done = true;
            }
            raw->doneChanged.notify_all();
        });
    } catch (const std::system_error &) {
        return; // no thread to spare: the item is read in its own turn
    }
    std::lock_guard guard(m_lock);
    if (std::shared_ptr<Work> earlier = std::exchange(m_work, work)) {
        earlier->token.cancel();
        m_stopped.push_back(std::move(earlier));
    }
}

std::optional<quorel::codec::RgbaImage>
PreparedReduction::take(const QString &inputPath, const ResizerOptionValues &options, const JobToken &token)
{
    std::shared_ptr<Work> work;
    {
        std::lock_guard guard(m_lock);
        work = std::exchange(m_work, nullptr);
    }
    if (!work)
        return std::nullopt;
    if (work->inputPath != inputPath || !(work->options == options) || token.isCancelled()) {
        work->stop();
        return std::nullopt;
    }
    {
        std::unique_lock lock(work->doneLock);
        while (!work->done) {
            // The reduction checks its own token between bands, so giving up here is quick too.
            if (token.isCancelled()) {
                lock.unlock();
                work->stop();
                return std::nullopt;
            }
            work->doneChanged.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    work->thread.join();
    const QFileInfo info(inputPath);
    if (info.size() != work->size || info.lastModified() != work->modified)
        return std::nullopt;
    return std::move(work->result);
}

void PreparedReduction::cancel()
{
    std::lock_guard guard(m_lock);
    if (m_work) {
        m_work->token.cancel();
        m_stopped.push_back(std::exchange(m_work, nullptr));
    }
}

void PreparedReduction::discard()
{
    std::vector<std::shared_ptr<Work>> works;
    {
        std::lock_guard guard(m_lock);
        works = std::exchange(m_stopped, {});
        if (m_work)
            works.push_back(std::exchange(m_work, nullptr));
    }
    for (const std::shared_ptr<Work> &work : works)
        work->stop();
}
