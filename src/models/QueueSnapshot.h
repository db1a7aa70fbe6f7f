#pragma once

#include "engine/JobSettings.h"
#include "models/ItemProcessingStatus.h"

#include <QByteArray>
#include <QList>
#include <QSizeF>
#include <QString>

#include <optional>

namespace quorel {

class ResizerOptions;
class ResizerQueue;

// What survives a restart of the window: each item's source, status and result, and the job
// settings. A plain value, written as JSON.
struct QueueSnapshot {
    struct Item {
        QString sourcePath;
        ItemProcessingStatus status;
        QString stageDescription;
        std::optional<QString> outputPath;
        std::optional<QSizeF> outputDimensions;
        std::optional<qint64> outputFileSize;
        std::optional<double> executionDuration;
    };
    QList<Item> items;
    JobSettings settings;

    // The queue and options as they are now. An item in progress or queued in a batch is saved as not
    // run: no batch survives a restart.
    static QueueSnapshot of(const ResizerQueue &queue, const ResizerOptions &options);

    QByteArray toJson() const;
    // None, with the reason in `problem`, for anything that is not a snapshot this program wrote.
    static std::optional<QueueSnapshot> fromJson(const QByteArray &json, QString *problem);
};

} // namespace quorel
