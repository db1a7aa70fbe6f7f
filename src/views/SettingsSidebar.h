#pragma once

#include "gpu/GpuDetection.h"

#include <QScrollArea>

#include <functional>

class QComboBox;
class QLabel;

namespace quorel {

class ElidingLabel;

class ModelInstallFlow;
class ModelLibrary;
class ModelMenuCard;
class OutputSettingsSection;
class ResizeSettingsSection;
class ResizerOptions;
class ResizerQueue;
class SegmentedControl;
class ToggleSwitch;

// The scrolling settings column: the processing notice, then (locked while a batch runs) the
// engine mode, the AI model and engine, the resize and the output sections, then the acceleration
// status.
// Which sections show follows the mode. Every edit is one write to the options; the side bar
// re-renders from the options and the queue and keeps nothing else.
class SettingsSidebar : public QScrollArea {
    Q_OBJECT

public:
    // Lists the Vulkan devices off the GUI thread and calls back with them later on the GUI thread.
    using GpuQuery = std::function<void(std::function<void(const gpu::VulkanDeviceList &)>)>;

    static constexpr qreal kLockedOpacity = 0.65;
    // A section that a mode change brings in fades in over this time.
    static constexpr int kSectionAnimationMs = 200;

    SettingsSidebar(ResizerOptions &options, ResizerQueue &queue, QWidget *parent = nullptr);

    // Without a query the acceleration line keeps its initial text (or the processor's, when our
    // own engine is chosen).
    void setGpuQuery(GpuQuery query) { m_gpuQuery = std::move(query); }
    // Which models are installed, and where new ones go. Without a library every model is shown
    // as installed and nothing can be installed.
    void setModelLibrary(ModelLibrary *library);
    ModelInstallFlow *installFlow() const { return m_installFlow; }

    void refresh();

    QWidget *processingNotice() const { return m_notice; }
    QWidget *lockedGroup() const { return m_lockedGroup; }
    QWidget *lockedGroupVeil() const { return m_lockedVeil; }
    QWidget *modeSection() const { return m_modeSection; }
    QWidget *aiModelSection() const { return m_aiModelSection; }
    ResizeSettingsSection *precisionResizeSection() const { return m_resizeSection; }
    OutputSettingsSection *outputConfigSection() const { return m_outputSection; }
    QWidget *hardwareStatusSection() const { return m_hardwareSection; }

    SegmentedControl *modeControl() const { return m_modeControl; }
    QLabel *modeSubtitle() const { return m_modeSubtitle; }
    ModelMenuCard *modelCard() const { return m_modelCard; }
    SegmentedControl *scaleControl() const { return m_scaleControl; }
    ToggleSwitch *doubleUpscaleSwitch() const { return m_doubleUpscale; }
    QLabel *doubleScaleBadge() const { return m_badge; }
    ToggleSwitch *ttaSwitch() const { return m_tta; }
    QComboBox *aiEnginePicker() const { return m_aiEngine; }
    // Which engine will run and on what: the GPU label, or the processor's cores and vector unit.
    ElidingLabel *gpuLabel() const { return m_gpuLabel; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildModeSection(QWidget *parent);
    QWidget *buildAiModelSection(QWidget *parent);
    QWidget *buildHardwareSection(QWidget *parent);
    void refreshLock();
    void refreshModels();
    void queryGPUIfNeeded();

    ResizerOptions &m_options;
    ResizerQueue &m_queue;
    GpuQuery m_gpuQuery;
    ModelLibrary *m_modelLibrary = nullptr;
    ModelInstallFlow *m_installFlow = nullptr;
    bool m_gpuQueryRunning = false;

    QWidget *m_notice = nullptr;
    QWidget *m_lockedGroup = nullptr;
    // Over the locked group while a batch runs, dimming it to kLockedOpacity.
    QWidget *m_lockedVeil = nullptr;
    QWidget *m_modeSection = nullptr;
    QWidget *m_aiModelSection = nullptr;
    QWidget *m_aiModelDivider = nullptr;
    ResizeSettingsSection *m_resizeSection = nullptr;
    QWidget *m_resizeDivider = nullptr;
    OutputSettingsSection *m_outputSection = nullptr;
    QWidget *m_hardwareSection = nullptr;

    SegmentedControl *m_modeControl = nullptr;
    QLabel *m_modeSubtitle = nullptr;
    ModelMenuCard *m_modelCard = nullptr;
    SegmentedControl *m_scaleControl = nullptr;
    ToggleSwitch *m_doubleUpscale = nullptr;
    QLabel *m_badge = nullptr;
    ToggleSwitch *m_tta = nullptr;
    QComboBox *m_aiEngine = nullptr;
    ElidingLabel *m_gpuLabel = nullptr;
};

} // namespace quorel
