/*
 * Builds the About panel: icon, name and version, a description with a feature list, web links and
 * a row with the update and close buttons. The constructor creates and connects the widgets once;
 * applyTheme() then supplies what depends on the colour scheme and setLinks() what depends on the
 * site address, so both must run after the widgets exist. Theme changes call applyTheme() again on
 * the same widgets. The view neither closes itself nor checks for updates: it calls m_onClose for
 * the first and emits a signal for the second.
 */
#include "views/AboutView.h"

#include "theme/ThemeController.h"
#include "update/UpdateChecker.h"
#include "update/UpdateManager.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorel {

using namespace QueuePalette;

namespace {

constexpr int kWidth = 460;
constexpr int kIconSide = 80;

// Writes a colour for a style sheet, alpha as a fraction with three decimals: opaque QColor(255,
// 45, 85) gives "rgba(255,45,85,1.000)".
QString css(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// Plain text is set explicitly because a QLabel otherwise guesses the format and could read a text
// as markup.
QLabel *textLabel(const QString &text, const QFont &font, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Only the behaviour is set here; applyTheme() gives the button its link look, as the colour
// depends on the scheme.
QPushButton *linkButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

QString AboutView::versionLine()
{
    return QStringLiteral("Version ") + UpdateManager::currentVersion();
}

// Each pair is a symbol name and its text, shown in this order. The name is what applyTheme()
// hands to Icons::pixmap(), so it has to be one that Icons can draw.
QList<std::pair<QString, QString>> AboutView::featureRows()
{
    return {
            {QStringLiteral("sparkles"), QStringLiteral("AI Super-Resolution 2x / 3x / 4x & Double Upscale 8x / 16x")},
            {QStringLiteral("cpu.fill"),
             QStringLiteral("10 specialized AI models: photos, anime, digital art, detail restoration")},
            {QStringLiteral("aspectratio"),
             QStringLiteral("Precision Resizer: Target dimensions (W \u00D7 H), aspect ratio lock & percentage scale")},
            {QStringLiteral("bolt.fill"), QStringLiteral("Hardware acceleration via Vulkan GPU")},
            {QStringLiteral("photo.stack.fill"),
             QStringLiteral("High-speed batch processing supporting PNG, JPG, WEBP, TIFF, HEIC, BMP, GIF")},
            {QStringLiteral("slider.horizontal.below.rectangle"),
             QStringLiteral("Interactive Before & After comparison with Split Curtain and Side-by-Side views")},
            {QStringLiteral("lock.shield.fill"),
             QStringLiteral("100% offline & private, secure processing with automatic collision avoidance")},
    };
}

AboutView::AboutView(std::function<void()> onClose, QWidget *parent)
    : QWidget(parent)
    , m_onClose(std::move(onClose))
{
    setFixedWidth(kWidth);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(16);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("appIcon"));
    m_icon->setFixedSize(kIconSide, kIconSide);
    m_icon->setAlignment(Qt::AlignCenter);
    root->addWidget(m_icon, 0, Qt::AlignHCenter);

    auto *nameBlock = new QVBoxLayout;
    nameBlock->setSpacing(3);
    auto *name = textLabel(QStringLiteral("Quorel Resizer"), systemFont(22, QFont::Bold), this);
    auto *version = textLabel(versionLine(), systemFont(13), this);
    version->setObjectName(QStringLiteral("versionLine"));
    // The colour comes from a palette role, so applyTheme() does not need to touch this label.
    version->setForegroundRole(QPalette::PlaceholderText);
    nameBlock->addWidget(name, 0, Qt::AlignHCenter);
    nameBlock->addWidget(version, 0, Qt::AlignHCenter);
    root->addLayout(nameBlock);

    m_panel = new QFrame(this);
    // The style sheet in applyTheme() selects the panel by this name; if the two differ, the
    // background and text colour are lost.
    m_panel->setObjectName(QStringLiteral("descriptionPanel"));
    auto *panel = new QVBoxLayout(m_panel);
    panel->setContentsMargins(12, 12, 12, 12);
    panel->setSpacing(8);
    auto *description = textLabel(
            QStringLiteral(
                    "Quorel Resizer is an advanced, high-performance image super-resolution and precision resizing "
                    "tool built natively for Linux. Powered by deep neural networks (Real-ESRGAN NCNN) and "
                    "high-fidelity mathematical resampling algorithms (Lanczos, Bicubic, Catmull-Rom, "
                    "Mitchell-Netravali), it delivers ultra-sharp image scaling without blur or loss of quality."),
            systemFont(12), m_panel);
    description->setObjectName(QStringLiteral("description"));
    description->setWordWrap(true);
    panel->addWidget(description);
    auto *features = new QVBoxLayout;
    features->setSpacing(5);
    for (const auto &[symbol, text] : featureRows()) {
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        auto *icon = new QLabel(m_panel);
        icon->setFixedWidth(14);
        icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        // The symbol name travels with the label so that applyTheme() can redraw the icon in a new
        // accent colour. The list only refers to the labels; the panel owns them.
        icon->setProperty("symbol", symbol);
        m_featureIcons.append(icon);
        auto *label = textLabel(text, systemFont(11), m_panel);
        label->setObjectName(QStringLiteral("feature"));
        // With the fixed width a row must wrap: 460 less the margins (40 and 24) leaves 396, and
        // the icon with its spacing takes 20, so the text gets 376.
        label->setWordWrap(true);
        label->setForegroundRole(QPalette::PlaceholderText);
        row->addWidget(icon, 0, Qt::AlignTop);
        row->addWidget(label, 1);
        features->addLayout(row);
    }
    panel->addLayout(features);
    root->addWidget(m_panel);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    root->addWidget(divider);

    auto *footer = new QVBoxLayout;
    footer->setSpacing(6);
    auto *rights = textLabel(QStringLiteral("\u00A9 2026 Orvik. All rights reserved."), systemFont(11), this);
    rights->setForegroundRole(QPalette::PlaceholderText);
    footer->addWidget(rights, 0, Qt::AlignHCenter);
    auto *links = new QHBoxLayout;
    links->setSpacing(12);
    // Created without text; setLinks() fills it in at the end of the constructor.
    m_siteLink = linkButton(QString(), this);
    m_siteLink->setObjectName(QStringLiteral("siteLink"));
    // "&&" shows one ampersand instead of making a shortcut.
    m_supportLink = linkButton(QStringLiteral("Donate && Support"), this);
    m_supportLink->setObjectName(QStringLiteral("supportLink"));
    // The address is read at the click, not captured now, so a later setLinks() applies to both
    // links.
    connect(m_siteLink, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(m_site); });
    connect(m_supportLink, &QPushButton::clicked, this, [this] {
        // Works on a copy, so that the fragment does not stick to m_site and show up in the site
        // link.
        QUrl support = m_site;
        support.setFragment(QStringLiteral("support"));
        QDesktopServices::openUrl(support);
    });
    m_bullet = textLabel(QStringLiteral("\u2022"), systemFont(12), this);
    links->addStretch(1);
    links->addWidget(m_siteLink);
    links->addWidget(m_bullet);
    links->addWidget(m_supportLink);
    links->addStretch(1);
    footer->addLayout(links);
    root->addLayout(footer);

    auto *buttons = new QHBoxLayout;
    m_updateButton = linkButton(QStringLiteral("Check for Updates\u2026"), this);
    m_updateButton->setObjectName(QStringLiteral("checkForUpdates"));
    m_updateButton->setFont(systemFont(11));
    connect(m_updateButton, &QPushButton::clicked, this, &AboutView::checkForUpdatesRequested);
    auto *close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    // Return on the focused button clicks it, and the button consumes the key, so keyPressEvent()
    // does not run the callback a second time.
    close->setDefault(true);
    close->setAutoDefault(true);
    connect(close, &QPushButton::clicked, this, [this] {
        if (m_onClose)
            m_onClose();
    });
    buttons->addWidget(m_updateButton);
    buttons->addStretch(1);
    buttons->addWidget(close);
    root->addLayout(buttons);

    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this, &AboutView::applyTheme);
    // Comes after every widget has been created, because it uses the member pointers without
    // checking them.
    applyTheme();
    setLinks(UpdateChecker::primarySiteURL());
    close->setFocus();
}

// Shows the address without scheme or trailing slash. Removing the scheme leaves "//host/page",
// from which the two leading slashes are cut to give "host/page". An empty or invalid address
// hides both links and the bullet between them, as there would be nothing to open.
void AboutView::setLinks(const QUrl &site)
{
    m_site = site;
    QString address = site.toString(QUrl::RemoveScheme | QUrl::StripTrailingSlash);
    if (address.startsWith(QLatin1String("//")))
        address.remove(0, 2);
    m_siteLink->setText(address);
    const bool hasSite = site.isValid() && !site.isEmpty();
    m_siteLink->setVisible(hasSite);
    m_bullet->setVisible(hasSite);
    m_supportLink->setVisible(hasSite);
}

// Sees only keys that the focused child left unhandled. The callback may be empty; the key is
// accepted either way, so it does not travel on to a parent that has its own use for Escape.
void AboutView::keyPressEvent(QKeyEvent *event)
{
    // Close carries both the default action (Return) and the cancel action (Escape).
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (m_onClose)
            m_onClose();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Can run any number of times: each run replaces the pixmaps, effect and style sheets of the one
// before.
void AboutView::applyTheme()
{
    const ColorScheme s = ThemeController::shared().effectiveColorScheme();
    // Pixmaps are made for the screen's density: at a ratio of 2 the 80-unit icon is requested
    // with 160 pixels a side.
    const qreal ratio = devicePixelRatioF();
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull()) {
        m_icon->setPixmap(appIcon.pixmap(QSize(kIconSide, kIconSide), ratio));
        // A new effect each time does not pile up, since setGraphicsEffect() deletes the one it
        // replaces; the label owns the current one. Alpha 46 of 255 is a shadow of about 18
        // percent.
        auto *effect = new QGraphicsDropShadowEffect(m_icon);
        effect->setColor(QColor(0, 0, 0, 46));
        effect->setBlurRadius(12);
        effect->setOffset(0, 3);
        m_icon->setGraphicsEffect(effect);
    } else {
        // Without a window icon a drawn symbol in the accent colour stands in, and any earlier
        // shadow is removed.
        m_icon->setPixmap(Icons::pixmap(QStringLiteral("photo.badge.plus"), accent(s), kIconSide, ratio));
        m_icon->setGraphicsEffect(nullptr);
    }
    // The id selector keeps the background on the panel itself; a bare declaration would pass to
    // the child labels as well.
    m_panel->setStyleSheet(
            QStringLiteral("#descriptionPanel { background: %1; border-radius: 8px; } #descriptionPanel QLabel { color: %2; }")
                    .arg(css(controlBackground(s)), css(label(s))));
    for (QLabel *icon : std::as_const(m_featureIcons))
        icon->setPixmap(Icons::pixmap(icon->property("symbol").toString(), accent(s), symbolPixelSize(11), ratio));
    const QColor link = accent(s);
    // %1 is the colour and %2 holds extra declarations: underlining for the two web links, nothing
    // for the update button.
    const QString linkStyle =
            QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; color: %1; %2 }");
    // Colours the heart only; the link's text keeps the accent colour.
    const QColor pink = s == ColorScheme::dark ? QColor(255, 55, 95) : QColor(255, 45, 85);
    m_siteLink->setIcon(Icons::icon(QStringLiteral("globe"), link));
    m_supportLink->setIcon(Icons::icon(QStringLiteral("heart.fill"), pink));
    for (QPushButton *button : {m_siteLink, m_supportLink}) {
        button->setFont(systemFont(12, QFont::Medium));
        button->setIconSize(QSize(symbolPixelSize(12), symbolPixelSize(12)));
        button->setStyleSheet(linkStyle.arg(css(link), QStringLiteral("text-decoration: underline;")));
    }
    // Font and size are left alone here, so the button keeps the smaller font from the
    // constructor.
    m_updateButton->setStyleSheet(linkStyle.arg(css(link), QString()));
    m_bullet->setStyleSheet(QStringLiteral("color: %1;").arg(css(withOpacity(secondaryLabel(s), 0.4))));
}

} // namespace quorel
