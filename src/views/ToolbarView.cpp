/*
 * Builds the window's toolbar once, in the constructor, and from then on only brings its texts,
 * icons and colours up to date. Signals from the queue and the theme controller, and palette
 * changes of the toolbar itself, lead to refresh(), which reads the current state afresh and then
 * runs refreshAppearanceMenu() and refreshIcons(). The start button's icon travels by name in its
 * "iconName" property: refresh() writes it and refreshIcons() reads it, so that order must hold.
 * Clicks go out either as calls on the queue and the theme controller or as signals for the window
 * to act on.
 */
#include "views/ToolbarView.h"

#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"
#include "views/TrailingCheckMenuStyle.h"

#include <QActionGroup>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace quorel {

namespace {

constexpr int kIconSizePx = 16;
constexpr int kHeartSizePx = 13;

// Works on a copy, so the widget font passed in stays as it is. The pixel size replaces any point
// size the base font had.
QFont fontWith(const QFont &base, int pixelSize, QFont::Weight weight)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Re-polishing a button costs a style sheet parse; a refresh that changes nothing skips it.
void setStyleSheetIfChanged(QWidget *widget, const QString &sheet)
{
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

// The heart of the donate button, filled with its pink-to-red gradient.
QIcon heartIcon(qreal devicePixelRatio)
{
    // Rounded up so the fill reaches a partly covered last pixel: 13 at a ratio of 1.5 is 19.5,
    // which becomes 20.
    const int sidePx = static_cast<int>(std::ceil(kHeartSizePx * devicePixelRatio));
    QPixmap heart = Icons::pixmap(QStringLiteral("heart.fill"), Qt::black, kHeartSizePx, devicePixelRatio);
    // Painting on a null pixmap cannot start, so a missing symbol gives an empty icon and the
    // button shows its text alone.
    if (heart.isNull())
        return {};
    QPainter painter(&heart);
    // SourceIn keeps the alpha already in the pixmap and replaces its colour, so the black the
    // symbol was drawn in never shows. With the default mode the fill would cover the whole
    // square.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QLinearGradient gradient(0, 0, kHeartSizePx, kHeartSizePx);
    gradient.setColorAt(0, QColor::fromRgbF(1.0f, 0.32f, 0.46f));
    gradient.setColorAt(1, QColor::fromRgbF(0.92f, 0.15f, 0.30f));
    painter.fillRect(QRectF(0, 0, sidePx, sidePx), gradient);
    // The painter has to release the pixmap before the icon takes its copy.
    painter.end();
    QIcon icon;
    icon.addPixmap(heart);
    return icon;
}

// The start button's three background colours, which refresh() puts into the plain, :hover and
// :pressed rules of its style sheet.
struct Tint {
    QColor base;
    QColor hover;
    QColor pressed;
};

// The platform's accent blue and red, in their light and dark variants.
Tint prominentTint(bool stop, bool dark)
{
    const QColor base = stop ? (dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30))
                             : (dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x7A, 0xFF));
    // Each base has a channel at 255, so lighter(110) cannot raise the brightness and takes away
    // saturation instead. darker(115) divides the brightness by 1.15, bringing 255 down to about
    // 221.
    return {base, base.lighter(110), base.darker(115)};
}

// A toolbar button that draws a ring in the accent colour while it has the keyboard focus: the
// style draws none for a flat button, nor for one with a style sheet.
class ToolbarButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    // The ring goes on top of the finished button, so the base class has to paint first.
    // addButton() lets buttons take focus by Tab alone, so clicking one with the mouse brings up
    // no ring.
    void paintEvent(QPaintEvent *event) override
    {
        QToolButton::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = QueuePalette::scheme();
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QueuePalette::accent(scheme), 2));
        // A pen is centred on its path: inset by 1 and 2 wide, it covers 0 to 2 from the edge and
        // is not clipped. The inner line, inset by 2.75 and 1.5 wide, covers 2 to 3.5 and so
        // starts where the ring ends.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
        // A line of the window's colour inside the ring parts it from a button filled with the accent.
        painter.setPen(QPen(QueuePalette::windowBackground(scheme), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(2.75, 2.75, -2.75, -2.75), 3.5, 3.5);
    }
};

} // namespace

ToolbarView::StartLabel ToolbarView::startButtonLabel(qsizetype itemCount, qsizetype completedCount)
{
    // Without the first test an empty queue, 0 of 0 completed, would offer a re-run. With three
    // items, 3 completed gives "Re-run Batch" and 2 completed gives the ordinary label.
    if (itemCount > 0 && completedCount == itemCount)
        return {QStringLiteral("Re-run Batch"), QStringLiteral("arrow.clockwise")};
    return {QStringLiteral("Upscale & Resize"), QStringLiteral("play.fill")};
}

// Keeps a reference to the queue, which must therefore outlive the toolbar. The order of the
// addButton() and addSeparator() calls is the order on screen.
ToolbarView::ToolbarView(ResizerQueue &queue, QWidget *parent)
    : QToolBar(parent)
    , m_queue(queue)
{
    setObjectName(QStringLiteral("mainToolbar"));
    setMovable(false);
    setFloatable(false);
    // Handles the right click here instead of passing it to the parent, where a main window would
    // offer a menu that can hide the toolbar.
    setContextMenuPolicy(Qt::PreventContextMenu);
    setIconSize(QSize(kIconSizePx, kIconSizePx));
    setToolButtonStyle(Qt::ToolButtonIconOnly);

    // The title and subtitle lead, as in a unified title bar; the items sit at the trailing end.
    auto *titleBlock = new QWidget(this);
    auto *titleLayout = new QVBoxLayout(titleBlock);
    titleLayout->setContentsMargins(8, 2, 8, 2);
    titleLayout->setSpacing(0);
    auto *title = new QLabel(QStringLiteral("Quorel Resizer"), titleBlock);
    title->setObjectName(QStringLiteral("windowTitleLabel"));
    title->setFont(fontWith(font(), 13, QFont::Bold));
    auto *subtitle = new QLabel(QStringLiteral("AI Super-Resolution & Precision Resizer"), titleBlock);
    subtitle->setObjectName(QStringLiteral("windowSubtitleLabel"));
    subtitle->setFont(fontWith(font(), 11, QFont::Normal));
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    titleLayout->addWidget(title);
    titleLayout->addWidget(subtitle);
    addWidget(titleBlock);
    auto *spacer = new QWidget(this);
    // The empty widget takes up the spare width, which pushes everything added after it to the
    // trailing end.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);

    m_donate = addButton(QStringLiteral("donateButton"), QStringLiteral("Donate"), QString());
    m_donate->setAutoRaise(false);
    m_donate->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_donate->setFont(fontWith(font(), 12, QFont::Medium));
    m_donate->setIconSize(QSize(kHeartSizePx, kHeartSizePx));
    // Reads the address at the time of the click, so a later setSupportPageURL() needs no new
    // connection.
    connect(m_donate, &QToolButton::clicked, this, [this] {
        if (m_supportPageURL.isValid())
            QDesktopServices::openUrl(m_supportPageURL);
    });
    // A toolbar shows and hides a widget through the action that wraps it, and addButton() returns
    // only the button. The action is looked up here so that setSupportPageURL() can hide it.
    for (QAction *action : actions())
        if (widgetForAction(action) == m_donate)
            m_donateAction = action;
    m_donateSeparator = addSeparator();
    // Starts with the donate button hidden. This call uses both the action and the separator, so
    // it cannot move above the lines that set them.
    setSupportPageURL(QUrl());

    m_appearance = addButton(QStringLiteral("appearanceButton"), QString(),
                             QStringLiteral("Switch Appearance: System, Light, or Dark Mode"));
    m_appearance->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_appearance);
    menu->setObjectName(QStringLiteral("appearanceMenu"));
    // Each entry shows its icon; the current theme carries a check mark after its name.
    TrailingCheckMenuStyle::apply(menu);
    menu->addSection(QStringLiteral("Appearance"));
    auto *group = new QActionGroup(menu);
    group->setExclusive(true);
    for (AppTheme theme : {AppTheme::system, AppTheme::light, AppTheme::dark}) {
        QAction *action = menu->addAction(rawValue(theme));
        action->setCheckable(true);
        // The theme is stored as a number in the action, where refreshAppearanceMenu() reads it
        // back to set the check mark and the icon.
        action->setData(static_cast<int>(theme));
        group->addAction(action);
        // triggered comes from the user's choice and not from setChecked(), so the check marks set
        // by refreshAppearanceMenu() do not set the theme again.
        connect(action, &QAction::triggered, this, [theme] { ThemeController::shared().setTheme(theme); });
    }
    m_appearance->setMenu(menu);
    // A menu button draws an arrow by default; the icon alone says what it is.
    m_appearance->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));

    m_about = addButton(QStringLiteral("aboutButton"), QString(), QStringLiteral("About Quorel Resizer"));
    connect(m_about, &QToolButton::clicked, this, &ToolbarView::aboutRequested);

    m_sidebar = addButton(QStringLiteral("sidebarButton"), QString(), QStringLiteral("Toggle Sidebar (Ctrl+B)"));
    connect(m_sidebar, &QToolButton::clicked, this, &ToolbarView::sidebarToggleRequested);

    addSeparator();

    m_addFiles = addButton(QStringLiteral("addFilesButton"), QStringLiteral("Add Files"), QStringLiteral("Add images (Ctrl+O)"));
    m_addFiles->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_addFiles, &QToolButton::clicked, this, [this] { m_queue.presentOpenFilesPanel(); });

    m_addFolder = addButton(QStringLiteral("addFolderButton"), QStringLiteral("Add Folder"), QStringLiteral("Add folder (Ctrl+Shift+O)"));
    m_addFolder->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_addFolder, &QToolButton::clicked, this, [this] { m_queue.presentOpenFolderPanel(); });

    addSeparator();

    m_startStop = addButton(QStringLiteral("startStopButton"), QString(), QString());
    m_startStop->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_startStop->setFont(fontWith(font(), 12, QFont::DemiBold));
    m_startStop->setIconSize(QSize(12, 12));
    // Decides by the queue's state at the click, not by the button's text. Stopping goes straight
    // to the queue, while starting is only announced.
    connect(m_startStop, &QToolButton::clicked, this, [this] {
        if (m_queue.isProcessing())
            m_queue.stopProcessing();
        else
            Q_EMIT startRequested();
    });

    connect(&m_queue, &ResizerQueue::itemsChanged, this, &ToolbarView::refresh);
    // An item's change matters here only when it changes what the start button says; sizes and
    // progress arriving by the thousand must not re-style the tool bar each time.
    connect(&m_queue, &ResizerQueue::itemChanged, this, [this] {
        // During a batch the button says "Stop" whatever the items do, and isProcessingChanged
        // brings the label up to date afterwards.
        if (m_queue.isProcessing())
            return;
        const StartLabel label = startButtonLabel(m_queue.items().size(), m_queue.completedCount());
        // The button holds its text with "&" doubled, so the new label has to be doubled before
        // comparing. Compared raw, "Upscale & Resize" would differ each time and cause a refresh
        // for every item change.
        if (m_startStop->text() != QString(label.text).replace(QLatin1Char('&'), QLatin1String("&&"))
            || m_startStop->property("iconName").toString() != QString(label.iconName)
            || m_startStop->isEnabled() != !m_queue.items().isEmpty())
            refresh();
    });
    connect(&m_queue, &ResizerQueue::isProcessingChanged, this, &ToolbarView::refresh);
    connect(&ThemeController::shared(), &ThemeController::changed, this, &ToolbarView::refresh);
    // Gives the start button its first text, icon and colours. It has to come last because it uses
    // the buttons created above.
    refresh();
}

// Makes a flat, icon-sized button and appends it to the toolbar. Callers change what differs, such
// as the text beside the icon or the raised look of the donate button.
QToolButton *ToolbarView::addButton(const QString &objectName, const QString &text, const QString &toolTip)
{
    auto *button = new ToolbarButton(this);
    button->setObjectName(objectName);
    button->setText(text);
    button->setToolTip(toolTip);
    button->setAutoRaise(true);
    // A Tab stop, in the toolbar's order; a click leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    button->setIconSize(iconSize());
    addWidget(button);
    return button;
}

void ToolbarView::setSupportPageURL(const QUrl &url)
{
    m_supportPageURL = url;
    m_donate->setToolTip(QStringLiteral("Support development at ") + url.toString());
    // A build without the maker's site has no page to send anyone to.
    const bool shown = url.isValid() && !url.isEmpty();
    // The separator goes with the button, so no stray divider is left in front of the appearance
    // button.
    m_donateAction->setVisible(shown);
    m_donateSeparator->setVisible(shown);
}

// Derives everything from the queue, the theme and the palette and keeps no state of its own, so
// it may be called at any time after construction and as often as needed.
void ToolbarView::refresh()
{
    const bool processing = m_queue.isProcessing();
    if (processing) {
        m_startStop->setText(QStringLiteral("Stop"));
        m_startStop->setToolTip(QStringLiteral("Stop processing (Ctrl+R)"));
        m_startStop->setProperty("iconName", QStringLiteral("stop.fill"));
        // Set explicitly because the button may have been disabled for an empty list before.
        m_startStop->setEnabled(true);
    } else {
        const StartLabel label = startButtonLabel(m_queue.items().size(), m_queue.completedCount());
        // A lone "&" would be taken for a mnemonic marker and drawn as an underline.
        m_startStop->setText(QString(label.text).replace(QLatin1Char('&'), QLatin1String("&&")));
        m_startStop->setToolTip(QStringLiteral("Start processing batch (Ctrl+R)"));
        m_startStop->setProperty("iconName", label.iconName);
        m_startStop->setEnabled(!m_queue.items().isEmpty());
    }

    const bool dark = ThemeController::shared().isDark();
    const Tint tint = prominentTint(processing, dark);
    // Both disabled colours are translucent and therefore written as HexArgb below; the plain
    // name() would drop their alpha. White at alpha 30 becomes "#1effffff".
    const QColor disabledBackground = dark ? QColor(255, 255, 255, 30) : QColor(0, 0, 0, 22);
    const QColor disabledText = dark ? QColor(255, 255, 255, 90) : QColor(0, 0, 0, 70);
    setStyleSheetIfChanged(m_startStop,
        QStringLiteral("QToolButton { color: white; background-color: %1; border: none; border-radius: 6px;"
                       " padding: 4px 12px 4px 10px; }"
                       "QToolButton:hover { background-color: %2; }"
                       "QToolButton:pressed { background-color: %3; }"
                       "QToolButton:disabled { color: %4; background-color: %5; }")
            .arg(tint.base.name(), tint.hover.name(), tint.pressed.name(), disabledText.name(QColor::HexArgb),
                 disabledBackground.name(QColor::HexArgb)));

    // The border is the text colour at alpha 46, about 18 percent, so it suits either scheme. On
    // hover, lighter(125) brightens a dark button, while lighter(97), a factor below 100, slightly
    // darkens a light one.
    const QColor border = palette().color(QPalette::WindowText);
    setStyleSheetIfChanged(m_donate, QStringLiteral("QToolButton { background-color: %1; border: 1px solid %2; border-radius: 5px;"
                                           " padding: 2px 8px 2px 6px; }"
                                           "QToolButton:hover { background-color: %3; }")
                                .arg(palette().color(QPalette::Button).name(),
                                     QColor(border.red(), border.green(), border.blue(), 46).name(QColor::HexArgb),
                                     palette().color(QPalette::Button).lighter(dark ? 125 : 97).name()));

    // These run last because refreshIcons() reads the icon name stored above.
    refreshAppearanceMenu();
    refreshIcons();
}

void ToolbarView::refreshAppearanceMenu()
{
    const AppTheme current = ThemeController::shared().theme();
    const QColor text = palette().color(QPalette::WindowText);
    for (QAction *action : m_appearance->menu()->actions()) {
        // The section heading is an action of the menu too, but it carries no theme and is passed
        // over.
        if (!action->isCheckable())
            continue;
        const auto theme = static_cast<AppTheme>(action->data().toInt());
        action->setChecked(theme == current);
        action->setIcon(Icons::icon(iconName(theme), text));
    }
}

void ToolbarView::refreshIcons()
{
    // Setting icons changes no palette, but guard anyway against a refresh loop.
    if (m_refreshingIcons)
        return;
    m_refreshingIcons = true;
    const QColor text = palette().color(QPalette::WindowText);
    m_donate->setIcon(heartIcon(devicePixelRatioF()));
    m_appearance->setIcon(Icons::icon(iconName(ThemeController::shared().theme()), text));
    m_about->setIcon(Icons::icon(QStringLiteral("info.circle"), text));
    m_sidebar->setIcon(Icons::icon(QStringLiteral("sidebar.trailing"), text));
    m_addFiles->setIcon(Icons::icon(QStringLiteral("plus"), text));
    m_addFolder->setIcon(Icons::icon(QStringLiteral("folder.badge.plus"), text));
    // White to match the button's white text on blue or red; the other symbols take the window's
    // text colour.
    m_startStop->setIcon(Icons::icon(m_startStop->property("iconName").toString(), Qt::white));
    m_refreshingIcons = false;
}

// Icons and style sheets have their colours baked in, so a new palette has no effect on them until
// they are made again.
void ToolbarView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        refresh();
    QToolBar::changeEvent(event);
}

} // namespace quorel
