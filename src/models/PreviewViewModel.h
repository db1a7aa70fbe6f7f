#pragma once

#include "models/PreviewMode.h"
#include "models/ResizerItem.h"

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>

namespace quorel {

// The state behind one open before/after comparison: the style, the divider, zoom and pan, the
// two decoded images with their loading and error state, and the rules that turn a drag on the
// split view into a divider move or a pan. GUI thread only; decoding runs on worker threads.
class PreviewViewModel : public QObject {
    Q_OBJECT

public:
    enum class DragInteractionMode { none, split, pan };

    static constexpr double kMinimumZoom = 0.5;
    static constexpr double kMaximumZoom = 4.0;
    static constexpr double kZoomStep = 0.25;
    // Horizontal distance from the divider, in points, within which a drag moves the divider.
    static constexpr double kDividerGrabDistance = 24.0;

    // An upright copy of an image for display, and the full upright size it was made from.
    struct DisplayImage {
        QImage image; // null when the file cannot be decoded
        QSize fullSizePx;
    };
    using DisplayDecode = std::function<DisplayImage(const QString &path)>;
    using RegionDecode = std::function<QImage(const QString &path, const QRectF &normalizedRegion, const QSize &maxPx)>;
    // How comparisons decode: whole copies, regions at full detail, and a hint after each decode
    // that its buffers may go back to the system.
    struct Decoders {
        DisplayDecode display;
        RegionDecode region;
        std::function<void()> releaseMemory;
    };
    // The decoders of every model made without its own; installed where the application is put
    // together. Call before any model exists.
    static void setDefaultDecoders(Decoders decoders);

    explicit PreviewViewModel(QObject *parent = nullptr);
    PreviewViewModel(DisplayDecode displayDecode, RegionDecode regionDecode, QObject *parent = nullptr);
    ~PreviewViewModel() override;

    PreviewMode previewMode() const { return m_previewMode; }
    double splitRatio() const { return m_splitRatio; }
    double zoomScale() const { return m_zoomScale; }
    QPointF panOffset() const { return m_panOffset; }
    QImage beforeImage() const { return m_beforeImage; }
    QImage afterImage() const { return m_afterImage; }
    bool isLoading() const { return m_isLoading; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    DragInteractionMode dragMode() const { return m_dragMode; }
    QPointF dragStartPan() const { return m_dragStartPan; }

    void setPreviewMode(PreviewMode value);
    void setSplitRatio(double value);
    // Also resets the pan when the new scale is 1 or less.
    void setZoomScale(double value);
    void setPanOffset(QPointF value);
    void setBeforeImage(const QImage &value);
    void setAfterImage(const QImage &value);
    void setIsLoading(bool value);
    void setErrorMessage(const std::optional<QString> &value);

    // Starts decoding the item's source and current output; returns at once. The results arrive
    // together on the GUI thread; a later call or clearImages() makes an earlier load's results void.
    void loadImages(const ResizerItemPtr &item);
    // Drops both images and any sharp region; a decode still running is ignored when it finishes.
    void clearImages();

    void resetZoomAndPan();
    void zoomOut();
    void zoomIn();
    void actualSize();
    // Continuous zoom (wheel, pinch) that keeps the picture point under `anchor` (canvas points) in place.
    void zoomAround(double newScale, QPointF anchor, QSizeF canvasSize);

    // The drag rules of the split view; locations are in canvas points.
    void dragChanged(QPointF startLocation, QPointF location, QPointF translation, QSizeF canvasSize);
    void dragEnded();
    // What a drag starting at `location` would do (for the pointer's shape).
    DragInteractionMode dragModeAt(QPointF location, QSizeF canvasSize) const;

    static QPointF maximumPan(double zoomScale, QSizeF canvasSize);
    // Where an image of `imageSize` pixels is drawn in the canvas: fitted and centred, scaled by
    // the zoom about the canvas centre, shifted by the pan.
    static QRectF imageRect(QSizeF imageSize, QSizeF canvasSize, double zoomScale, QPointF panOffset);

    // Full-resolution pixel sizes of the decoded files (empty until loaded).
    QSize beforeFullSize() const { return m_beforeFullSize; }
    QSize afterFullSize() const { return m_afterFullSize; }

    // Asks for the part `normalizedRegion` of both full-resolution files at up to `maxPx` pixels,
    // decoded off the GUI thread and cached by region. Only the latest request is kept waiting.
    void requestSharpRegion(const QRectF &normalizedRegion, const QSize &maxPx);
    // Forgets the wish for sharp detail (zoomed out again); cached regions stay for a return.
    void clearSharpRegion();
    // The sharp pair now shown and the region it covers (normalised image coordinates).
    QRectF sharpRegion() const { return m_sharpRegion; }
    QImage sharpBefore() const { return m_sharpBefore; }
    QImage sharpAfter() const { return m_sharpAfter; }

    // Blocks until every preview decode in flight has finished (shutdown, tests); their results
    // still arrive through the event loop.
    static void waitForDecodes();

    static QString noOutputMessage();
    static QString undecodableMessage();

Q_SIGNALS:
    void previewModeChanged();
    void splitRatioChanged();
    void zoomScaleChanged();
    void panOffsetChanged();
    void beforeImageChanged();
    void afterImageChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void sharpRegionChanged();
    void changed();

private:
    struct RegionKey {
        QRectF region;
        QSize maxPx;
        bool operator==(const RegionKey &other) const { return region == other.region && maxPx == other.maxPx; }
    };
    struct RegionPair {
        QImage before;
        QImage after;
    };
    friend size_t qHash(const RegionKey &key, size_t seed);

    void startRegionDecode(const RegionKey &key);
    void showSharp(const RegionKey &key, const RegionPair &pair);

    DisplayDecode m_displayDecode;
    RegionDecode m_regionDecode;

    PreviewMode m_previewMode = PreviewMode::splitCurtain;
    double m_splitRatio = 0.5;
    double m_zoomScale = 1.0;
    QPointF m_panOffset;
    QImage m_beforeImage;
    QImage m_afterImage;
    bool m_isLoading = true;
    std::optional<QString> m_errorMessage;
    DragInteractionMode m_dragMode = DragInteractionMode::none;
    QPointF m_dragStartPan;

    // Bumped by every load and clear, so that results of an older one are dropped.
    quint64 m_loadGeneration = 0;
    QString m_beforePath;
    QString m_afterPath;
    QSize m_beforeFullSize;
    QSize m_afterFullSize;

    std::optional<RegionKey> m_wantedRegion;
    std::optional<RegionKey> m_regionInFlight;
    QCache<RegionKey, RegionPair> m_regionCache;
    QRectF m_sharpRegion;
    QImage m_sharpBefore;
    QImage m_sharpAfter;
};

} // namespace quorel
