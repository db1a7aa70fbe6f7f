/*
 * Lays out the scrollable settings column and ties its controls to ResizerOptions in both
 * directions. A user's choice calls a setter on the options; their `changed` signal then runs
 * refresh(), which rewrites the controls and shows the sections the mode calls for. Two narrower
 * updates run beside it: refreshLock() follows the queue's processing state, and refreshModels()
 * follows the optional model library. The constructor builds all sections first and runs the three
 * updates last, since they touch widgets from several sections. The GPU query waits until the
 * sidebar is first shown and delivers its result into the options.
 */
#include "views/SettingsSidebar.h"
#include "views/ElidingLabel.h"

#include "engine/OptionEnums.h"
#include "models/ModelLibrary.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/ActivitySpinner.h"
#include "views/ModelInstallFlow.h"
#include "views/ModelMenuCard.h"
#include "views/OutputSettingsSection.h"
#include "views/QueuePalette.h"
#include "views/ResizeSettingsSection.h"
#include "views/SegmentedControl.h"
#include "views/SidebarStyle.h"
#include "views/TintedPanel.h"
#include "views/ToggleSwitch.h"
#include "views/WheelGuard.h"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quorel {

using SidebarStyle::setTextIfChanged;
using SidebarStyle::Tint;
using namespace QueuePalette;

namespace {

// The text a default-constructed WindowState holds as its GPU name, built once and kept.
// queryGPUIfNeeded() compares against it to tell whether a GPU name has been filled in yet, so it
// is taken from WindowState rather than repeated here.
const QString &detectingGPUText()
{
    static const QString text = WindowState{}.detectedGPU;
    return text;
}

// Gives `widget` a vertical layout without margins; the widget owns the layout. Callers that want
// an inset set the margins afterwards, as the constructor does for the content column.
QVBoxLayout *stack(QWidget *widget, int spacing)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A switch row: the title (and anything beside it) over a caption, the switch at the trailing edge.
ToggleSwitch *switchRow(QWidget *parent, QVBoxLayout *into, QWidget *titleLine, const QString &caption)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *labels = new QWidget(parent);
    QVBoxLayout *text = stack(labels, 2);
    // Adding the title to this layout also makes it a child of `labels`, so callers can create it
    // under another parent first.
    text->addWidget(titleLine);
    QLabel *captionLabel = SidebarStyle::text(caption, 10, QFont::Normal, Tint::secondary, labels);
    captionLabel->setWordWrap(true);
    text->addWidget(captionLabel);
    // The stretch gives the labels all the spare width, which pushes the switch to the trailing
    // edge and lets the caption wrap as late as possible.
    row->addWidget(labels, 1);
    auto *toggle = new ToggleSwitch(parent);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    into->addLayout(row);
    return toggle;
}

// Fades a section in after the mode has made it appear; the layout itself changes at once, which
// reads cleaner than sliding a scroll area's content around.
void fadeIn(QWidget *section)
{
    auto *effect = new QGraphicsOpacityEffect(section);
    // Made transparent before it is installed, so the section isn't painted once at full strength
    // before the fade starts.
    effect->setOpacity(0.0);
    section->setGraphicsEffect(effect);
    // The effect is the animation's parent, and the section owns the effect. Starting another fade
    // on the same section replaces the effect and so deletes the earlier animation with it.
    auto *animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setDuration(SettingsSidebar::kSectionAnimationMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // A queued call can arrive after its effect has been replaced and deleted; the guarded pointer
    // is null by then.
    QPointer<QGraphicsOpacityEffect> guard(effect);
    // Queued: the effect owns the animation that is finishing.
    QObject::connect(
            animation, &QPropertyAnimation::finished, section,
            [section, guard] {
                // Removes the effect only if it is still the one this fade installed, so a late
                // call can't cut short a newer fade. Removing it deletes the effect and ends the
                // offscreen rendering an installed effect causes.
                if (guard && section->graphicsEffect() == guard)
                    section->setGraphicsEffect(nullptr);
            },
            Qt::QueuedConnection);
    animation->start();
}

// Dims the widget it covers as an opacity of `opacity` would, by laying the colour behind that
// widget over it at the complementary alpha: opacity a over a plain background b gives a*c + (1-a)*b
// for every pixel c, and so does b at alpha (1-a) over c. A graphics effect would render the
// whole group through an offscreen pixmap on every repaint, and at a batch's start that costs a
// frame.
class DimmingVeil : public QWidget
{
public:
    // Makes the veil a child of the widget it covers, so it is clipped to that widget and
    // destroyed with it. `opacity` is how strongly the covered widget should still show, from 0 to
    // 1.
    DimmingVeil(qreal opacity, QWidget *covered)
        : QWidget(covered)
        , m_opacity(opacity)
    {
        // Mouse events pass to whatever lies below, so the veil affects the look and not the
        // input.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Keeps Qt from filling the veil's own background first, which would hide the controls
        // instead of tinting them.
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        // The veil isn't in the covered widget's layout, so nothing else would resize it when that
        // widget changes size.
        covered->installEventFilter(this);
        // Hidden explicitly, because a child that was never hidden would appear together with its
        // parent.
        hide();
    }

    // Turns the dimming on or off. Geometry and stacking are set again each time it turns on,
    // since children added to the parent after the veil would otherwise lie on top of it.
    void setDimmed(bool dimmed)
    {
        if (dimmed) {
            setGeometry(parentWidget()->rect());
            raise();
        }
        setVisible(dimmed);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // The filter only observes: it passes on the base result, so the covered widget still
        // handles its own resize.
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *event) override
    {
        // Worked example: with opacity 0.6 the veil's alpha is 0.4, so a channel value of 100 over
        // a background of 200 ends up as 0.6 * 100 + 0.4 * 200 = 140. The colour is looked up at
        // each paint, so a palette change needs a repaint and nothing more.
        QColor veil = backgroundBehind();
        veil.setAlphaF(float(1.0 - m_opacity));
        QPainter(this).fillRect(event->rect(), veil);
    }

private:
    // The colour of the nearest ancestor that fills its own background (a window always does).
    QColor backgroundBehind() const
    {
        // Starts with the covered widget itself and climbs from there. A window ends the search
        // even if it doesn't have autoFillBackground set.
        for (const QWidget *w = parentWidget(); w; w = w->parentWidget()) {
            if (w->autoFillBackground() || w->isWindow())
                return w->palette().color(w->backgroundRole());
        }
        return palette().color(QPalette::Window);
    }

    qreal m_opacity;
};

} // namespace

// Options and queue are used by the handlers for as long as the sidebar lives, so both must
// outlive it. The model library is not needed here; it can be supplied later through
// setModelLibrary().
SettingsSidebar::SettingsSidebar(ResizerOptions &options, ResizerQueue &queue, QWidget *parent)
    : QScrollArea(parent)
    , m_options(options)
    , m_queue(queue)
{
    setObjectName(QStringLiteral("settingsSidebar"));
    setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so long captions wrap; with the horizontal scroll
    // bar off, anything wider would be cut.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The column itself would be a Tab stop that shows nothing; Tab goes from control to control
    // and scrolls each into view.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);

    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("settingsSidebarContent"));
    content->setAutoFillBackground(false);
    auto *column = stack(content, 20);
    column->setContentsMargins(16, 16, 16, 16);

    // 1. Processing notice.
    m_notice = new TintedPanel([](ColorScheme s) { return withOpacity(blue(s), 0.1); }, 8, content);
    m_notice->setObjectName(QStringLiteral("processingNotice"));
    auto *noticeRow = new QHBoxLayout(m_notice);
    noticeRow->setContentsMargins(10, 8, 10, 8);
    noticeRow->setSpacing(8);
    noticeRow->addWidget(new ActivitySpinner(m_notice));
    QLabel *noticeText = SidebarStyle::text(QStringLiteral("Processing active \u2014 stop batch to edit settings"), 11,
                                            QFont::Medium, Tint::secondary, m_notice);
    noticeText->setWordWrap(true);
    noticeRow->addWidget(noticeText, 1);
    column->addWidget(m_notice);

    // 2. The locked group.
    m_lockedGroup = new QWidget(content);
    // Whatever sits in this group is disabled and dimmed while a batch runs. The notice above and
    // the acceleration status below stay outside it and so remain readable; a new setting that
    // must not change during a batch belongs in here.
    m_lockedGroup->setObjectName(QStringLiteral("lockedSettings"));
    QVBoxLayout *group = stack(m_lockedGroup, 20);
    m_modeSection = buildModeSection(m_lockedGroup);
    group->addWidget(m_modeSection);
    group->addWidget(SidebarStyle::divider(m_lockedGroup));
    m_aiModelSection = buildAiModelSection(m_lockedGroup);
    group->addWidget(m_aiModelSection);
    m_aiModelDivider = SidebarStyle::divider(m_lockedGroup);
    group->addWidget(m_aiModelDivider);
    m_resizeSection = new ResizeSettingsSection(m_options, m_lockedGroup);
    group->addWidget(m_resizeSection);
    m_resizeDivider = SidebarStyle::divider(m_lockedGroup);
    group->addWidget(m_resizeDivider);
    m_outputSection = new OutputSettingsSection(m_options, m_lockedGroup);
    group->addWidget(m_outputSection);
    column->addWidget(m_lockedGroup);
    // Created after the sections so that it stacks above them, and deliberately not added to the
    // group's layout, where it would take up a row instead of covering the rest.
    m_lockedVeil = new DimmingVeil(kLockedOpacity, m_lockedGroup);

    // 3 and 4. Divider, acceleration.
    column->addWidget(SidebarStyle::divider(content));
    m_hardwareSection = buildHardwareSection(content);
    column->addWidget(m_hardwareSection);
    column->addStretch(1);
    setWidget(content);
    WheelGuard::install(content);

    connect(&m_options, &ResizerOptions::changed, this, &SettingsSidebar::refresh);
    connect(&m_queue, &ResizerQueue::isProcessingChanged, this, &SettingsSidebar::refreshLock);
    // The panels are given functions from a scheme to a colour rather than fixed colours, so a
    // scheme change needs a repaint. Updates are requested for all descendants one by one, after
    // the text styles have been applied.
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this, [this] {
        SidebarStyle::applyScheme(this);
        widget()->update();
        const auto children = widget()->findChildren<QWidget *>();
        for (QWidget *child : children)
            child->update();
    });
    // The sidebar is not visible yet, so this first pass sets the sections without a fade.
    refresh();
    // Read once by hand, since the queue may already be processing and the signal reports only
    // later changes.
    refreshLock();
    // There is no library at this point, so this hides the two install actions.
    refreshModels();
}

QWidget *SettingsSidebar::buildModeSection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("modeSection"));
    QVBoxLayout *layout = stack(section, 10);
    layout->addWidget(SidebarStyle::header(QStringLiteral("Engine Mode"), section));
    // Segments follow the order of allCases, so the index from `activated` leads straight back to
    // the mode; refresh() does the same lookup in reverse.
    QStringList titles;
    for (ProcessingMode mode : allCases<ProcessingMode>())
        titles << shortTitle(mode);
    m_modeControl = new SegmentedControl(titles, section);
    m_modeControl->setAccessibleName(QStringLiteral("Engine Mode"));
    connect(m_modeControl, &SegmentedControl::activated, this,
            [this](int index) { m_options.setMode(allCases<ProcessingMode>()[size_t(index)]); });
    layout->addWidget(m_modeControl);
    // Starts empty; refresh() fills in the description of the current mode.
    m_modeSubtitle = SidebarStyle::text(QString(), 11, QFont::Normal, Tint::secondary, section);
    m_modeSubtitle->setWordWrap(true);
    layout->addWidget(m_modeSubtitle);
    return section;
}

QWidget *SettingsSidebar::buildAiModelSection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("aiModelSection"));
    QVBoxLayout *layout = stack(section, 14);

    auto *headerRow = new QHBoxLayout;
    headerRow->addWidget(SidebarStyle::header(QStringLiteral("AI Upscale Model"), section));
    headerRow->addStretch(1);
    headerRow->addWidget(SidebarStyle::symbol(QStringLiteral("sparkles"), 12, Tint::purple, section));
    layout->addLayout(headerRow);

    m_modelCard = new ModelMenuCard(section);
    // Choosing a model also resets the scale to the model's base scale, replacing a scale the user
    // had set before. The order matters: the new model is selected before its scale is stored.
    connect(m_modelCard, &ModelMenuCard::modelChosen, this, [this](const UpscaleModel &model) {
        m_options.setSelectedModelId(model.id);
        m_options.setScaleFactor(model.baseScale);
    });
    connect(m_modelCard, &ModelMenuCard::installRequested, this, [this](bool fromFolder) {
        // The flow is looked up at the click and not captured, because setModelLibrary() deletes
        // and replaces it, and it is null while there is no library.
        if (m_installFlow)
            m_installFlow->start(fromFolder);
    });
    // Files put in place by hand since the last look show up when the menu opens next.
    connect(m_modelCard->modelMenu(), &QMenu::aboutToShow, this, [this] {
        if (m_modelLibrary)
            m_modelLibrary->refresh();
    });
    layout->addWidget(m_modelCard);

    auto *scale = new QVBoxLayout;
    scale->setSpacing(6);
    scale->addWidget(SidebarStyle::text(QStringLiteral("Scale Factor"), 12, QFont::Medium, Tint::primary, section));
    m_scaleControl = new SegmentedControl({QStringLiteral("2x"), QStringLiteral("3x"), QStringLiteral("4x")}, section);
    m_scaleControl->setAccessibleName(QStringLiteral("Scale Factor"));
    // Segment 0 means 2x, so index 2 stores a factor of 4. refresh() subtracts the same 2; change
    // both together with the list of titles.
    connect(m_scaleControl, &SegmentedControl::activated, this,
            [this](int index) { m_options.setScaleFactor(2 + index); });
    scale->addWidget(m_scaleControl);
    layout->addLayout(scale);

    auto *doubleTitle = new QWidget(section);
    auto *titleRow = new QHBoxLayout(doubleTitle);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(4);
    titleRow->addWidget(
            SidebarStyle::text(QStringLiteral("Double Upscale"), 12, QFont::Medium, Tint::primary, doubleTitle));
    auto *badge = new TintedPanel([](ColorScheme s) { return withOpacity(purple(s), 0.2); }, -1, doubleTitle);
    auto *badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(4, 1, 4, 1);
    // Left empty here because the badge depends on the options; refresh() sets it from
    // doubleScaleBadge().
    m_badge = SidebarStyle::text(QString(), 9, QFont::Bold, Tint::purple, badge);
    badgeLayout->addWidget(m_badge);
    titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    m_doubleUpscale = switchRow(section, layout, doubleTitle,
                                QStringLiteral("Executes 2 sequential AI passes for ultra-massive resolution"));
    m_doubleUpscale->setAccessibleName(QStringLiteral("Double Upscale"));
    connect(m_doubleUpscale, &ToggleSwitch::clicked, this, [this](bool on) { m_options.setDoubleUpscale(on); });

    m_tta = switchRow(section, layout,
                      SidebarStyle::text(QStringLiteral("Test-Time Augmentation (TTA)"), 12, QFont::Medium,
                                         Tint::primary, section),
                      QStringLiteral("8-way orientation synthesis for crispest details (slower)"));
    m_tta->setAccessibleName(QStringLiteral("Test-Time Augmentation (TTA)"));
    connect(m_tta, &ToggleSwitch::clicked, this, [this](bool on) { m_options.setEnableTTA(on); });

    m_aiEngine = SidebarStyle::picker(QStringLiteral("AI Engine"), section, layout);
    m_aiEngine->setAccessibleName(QStringLiteral("AI Engine"));
    // Row order equals allCases order; the handler below and refresh() convert between row and
    // engine by index.
    for (AIEngine engine : allCases<AIEngine>())
        m_aiEngine->addItem(title(engine));
    m_aiEngine->setToolTip(QStringLiteral("Automatic runs the processor engine where the GPU would be the "
                                          "processor's own Vulkan device (llvmpipe) or there is none, and the "
                                          "GPU otherwise."));
    connect(m_aiEngine, &QComboBox::activated, this,
            [this](int index) { m_options.setAIEngine(allCases<AIEngine>()[size_t(index)]); });
    return section;
}

QWidget *SettingsSidebar::buildHardwareSection(QWidget *parent)
{
    auto *section = new QWidget(parent);
    section->setObjectName(QStringLiteral("hardwareStatusSection"));
    QVBoxLayout *layout = stack(section, 8);
    layout->addWidget(SidebarStyle::header(QStringLiteral("Acceleration"), section));
    auto *status = new TintedPanel([](ColorScheme s) { return withOpacity(secondaryLabel(s), 0.12); }, 6, section);
    auto *row = new QHBoxLayout(status);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    auto *dot = new TintedPanel([](ColorScheme s) { return green(s); }, -1, status);
    dot->setFixedSize(8, 8);
    row->addWidget(dot, 0, Qt::AlignVCenter);
    m_gpuLabel = new ElidingLabel(Qt::ElideRight, status);
    SidebarStyle::styleText(m_gpuLabel, 11, QFont::Medium, Tint::primary);
    // With its width hint ignored, a long device name can't widen the column; the label takes the
    // space that is left and elides the rest.
    m_gpuLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_gpuLabel, 1);
    layout->addWidget(status);
    return section;
}

// Brings the controls in line with the options after any change, whether it came from this sidebar
// or from elsewhere. Hybrid mode counts as both AI and resize, so it shows both sections.
void SettingsSidebar::refresh()
{
    const JobSettings &v = m_options.values();
    const bool ai = v.mode == ProcessingMode::aiUpscale || v.mode == ProcessingMode::hybrid;
    const bool resize = v.mode == ProcessingMode::precisionResize || v.mode == ProcessingMode::hybrid;

    for (size_t i = 0; i < allCases<ProcessingMode>().size(); ++i) {
        if (allCases<ProcessingMode>()[i] == v.mode)
            m_modeControl->setCurrentIndex(int(i));
    }
    setTextIfChanged(m_modeSubtitle, subtitle(v.mode));

    // Fading makes sense only if the user can see it; changes made while the sidebar is hidden
    // take effect at once.
    const bool animate = isVisible();
    // Must be read before the setVisible() calls below, which change the answer. isHidden() looks
    // at the section's own state and not at its ancestors', so going from precision resize to
    // hybrid fades in the AI section and leaves the resize section alone.
    const bool aiAppears = ai && m_aiModelSection->isHidden();
    const bool resizeAppears = resize && m_resizeSection->isHidden();
    m_aiModelSection->setVisible(ai);
    m_aiModelDivider->setVisible(ai);
    m_resizeSection->setVisible(resize);
    m_resizeDivider->setVisible(resize);
    if (animate && aiAppears)
        fadeIn(m_aiModelSection);
    if (animate && resizeAppears)
        fadeIn(m_resizeSection);

    const UpscaleModel model = m_options.selectedModel();
    // The card is touched only when the model differs, as this function also runs for changes that
    // have nothing to do with the model.
    if (!(m_modelCard->selectedModel() == model))
        m_modelCard->setSelectedModel(model);
    // Factors 2 to 4 map to segments 0 to 2, so 3 selects the middle one. Any other factor gives
    // -1, the control's initial value, so no false choice is shown.
    m_scaleControl->setCurrentIndex(v.scaleFactor >= 2 && v.scaleFactor <= 4 ? int(v.scaleFactor - 2) : -1);
    m_doubleUpscale->setChecked(v.doubleUpscale);
    setTextIfChanged(m_badge, m_options.doubleScaleBadge());
    m_tta->setChecked(v.enableTTA);

    // The resize section doesn't follow the options on its own; without this call its fields would
    // keep old values.
    m_resizeSection->refresh();
    m_outputSection->refresh();

    for (size_t i = 0; i < allCases<AIEngine>().size(); ++i) {
        if (allCases<AIEngine>()[i] == v.aiEngine && m_aiEngine->currentIndex() != int(i))
            m_aiEngine->setCurrentIndex(int(i));
    }

    m_gpuLabel->setFullText(m_options.accelerationText());
}

// Switches to another model library, or to none when `library` is null. Passing the same library
// again is harmless, because the old connection is dropped before a new one is made.
void SettingsSidebar::setModelLibrary(ModelLibrary *library)
{
    // Otherwise the previous library would go on triggering refreshModels() after it has been
    // replaced.
    if (m_modelLibrary)
        disconnect(m_modelLibrary, nullptr, this, nullptr);
    // The flow was built on the previous library, so it goes before the new one is set. Deleting a
    // null pointer does nothing, which covers the first call.
    delete m_installFlow;
    m_installFlow = nullptr;
    m_modelLibrary = library;
    if (library) {
        connect(library, &ModelLibrary::changed, this, &SettingsSidebar::refreshModels);
        m_installFlow = new ModelInstallFlow(*library, m_options, this);
    }
    refreshModels();
}

// Works out which known models the library reports as missing and passes them to the card. Without
// a library the set stays empty, so no model is marked missing, and the install actions are hidden
// because there is nothing to install into.
void SettingsSidebar::refreshModels()
{
    QSet<QString> missing;
    if (m_modelLibrary) {
        for (const UpscaleModel &model : UpscaleModel::allModels()) {
            if (m_modelLibrary->isMissing(model.id))
                missing.insert(model.id);
        }
    }
    // The library's `changed` signal may leave the result the same, so the card is updated only
    // when the set differs.
    if (missing != m_modelCard->missingModels())
        m_modelCard->setMissingModels(missing);
    m_modelCard->installFilesAction()->setVisible(m_modelLibrary != nullptr);
    m_modelCard->installFolderAction()->setVisible(m_modelLibrary != nullptr);
}

void SettingsSidebar::refreshLock()
{
    const bool locked = m_queue.isProcessing();
    m_notice->setVisible(locked);
    // Disabling the group reaches all controls inside it while keeping their own enabled flags, so
    // they return to their earlier state when the batch ends.
    m_lockedGroup->setEnabled(!locked);
    // DimmingVeil exists only in this source file, so the member has a more general type. The cast
    // is valid because the constructor stores a DimmingVeil there; keep the two in step.
    static_cast<DimmingVeil *>(m_lockedVeil)->setDimmed(locked);
}

// Runs at each show, so a query that wasn't possible earlier gets another chance; the checks in
// queryGPUIfNeeded() keep it from being repeated needlessly.
void SettingsSidebar::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    queryGPUIfNeeded();
}

void SettingsSidebar::queryGPUIfNeeded()
{
    // Asks only if a query function is set, none is under way, no devices are stored and the GPU
    // name is still the initial text. A name or device list supplied by other means therefore
    // prevents the query.
    if (!m_gpuQuery || m_gpuQueryRunning || m_options.detectedDevices()
        || m_options.detectedGPU() != detectingGPUText())
        return;
    // Set before the call, so that a query answering at once clears the flag afterwards and not
    // before it is set.
    m_gpuQueryRunning = true;
    // The answer may arrive after the sidebar is gone, so the callback holds a guarded pointer
    // instead of `this`.
    QPointer<SettingsSidebar> self(this);
    m_gpuQuery([self](const gpu::VulkanDeviceList &devices) {
        if (!self)
            return;
        self->m_gpuQueryRunning = false;
        // The result goes into the options rather than the label; the label gets its text from
        // accelerationText() in refresh().
        self->m_options.setDetectedDevices(devices);
    });
}

} // namespace quorel
