/*
 * Declares the resize part of the settings column, with accessors that expose the inner controls
 * to other code. The options object is the one place where values live: the controls write to it,
 * and the owner calls refresh() to bring the controls back in line with it.
 */
#pragma once

#include <QWidget>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

namespace quorel {

class IntegerField;
class ResizerOptions;

// "RESIZE & RESAMPLING": how the target size is given, its numbers, the aspect-ratio rule and
// the resampling filter. Holds no state; every edit is one write to the options.
class ResizeSettingsSection : public QWidget {
    Q_OBJECT

public:
    // `options` is stored as a reference and must outlive the section.
    explicit ResizeSettingsSection(ResizerOptions &options, QWidget *parent = nullptr);

    // Reloads the controls from the options. Nothing in this class calls it after construction, so
    // it is up to the owner to call it on each change.
    void refresh();

    QComboBox *dimensionModeBox() const { return m_dimensionMode; }
    QComboBox *filterBox() const { return m_filter; }
    QWidget *fitControls() const { return m_fitControls; }
    QWidget *targetWidthControls() const { return m_targetWidthControls; }
    QWidget *percentageControls() const { return m_percentageControls; }
    IntegerField *widthField() const { return m_widthField; }
    IntegerField *heightField() const { return m_heightField; }
    IntegerField *targetWidthField() const { return m_targetWidthField; }
    // "1080p", "2K 1440p", "4K UHD".
    const std::array<QPushButton *, 3> &sizePresets() const { return m_sizePresets; }
    QCheckBox *aspectRatioBox() const { return m_aspectRatio; }
    QLabel *aspectRatioCaption() const { return m_aspectCaption; }
    QSlider *percentageSlider() const { return m_percentageSlider; }
    QLabel *percentageLabel() const { return m_percentageLabel; }
    // "50%", "100%", "200%", "400%".
    const std::array<QPushButton *, 4> &percentagePresets() const { return m_percentagePresets; }

    // The slider moves over 25 ... 400 in steps of 25.
    static constexpr int kPercentageStep = 25;
    // Both limits have to be multiples of kPercentageStep, because the slider's range is found by
    // integer division: 25 / 25 = 1 and 400 / 25 = 16.
    static constexpr int kPercentageMinimum = 25;
    static constexpr int kPercentageMaximum = 400;

private:
    // `read` and `write` are called later, whenever the field needs them, and get m_options each
    // time.
    IntegerField *pixelField(const QString &placeholder, qint64 (*read)(const ResizerOptions &),
                             void (*write)(ResizerOptions &, qint64));

    ResizerOptions &m_options;
    QComboBox *m_dimensionMode = nullptr;
    QComboBox *m_filter = nullptr;
    // refresh() shows this group or one of the next two, according to the dimension mode.
    QWidget *m_fitControls = nullptr;
    QWidget *m_targetWidthControls = nullptr;
    QWidget *m_percentageControls = nullptr;
    IntegerField *m_widthField = nullptr;
    IntegerField *m_heightField = nullptr;
    IntegerField *m_targetWidthField = nullptr;
    // The length has to match the preset table in the constructor, which is indexed up to this
    // size.
    std::array<QPushButton *, 3> m_sizePresets{};
    QCheckBox *m_aspectRatio = nullptr;
    QLabel *m_aspectCaption = nullptr;
    QSlider *m_percentageSlider = nullptr;
    QLabel *m_percentageLabel = nullptr;
    std::array<QPushButton *, 4> m_percentagePresets{};
};

} // namespace quorel
