#include "models/ResizerOptions.h"

#include <QMimeDatabase>

#include <algorithm>

namespace quorel {

ResizerOptions::ResizerOptions(QObject *parent)
    : QObject(parent)
{
}

void ResizerOptions::setMode(ProcessingMode value)
{
    m_values.mode = value;
    Q_EMIT modeChanged();
    Q_EMIT changed();
}

void ResizerOptions::setSelectedModelId(const QString &value)
{
    m_values.selectedModelId = value;
    Q_EMIT selectedModelIdChanged();
    Q_EMIT changed();
}

void ResizerOptions::setScaleFactor(qint64 value)
{
    m_values.scaleFactor = value;
    Q_EMIT scaleFactorChanged();
    Q_EMIT changed();
}

void ResizerOptions::setDoubleUpscale(bool value)
{
    m_values.doubleUpscale = value;
    Q_EMIT doubleUpscaleChanged();
    Q_EMIT changed();
}

void ResizerOptions::setEnableTTA(bool value)
{
    m_values.enableTTA = value;
    Q_EMIT enableTTAChanged();
    Q_EMIT changed();
}

void ResizerOptions::setResizeDimensionMode(ResizeDimensionMode value)
{
    m_values.resizeDimensionMode = value;
    Q_EMIT resizeDimensionModeChanged();
    Q_EMIT changed();
}

void ResizerOptions::setTargetWidth(qint64 value)
{
    m_values.targetWidth = value;
    Q_EMIT targetWidthChanged();
    Q_EMIT changed();
}

void ResizerOptions::setTargetHeight(qint64 value)
{
    m_values.targetHeight = value;
    Q_EMIT targetHeightChanged();
    Q_EMIT changed();
}

void ResizerOptions::setPercentageScale(qint64 value)
{
    m_values.percentageScale = value;
    Q_EMIT percentageScaleChanged();
    Q_EMIT changed();
}

void ResizerOptions::setResampleFilter(ResizeFilter value)
{
    m_values.resampleFilter = value;
    Q_EMIT resampleFilterChanged();
    Q_EMIT changed();
}

void ResizerOptions::setMaintainAspectRatio(bool value)
{
    m_values.maintainAspectRatio = value;
    Q_EMIT maintainAspectRatioChanged();
    Q_EMIT changed();
}

void ResizerOptions::setOutputFormat(OutputFormat value)
{
    m_values.outputFormat = value;
    Q_EMIT outputFormatChanged();
    Q_EMIT changed();
}

void ResizerOptions::setCompressionQuality(double value)
{
    m_values.compressionQuality = value;
    Q_EMIT compressionQualityChanged();
    Q_EMIT changed();
}

void ResizerOptions::setOutputDestination(OutputDestination value)
{
    m_values.outputDestination = value;
    Q_EMIT outputDestinationChanged();
    Q_EMIT changed();
}

void ResizerOptions::setCustomFolderPath(const QString &value)
{
    m_values.customFolderPath = value;
    Q_EMIT customFolderPathChanged();
    Q_EMIT changed();
}

void ResizerOptions::setOverwriteExisting(bool value)
{
    m_values.overwriteExisting = value;
    Q_EMIT overwriteExistingChanged();
    Q_EMIT changed();
}

void ResizerOptions::setFileSuffix(const QString &value)
{
    m_values.fileSuffix = value;
    Q_EMIT fileSuffixChanged();
    Q_EMIT changed();
}

void ResizerOptions::setGpuId(const QString &value)
{
    m_values.gpuId = value;
    Q_EMIT gpuIdChanged();
    Q_EMIT changed();
}

void ResizerOptions::setThreadConfig(const QString &value)
{
    m_values.threadConfig = value;
    Q_EMIT threadConfigChanged();
    Q_EMIT changed();
}

void ResizerOptions::setDetectedGPU(const QString &value)
{
    m_window.detectedGPU = value;
    Q_EMIT detectedGPUChanged();
    Q_EMIT changed();
}

void ResizerOptions::setShowSidebar(bool value)
{
    m_window.showSidebar = value;
    Q_EMIT showSidebarChanged();
    Q_EMIT changed();
}

void ResizerOptions::setSidebarWidth(double value)
{
    m_window.sidebarWidth = value;
    Q_EMIT sidebarWidthChanged();
    Q_EMIT changed();
}

UpscaleModel ResizerOptions::selectedModel() const
{
    return quorel::selectedModel(m_values);
}

QString ResizerOptions::doubleScaleBadge() const
{
    return QString::number(m_values.scaleFactor * m_values.scaleFactor) + QLatin1Char('x');
}

void ResizerOptions::sanitizeNumericInputs()
{
    JobSettings clamped = m_values;
    quorel::sanitizeNumericInputs(clamped);
    setTargetWidth(clamped.targetWidth);
    setTargetHeight(clamped.targetHeight);
    setPercentageScale(clamped.percentageScale);
}

const QSet<QString> &ResizerOptions::supportedExtensions()
{
    static const QSet<QString> extensions{
        QStringLiteral("png"),  QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("webp"),
        QStringLiteral("tif"),  QStringLiteral("tiff"), QStringLiteral("heic"), QStringLiteral("heif"),
        QStringLiteral("bmp"),  QStringLiteral("gif"),
    };
    return extensions;
}

QStringList ResizerOptions::supportedContentTypes()
{
    QStringList types{
        QStringLiteral("image/png"),  QStringLiteral("image/jpeg"), QStringLiteral("image/tiff"),
        QStringLiteral("image/bmp"),  QStringLiteral("image/gif"),  QStringLiteral("image/heic"),
        QStringLiteral("image/heif"), QStringLiteral("image/*"),
    };
    // WebP goes last, and only when the system's MIME database knows it.
    const QMimeType webp = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.webp"), QMimeDatabase::MatchExtension);
    if (webp.isValid() && !webp.isDefault())
        types.append(webp.name());
    return types;
}

} // namespace quorel
