/*
 * Builds the controls for exact resizing and keeps them in step with one shared ResizerOptions.
 * The constructor creates the mode picker, three alternative groups of controls (fit box, target
 * width, percentage) and the filter picker, and connects each to a setter on the options. Nothing
 * here copies a value from one widget to another: an edit goes into the options, and refresh()
 * later reads all widgets back from them. The section does not listen for option changes itself,
 * so its owner has to call refresh() after each one. Handlers hang on signals that programmatic
 * updates don't raise, or refresh() blocks them, which keeps that round trip from looping.
 */
#include "views/ResizeSettingsSection.h"

#include "engine/OptionEnums.h"
#include "models/ResizerOptions.h"
#include "views/IntegerField.h"
#include "views/QueuePalette.h"
#include "views/SidebarStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace quorel {

using SidebarStyle::picker;
using SidebarStyle::setTextIfChanged;
using SidebarStyle::Tint;

namespace {

// Makes a compact preset button owned by `parent`: 20 pixels high and 20 pixels wider than its
// title.
QPushButton *miniButton(const QString &title, QWidget *parent)
{
    auto *button = new QPushButton(title, parent);
    // The font has to be set before the width is measured, because the metrics below are taken
    // from the button's own font.
    button->setFont(QueuePalette::systemFont(10));
    // As narrow as its title: the style's minimum push-button width would make a row of presets
    // wider than the column.
    button->setFixedSize(QFontMetrics(button->font()).horizontalAdvance(title) + 20, 20);
    return button;
}

// Makes a bare container with a margin-free vertical layout, so a group of controls can be shown
// or hidden as one widget. The widget belongs to `parent` and the layout to the widget; `*layout`
// is overwritten with a pointer for adding rows.
QWidget *column(QWidget *parent, int spacing, QVBoxLayout **layout)
{
    auto *widget = new QWidget(parent);
    *layout = new QVBoxLayout(widget);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return widget;
}

} // namespace

// Builds all three dimension groups up front, whatever the current mode, so changing the mode is
// just a matter of visibility. The handlers reach the options through `this`, so the options
// object must outlive the section.
ResizeSettingsSection::ResizeSettingsSection(ResizerOptions &options, QWidget *parent)
    : QWidget(parent)
    , m_options(options)
{
    setObjectName(QStringLiteral("precisionResizeSection"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto *headerRow = new QHBoxLayout;
    headerRow->addWidget(SidebarStyle::header(QStringLiteral("Resize & Resampling"), this));
    headerRow->addStretch(1);
    headerRow->addWidget(SidebarStyle::symbol(QStringLiteral("aspectratio"), 12, Tint::blue, this));
    layout->addLayout(headerRow);

    m_dimensionMode = picker(QStringLiteral("Dimension Mode"), this, layout);
    // Rows are added in allCases order, which makes a row's index the index into allCases. The
    // handler below and the lookup in refresh() both depend on that, so don't sort the items or
    // insert a separator.
    for (ResizeDimensionMode mode : allCases<ResizeDimensionMode>())
        m_dimensionMode->addItem(title(mode));
    // QComboBox emits `activated` when the user picks a row but not on setCurrentIndex, so
    // refresh() can move the selection without writing to the options.
    connect(m_dimensionMode, &QComboBox::activated, this,
            [this](int index) { m_options.setResizeDimensionMode(allCases<ResizeDimensionMode>()[size_t(index)]); });

    // Fit dimensions: width × height, presets, aspect-ratio box.
    QVBoxLayout *fit = nullptr;
    m_fitControls = column(this, 14, &fit);
    auto *sizeRow = new QHBoxLayout;
    sizeRow->setSpacing(8);
    // Stacks a small caption over a field. pixelField() creates its field as a child of the
    // section, so the field is moved here into the column that is to hold it.
    auto fieldColumn = [&](const QString &caption, IntegerField *field) {
        QVBoxLayout *stack = nullptr;
        QWidget *widget = column(m_fitControls, 4, &stack);
        stack->addWidget(SidebarStyle::text(caption, 10, QFont::Normal, Tint::secondary, widget));
        field->setParent(widget);
        stack->addWidget(field);
        return widget;
    };
    m_widthField = pixelField(
            QStringLiteral("W"), [](const ResizerOptions &o) { return o.targetWidth(); },
            [](ResizerOptions &o, qint64 v) { o.setTargetWidth(v); });
    m_heightField = pixelField(
            QStringLiteral("H"), [](const ResizerOptions &o) { return o.targetHeight(); },
            [](ResizerOptions &o, qint64 v) { o.setTargetHeight(v); });
    sizeRow->addWidget(fieldColumn(QStringLiteral("Width"), m_widthField), 1);
    QLabel *times = SidebarStyle::text(QStringLiteral("\u00d7"), 14, QFont::Bold, Tint::primary, m_fitControls);
    // The top inset makes up for the captions above the two fields, so the sign sits level with
    // the fields rather than with the middle of caption and field together.
    times->setContentsMargins(0, 14, 0, 0);
    sizeRow->addWidget(times);
    sizeRow->addWidget(fieldColumn(QStringLiteral("Height"), m_heightField), 1);
    fit->addLayout(sizeRow);

    auto *presetRow = new QHBoxLayout;
    presetRow->setSpacing(6);
    struct SizePreset {
        const char *title;
        qint64 width;
        qint64 height;
    };
    // Paired by position with m_sizePresets, whose size drives the loop below: this table needs at
    // least as many entries as that array, or the loop reads past its end.
    static constexpr SizePreset kSizePresets[] = {
            {"1080p", 1920, 1080}, {"2K 1440p", 2560, 1440}, {"4K UHD", 3840, 2160}};
    for (size_t i = 0; i < m_sizePresets.size(); ++i) {
        // A copy, captured by value below, because the click comes long after this loop variable
        // is gone.
        const SizePreset preset = kSizePresets[i];
        m_sizePresets[i] = miniButton(QString::fromLatin1(preset.title), m_fitControls);
        presetRow->addWidget(m_sizePresets[i]);
        // The preset goes straight to the options and not into the fields: "2K 1440p" stores 2560
        // and 1440, and the W and H fields show them at the next refresh().
        connect(m_sizePresets[i], &QPushButton::clicked, this, [this, preset] {
            m_options.setTargetWidth(preset.width);
            m_options.setTargetHeight(preset.height);
        });
    }
    presetRow->addStretch(1);
    fit->addLayout(presetRow);

    QVBoxLayout *aspect = nullptr;
    QWidget *aspectStack = column(m_fitControls, 1, &aspect);
    m_aspectRatio = new QCheckBox(QStringLiteral("Maintain Aspect Ratio"), aspectStack);
    m_aspectRatio->setFont(QueuePalette::systemFont(11, QFont::Medium));
    // Connected to `clicked` and not `toggled`: setChecked() in refresh() raises `toggled` as
    // well, which would turn a model update into an edit.
    connect(m_aspectRatio, &QCheckBox::clicked, this, [this](bool on) { m_options.setMaintainAspectRatio(on); });
    aspect->addWidget(m_aspectRatio);
    // Created empty; refresh() chooses the wording from the aspect-ratio setting.
    m_aspectCaption = SidebarStyle::text(QString(), 10, QFont::Normal, Tint::secondary, aspectStack);
    // Lines the caption up with the check box's text.
    m_aspectCaption->setContentsMargins(22, 0, 0, 0);
    aspect->addWidget(m_aspectCaption);
    fit->addWidget(aspectStack);
    layout->addWidget(m_fitControls);

    // Target width: one field.
    QVBoxLayout *target = nullptr;
    m_targetWidthControls = column(this, 4, &target);
    target->addWidget(SidebarStyle::text(QStringLiteral("Target Width (Pixels)"), 10, QFont::Normal, Tint::secondary,
                                         m_targetWidthControls));
    // Reads and writes the same targetWidth as the W field of the fit group, so a width typed in
    // one mode carries over to the other.
    m_targetWidthField = pixelField(
            QStringLiteral("Width"), [](const ResizerOptions &o) { return o.targetWidth(); },
            [](ResizerOptions &o, qint64 v) { o.setTargetWidth(v); });
    m_targetWidthField->setParent(m_targetWidthControls);
    target->addWidget(m_targetWidthField);
    layout->addWidget(m_targetWidthControls);

    // Percentage: value label, slider in 25-point steps, presets.
    QVBoxLayout *percentage = nullptr;
    m_percentageControls = column(this, 6, &percentage);
    auto *valueRow = new QHBoxLayout;
    valueRow->addWidget(SidebarStyle::text(QStringLiteral("Scale Factor"), 10, QFont::Normal, Tint::secondary,
                                           m_percentageControls));
    valueRow->addStretch(1);
    m_percentageLabel = SidebarStyle::text(QString(), 11, QFont::Bold, Tint::primary, m_percentageControls);
    valueRow->addWidget(m_percentageLabel);
    percentage->addLayout(valueRow);
    m_percentageSlider = new QSlider(Qt::Horizontal, m_percentageControls);
    m_percentageSlider->setAccessibleName(QStringLiteral("Scale Factor"));
    // The slider counts in steps and not in percent, so it can't stop between two multiples of
    // kPercentageStep. With 25-point steps, position 4 is 100% and position 6 is 150%. The
    // divisions are on integers, so both limits should be multiples of the step, or the ends of
    // the range get cut.
    m_percentageSlider->setRange(kPercentageMinimum / kPercentageStep, kPercentageMaximum / kPercentageStep);
    // Four steps of 25 points: Page Up or Page Down moves the scale by 100 points.
    m_percentageSlider->setPageStep(4);
    // `valueChanged` covers dragging, the keyboard and clicks in the groove alike, but it also
    // fires on setValue(), unlike the signals used for the other controls. That is why refresh()
    // needs its blocker.
    connect(m_percentageSlider, &QSlider::valueChanged, this, [this](int steps) {
        // Programmatic moves are made under a signal blocker, so this is the user's choice.
        m_options.setPercentageScale(qint64(steps) * kPercentageStep);
    });
    percentage->addWidget(m_percentageSlider);
    auto *percentRow = new QHBoxLayout;
    percentRow->setSpacing(6);
    // Matched by position with m_percentagePresets, and so needs at least as many entries as that
    // array.
    static constexpr int kPercentPresets[] = {50, 100, 200, 400};
    for (size_t i = 0; i < m_percentagePresets.size(); ++i) {
        const int value = kPercentPresets[i];
        // In "%1%" only the "%1" is a placeholder; the last percent sign stays as text, so 50
        // gives "50%".
        m_percentagePresets[i] = miniButton(QStringLiteral("%1%").arg(value), m_percentageControls);
        percentRow->addWidget(m_percentagePresets[i]);
        connect(m_percentagePresets[i], &QPushButton::clicked, this,
                [this, value] { m_options.setPercentageScale(value); });
    }
    percentRow->addStretch(1);
    percentage->addLayout(percentRow);
    layout->addWidget(m_percentageControls);

    m_filter = picker(QStringLiteral("Resample Algorithm"), this, layout);
    // The same index rule as for the dimension mode: row i stands for allCases<ResizeFilter>()[i].
    for (ResizeFilter filter : allCases<ResizeFilter>())
        m_filter->addItem(QString::fromUtf8(filterRow(filter).displayName));
    connect(m_filter, &QComboBox::activated, this,
            [this](int index) { m_options.setResampleFilter(allCases<ResizeFilter>()[size_t(index)]); });

    // Fills in the values and hides the groups that don't belong to the current mode; until this
    // call the captions made with an empty string are blank.
    refresh();
}

// Creates a number field bound to one option through a getter and a setter. Both are plain
// function pointers, so the lambdas passed in can't capture anything; the options object reaches
// them as an argument. The field starts as a child of the section and the caller moves it into its
// group.
IntegerField *ResizeSettingsSection::pixelField(const QString &placeholder, qint64 (*read)(const ResizerOptions &),
                                                void (*write)(ResizerOptions &, qint64))
{
    auto *field = new IntegerField([this, read] { return read(m_options); },
                                   [this, write](qint64 value) { write(m_options, value); }, this);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(placeholder);
    field->setFont(QueuePalette::systemFont(12));
    // Sanitizing is tied to `submitted` and kept out of the write callback above, so storing a
    // value and tidying the numeric options stay separate steps.
    connect(field, &IntegerField::submitted, this, [this] { m_options.sanitizeNumericInputs(); });
    return field;
}

// Copies the options into the widgets. It can be called at any time and as often as needed, since
// none of these updates leads back to a setter on the options through this section's handlers.
void ResizeSettingsSection::refresh()
{
    const JobSettings &v = m_options.values();
    // Finds the row for an enum value. A value that isn't in the list gives -1, which QComboBox
    // takes as no selection.
    const auto indexOf = [](const auto &cases, auto value) {
        for (size_t i = 0; i < cases.size(); ++i) {
            if (cases[i] == value)
                return int(i);
        }
        return -1;
    };
    m_dimensionMode->setCurrentIndex(indexOf(allCases<ResizeDimensionMode>(), v.resizeDimensionMode));
    m_filter->setCurrentIndex(indexOf(allCases<ResizeFilter>(), v.resampleFilter));

    // The three tests exclude one another, so at most one group shows.
    m_fitControls->setVisible(v.resizeDimensionMode == ResizeDimensionMode::fitDimensions);
    m_targetWidthControls->setVisible(v.resizeDimensionMode == ResizeDimensionMode::targetWidth);
    m_percentageControls->setVisible(v.resizeDimensionMode == ResizeDimensionMode::percentage);

    // The fields of hidden groups are refreshed too, so they are already up to date when a mode
    // change reveals them.
    m_widthField->refresh();
    m_heightField->refresh();
    m_targetWidthField->refresh();
    m_aspectRatio->setChecked(v.maintainAspectRatio);
    setTextIfChanged(m_aspectCaption, v.maintainAspectRatio
                                              ? QStringLiteral("Fits inside W \u00d7 H keeping proportions")
                                              : QStringLiteral("Stretches to exact W \u00d7 H"));

    // The label takes the exact stored percentage, while the slider below can only show the
    // nearest step.
    setTextIfChanged(m_percentageLabel, QStringLiteral("%1%").arg(v.percentageScale));
    // Without the blocker a rounded position would be stored as if the user had chosen it: 130% is
    // 5.2 steps, the slider goes to 5, and its handler would set the scale to 125%. The block
    // lasts to the end of the function, so it covers setValue() below.
    const QSignalBlocker blocker(m_percentageSlider);
    m_percentageSlider->setValue(int(std::lround(double(v.percentageScale) / kPercentageStep)));
}

} // namespace quorel
