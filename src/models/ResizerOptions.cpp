/*
 * Holds the job options and the window's state and announces each write. A value is stored before
 * its own signal and then `changed()` go out, so handlers read the new state. Engine choice, model
 * lookup and clamping are left to free functions on the plain settings; they share their names
 * with the members here, hence the `quorel::` in front. The accepted extensions and MIME types are
 * derived from the codec's format table.
 */
#include "models/ResizerOptions.h"

#include "codec/ImageFormat.h"
#include "engine/AIEngineChoice.h"
#include "gpu/ProcessorInfo.h"

#include <QMimeDatabase>

#include <algorithm>

namespace quorel {

ResizerOptions::ResizerOptions(QObject *parent)
    : QObject(parent)
{
}

void ResizerOptions::setValues(const JobSettings &values)
{
    // All options are stored before the first signal, so no handler sees a mix of old and new. The
    // loop relies on the keys running from 0 up to `count` without gaps.
    m_values = values;
    for (int key = 0; key < int(OptionKey::count); ++key) {
        Q_EMIT optionChanged(OptionKey(key));
        Q_EMIT changed();
    }
}

void ResizerOptions::setDetectedGPU(const QString &value)
{
    m_window.detectedGPU = value;
    Q_EMIT detectedGPUChanged();
    Q_EMIT changed();
}

void ResizerOptions::setDetectedDevices(const gpu::VulkanDeviceList &devices)
{
    // Stored first, because the call below emits the signals and a handler may ask for
    // engineToRun() at once.
    m_window.detectedDevices = devices;
    setDetectedGPU(gpu::GpuDetection::label(devices));
}

AIEngine ResizerOptions::engineToRun() const
{
    return quorel::engineToRun(m_values, m_window.detectedDevices);
}

QString ResizerOptions::accelerationText() const
{
    if (engineToRun() == AIEngine::processor)
        return gpu::ProcessorInfo::thisProcess().label();
    return m_window.detectedGPU;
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
    // Clamped in a copy and written back through the setters, so that listeners hear of each
    // number.
    JobSettings clamped = m_values;
    quorel::sanitizeNumericInputs(clamped);
    setTargetWidth(clamped.targetWidth);
    setTargetHeight(clamped.targetHeight);
    setPercentageScale(clamped.percentageScale);
}

const QSet<QString> &ResizerOptions::supportedExtensions()
{
    static const QSet<QString> extensions = [] {
        QSet<QString> all;
        for (const quorel::codec::ImageFormat &format : quorel::codec::imageFormats()) {
            for (const char *extension : format.extensions) {
                if (extension)
                    all.insert(QString::fromLatin1(extension));
            }
        }
        return all;
    }();
    return extensions;
}

QStringList ResizerOptions::supportedContentTypes()
{
    QStringList types;
    for (const quorel::codec::ImageFormat &format : quorel::codec::imageFormats()) {
        if (format.contentType)
            types.append(QString::fromLatin1(format.contentType));
    }
    types.append(QStringLiteral("image/*"));
    // Types the system's MIME database names go last, and only when it knows them.
    const QMimeDatabase database;
    for (const quorel::codec::ImageFormat &format : quorel::codec::imageFormats()) {
        if (format.contentType)
            continue;
        // Only the extension of this made-up name is looked at; no such file has to exist.
        const QMimeType type = database.mimeTypeForFile(QStringLiteral("x.") + QLatin1String(format.extensions[0]),
                                                        QMimeDatabase::MatchExtension);
        // The default type is the database's answer for an extension it does not know.
        if (type.isValid() && !type.isDefault())
            types.append(type.name());
    }
    return types;
}

} // namespace quorel
