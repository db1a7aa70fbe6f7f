#pragma once

#include "engine/SourceMetadata.h"
#include "models/ItemProcessingStatus.h"

#include <QObject>
#include <QSharedPointer>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QImage;

namespace quorel {

class ResizerItem;
using ResizerItemPtr = QSharedPointer<ResizerItem>;

// One source image in the queue, shared by reference between the queue, the engine and the
// views. Observable fields are written on the GUI thread only; each write emits `changed()`.
class ResizerItem : public QObject
{
    Q_OBJECT

public:
    // A new idle item that starts reading its metadata in the background at once.
    // May be called on any thread; the item belongs to the GUI thread.
    static ResizerItemPtr create(const QUrl &sourceURL);

    QUuid id() const { return m_id; }
    QUrl sourceURL() const { return m_sourceURL; }
    // Local path of the source; already standardised, since intake only creates standardised items.
    const QString &sourcePath() const { return m_sourcePath; }
    QString fileName() const { return m_fileName; }

    std::optional<QSizeF> originalDimensions() const { return m_originalDimensions; }
    qint64 originalFileSize() const { return m_originalFileSize; }
    // "Taken 2024-05-03 14:21 · Canon EOS R6", as the source's EXIF says; empty when it does not.
    QString captureSummary() const { return m_captureSummary; }
    // What sets the source apart from an 8-bit still: "16-bit", "24 frames", "16-bit · 3 pages";
    // empty for an ordinary one.
    QString sourceTraits() const;
    std::optional<QUrl> outputURL() const { return m_outputURL; }
    std::optional<QSizeF> outputDimensions() const { return m_outputDimensions; }
    std::optional<qint64> outputFileSize() const { return m_outputFileSize; }
    ItemProcessingStatus status() const { return m_status; }
    double progress() const { return m_progress; }
    QString stageDescription() const { return m_stageDescription; }
    std::optional<double> executionDuration() const { return m_executionDuration; }

    void setOriginalDimensions(std::optional<QSizeF> value);
    void setOriginalFileSize(qint64 value);
    void setCaptureSummary(const QString &value);
    void setSourceTraits(int bitDepth, int frameCount, bool pages);
    void setOutputURL(std::optional<QUrl> value);
    void setOutputDimensions(std::optional<QSizeF> value);
    void setOutputFileSize(std::optional<qint64> value);
    void setStatus(const ItemProcessingStatus &value);
    void setProgress(double value);
    void setStageDescription(const QString &value);
    void setExecutionDuration(std::optional<double> value);

    QString formattedOriginalSize() const;
    QString formattedOutputSize() const;
    QString formattedDimensions() const;

    // Reads a source's metadata; runs on background threads, several at once, and must not throw.
    // The application installs the image codec's reader once at start-up, before any item
    // exists; without one only the file size is read.
    using MetadataReader = std::function<SourceMetadata(const QString &path)>;
    static void setMetadataReader(MetadataReader reader);
    // The same, given several sources at once (up to kMetadataBatch), for a reader that hands them
    // to another process together; one answer per path, in order. Replaces the reader above.
    using MetadataBatchReader = std::function<std::vector<SourceMetadata>(const QStringList &paths)>;
    static void setMetadataBatchReader(MetadataBatchReader reader);
    static constexpr int kMetadataBatch = 32;

    // Reads an upright picture of a source whose longest side is at most maxSidePx (null when it
    // cannot), for the list's thumbnails. Items hold no pixels: the list asks for the rows on
    // screen only. Runs on background threads and must not throw; installed with the reader.
    using ThumbnailDecoder = std::function<QImage(const QString &path, int maxSidePx)>;
    static void setThumbnailDecoder(ThumbnailDecoder decoder);
    static std::shared_ptr<const ThumbnailDecoder> thumbnailDecoder();
    static constexpr int kMaxConcurrentMetadataReads = 4;

    ~ResizerItem() override;

Q_SIGNALS:
    void changed();

private:
    explicit ResizerItem(const QUrl &sourceURL);
    static void loadMetadata(const ResizerItemPtr &item);
    void applyMetadata(const SourceMetadata &metadata);
    friend class MetadataInbox;

    const QUuid m_id;
    const QUrl m_sourceURL;
    const QString m_sourcePath;
    const QString m_fileName;
    std::optional<QSizeF> m_originalDimensions;
    qint64 m_originalFileSize = 0;
    QString m_captureSummary;
    int m_bitDepth = 8;
    int m_frameCount = 1;
    bool m_pages = false;
    std::optional<QUrl> m_outputURL;
    std::optional<QSizeF> m_outputDimensions;
    std::optional<qint64> m_outputFileSize;
    ItemProcessingStatus m_status;
    double m_progress = 0.0;
    QString m_stageDescription = QStringLiteral("Ready");
    std::optional<double> m_executionDuration;
};

// Byte count in decimal units (1 KB = 1000 bytes), as a file browser shows it: "999 bytes",
// "12 KB", "1.5 MB", "2.34 GB".
QString formatByteCount(qint64 bytes);

} // namespace quorel
