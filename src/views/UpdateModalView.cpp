/*
 * Shows the state of the update manager as a card with a close button, an icon tile, text and
 * actions. refresh() throws away the header and the body and builds both anew from the current
 * state, so widgets inside them are not updated in place and pointers to them must not be kept.
 * The buttons call the manager, whose stateChanged signal leads back to refresh(); a change of
 * colour scheme does the same, because colours are fixed when a widget is built. Two flags stand
 * beside the manager's state: one replaces the contents with a notice about installations, the
 * other turns the shadow and its margin on or off.
 */
#include "views/UpdateModalView.h"

#include "theme/ThemeController.h"
#include "update/UpdateManager.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorel {

using namespace QueuePalette;

namespace {

// textBlock() also computes the wrapping width from this, so the card's width and its text heights
// change together.
constexpr int kCardWidth = 390;
constexpr int kTileSide = 58;

// Components run from 0 to 1, so 0.10, 0.65, 1.00 is about 26, 166, 255 in bytes.
QColor rgb(double r, double g, double b, double opacity = 1.0)
{
    QColor c = QColor::fromRgbF(float(r), float(g), float(b));
    c.setAlphaF(float(opacity));
    return c;
}

// Two ends of a diagonal from the top left to the bottom right, used both by IconTile's painter
// and, through cssGradient(), by button backgrounds.
struct Gradient {
    QColor from;
    QColor to;
};
const Gradient kPrimaryGradient{rgb(0.10, 0.65, 1.00), rgb(0.14, 0.40, 0.98)};
const Gradient kGreenGradient{rgb(0.20, 0.85, 0.50), rgb(0.10, 0.65, 0.35)};
const Gradient kRedGradient{rgb(1.00, 0.45, 0.20), rgb(0.85, 0.20, 0.10)};

bool isDark()
{
    return ThemeController::shared().isDark();
}

QColor linkBlue()
{
    return isDark() ? rgb(0.32, 0.72, 1.00) : rgb(0.08, 0.48, 0.92);
}

// Writes the alpha as well, which QColor::name() leaves out by default. The number is formatted
// without regard to the locale, so the decimal separator is a point: white at 0.35 gives
// "rgba(255,255,255,0.350)".
QString css(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

QString cssGradient(const Gradient &g)
{
    // The coordinates are fractions of the widget's box, so one string fits a button of any size.
    return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2)").arg(css(g.from), css(g.to));
}

// Only creates the effect; the caller passes it to setGraphicsEffect(), which takes ownership and
// deletes the widget's previous effect. The blur is twice the given radius, so 18 becomes 36.
QGraphicsDropShadowEffect *shadow(const QColor &color, qreal radius, qreal dy, QObject *parent)
{
    auto *effect = new QGraphicsDropShadowEffect(parent);
    effect->setColor(color);
    effect->setBlurRadius(radius * 2);
    effect->setOffset(0, dy);
    return effect;
}

// The platform's indeterminate spinner: twelve spokes fading around the circle.
class Spinner : public QWidget {
public:
    // Runs from construction until it is deleted. The timer is a child, so rebuilding the body
    // ends the animation too. Twelve steps of 80 ms make one turn in 960 ms.
    Spinner(const QColor &color, int side, QWidget *parent)
        : QWidget(parent)
        , m_color(color)
    {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % 12;
            update();
        });
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        const qreal r = width() / 2.0;
        for (int i = 0; i < 12; ++i) {
            QColor c = m_color;
            // The spoke just behind m_step is the brightest and the one at m_step the faintest.
            // With m_step 5, spoke 4 gives 11 and full strength, spoke 5 gives 0 and a fifth of
            // it, and spoke 3 gives 10 and about 0.93. Adding 12 keeps the remainder from going
            // negative for spokes below m_step.
            c.setAlphaF(float(m_color.alphaF() * (0.2 + 0.8 * ((i + 12 - m_step) % 12) / 11.0)));
            p.setPen(QPen(c, std::max(1.5, r / 5.5), Qt::SolidLine, Qt::RoundCap));
            // Each angle counts from the top, so the rotation has to be undone before the next
            // spoke; otherwise the angles would add up.
            p.save();
            p.rotate(i * 30.0);
            // The origin was moved to the centre, so a spoke runs straight up from 0.45 to 0.9 of
            // the radius, leaving the middle empty and room for the round cap at the rim.
            p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
            p.restore();
        }
    }

private:
    QColor m_color;
    int m_step = 0;
};

// The rounded gradient tile with a white symbol (or a spinner) on it.
class IconTile : public QWidget {
public:
    IconTile(const Gradient &gradient, qreal opacity, QWidget *parent)
        : QWidget(parent)
        , m_gradient(gradient)
        , m_opacity(opacity)
    {
        setFixedSize(kTileSide, kTileSide);
    }
    // Schedules no repaint, so it belongs before the tile is first shown. A tile without a symbol
    // paints only its background, which leaves the middle free for a child spinner.
    void setSymbol(const QString &symbol, int size) { m_symbol = symbol, m_symbolSize = size; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(rect().topLeft(), rect().bottomRight());
        fill.setColorAt(0, m_gradient.from);
        fill.setColorAt(1, m_gradient.to);
        // The opacity is for the background alone and is set back to 1 below, so a faint tile
        // would still carry a full-strength symbol.
        p.setOpacity(m_opacity);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 18, 18);
        p.fillPath(shape, fill);
        p.setOpacity(1);
        if (!m_symbol.isEmpty()) {
            const QPixmap symbol = Icons::pixmap(m_symbol, Qt::white, m_symbolSize, devicePixelRatioF());
            // The pixmap's size is in device pixels and is brought back to the widget's units
            // before centring. A symbol 52 pixels wide at a ratio of 2 counts as 26 and starts at
            // (58 - 26) / 2 = 16.
            const QSizeF size = QSizeF(symbol.size()) / symbol.devicePixelRatio();
            p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), symbol);
        }
    }

private:
    Gradient m_gradient;
    qreal m_opacity;
    QString m_symbol;
    int m_symbolSize = 26;
};

// The card's rounded background and inner border.
class CardFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ColorScheme s = ThemeController::shared().effectiveColorScheme();
        QPainterPath shape;
        // Half a pixel of inset puts the 1-wide border on whole pixels inside the widget; on the
        // bare edge half of it would be cut off.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
        p.fillPath(shape, isDark() ? windowBackground(s) : QColor(Qt::white));
        p.setPen(QPen(isDark() ? QColor(255, 255, 255, 46) : QColor(0, 0, 0, 31), 1));
        p.drawPath(shape);
    }
};

// Plain text is forced because some texts come from the manager's state, such as a failure
// message. Characters that look like markup are then shown as they are.
QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A label with round ends: the radius is half of the text height plus both vertical paddings, so a
// 14-pixel font with 3 above and below gives 10. The style sheet lists the vertical padding first,
// the reverse of the parameters.
QLabel *capsule(const QString &text, const QFont &font, const QColor &color, const QColor &fill, int padH, int padV,
                QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    const int radius = (QFontMetrics(font).height() + 2 * padV) / 2;
    l->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: %3px; padding: %4px %5px;")
                             .arg(css(color), css(fill))
                             .arg(radius)
                             .arg(padV)
                             .arg(padH));
    return l;
}

// `style` is placed inside the QPushButton rule, so it must hold declarations only, without a
// selector or braces. The button refuses focus, so clicking it does not take the keyboard from the
// card, which listens for Escape.
QPushButton *button(const QString &text, const QFont &font, const QString &style, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setFont(font);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; %1 }").arg(style));
    return b;
}

QPushButton *textButton(const QString &text, int size, const QColor &color, QWidget *parent)
{
    return button(text, systemFont(size, QFont::Medium),
                  QStringLiteral("color: %1; background: transparent; padding: 0;").arg(css(color)), parent);
}

// A title and an optional row, then a description; the common text block of the contents.
QVBoxLayout *textBlock(QWidget *parent, const QString &title, int titleSize, QWidget *row, const QString &description,
                       bool descriptionPadded = true)
{
    // The layout returned has no parent yet; its caller adds it to the body's layout. The labels
    // belong to `parent` from the start.
    const ColorScheme s = ThemeController::shared().effectiveColorScheme();
    auto *block = new QVBoxLayout;
    block->setSpacing(4);
    auto *titleLabel = makeLabel(title, systemFont(titleSize, QFont::Bold), label(s), parent);
    titleLabel->setAlignment(Qt::AlignCenter);
    block->addWidget(titleLabel);
    // The row is optional, and a null pointer leaves the title directly above the description.
    if (row)
        block->addWidget(row, 0, Qt::AlignHCenter);
    // An empty description adds no label and no gap. The download state relies on this and appends
    // its own line to the block.
    if (!description.isEmpty()) {
        auto *text = makeLabel(description, systemFont(12), secondaryLabel(s), parent);
        text->setObjectName(QStringLiteral("description"));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        if (descriptionPadded)
            text->setContentsMargins(0, 4, 0, 0);
        // Nested layouts size a wrapped label for one line; reserve what it needs at the body's width.
        text->setMinimumHeight(text->heightForWidth(kCardWidth - 2 * 24));
        block->addWidget(text);
    }
    return block;
}

// Lays the items out from left to right. They may come without a parent: the container takes them
// over, so they are deleted along with the body it belongs to.
QWidget *row(QWidget *parent, int spacing, const QList<QWidget *> &items, int topPadding = 0)
{
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, topPadding, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *item : items) {
        item->setParent(container);
        layout->addWidget(item);
    }
    return container;
}

} // namespace

// The manager is held by reference and must outlive this widget. The card and its layout have to
// exist before the first refresh(), which fills them.
UpdateModalView::UpdateModalView(UpdateManager &manager, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(440);
    // Takes the keyboard, so Escape reaches it wherever the pointer is.
    setFocusPolicy(Qt::StrongFocus);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    m_card = new CardFrame(this);
    m_card->setFixedWidth(kCardWidth);
    // Equal stretches above and below keep the card centred when the widget is taller than the
    // card needs.
    root->addStretch(1);
    root->addWidget(m_card, 0, Qt::AlignHCenter);
    root->addStretch(1);
    m_cardLayout = new QVBoxLayout(m_card);
    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(0);

    connect(&m_manager, &UpdateManager::stateChanged, this, &UpdateModalView::refresh);
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this, &UpdateModalView::refresh);
    refresh();
}

// The shadow is made anew each time because its strength depends on the scheme. Setting the new
// effect, or null, also removes the old one.
void UpdateModalView::refresh()
{
    const bool dark = isDark();
    // Two shadows are drawn as one: the wider, softer one.
    m_card->setGraphicsEffect(m_drawsShadow ? shadow(QColor(0, 0, 0, dark ? 115 : 31), 18, 8, m_card) : nullptr);
    rebuildHeader();
    rebuildBody();
    m_card->update();
}

void UpdateModalView::setShowsInstallationNotice(bool shows)
{
    // An unchanged value returns early, which spares a rebuild of the whole card.
    if (m_installationNotice == shows)
        return;
    m_installationNotice = shows;
    refresh();
}

void UpdateModalView::setDrawsShadow(bool draws)
{
    m_drawsShadow = draws;
    setAttribute(Qt::WA_TranslucentBackground, draws);
    // The margin is the room in which the shadow is painted. With it, 390 for the card and 24 on
    // either side need 438 of the 440; without it the widget is exactly as wide as the card and no
    // longer translucent.
    const int margin = draws ? 24 : 0;
    layout()->setContentsMargins(margin, margin, margin, margin);
    setFixedWidth(draws ? 440 : kCardWidth);
    refresh();
}

void UpdateModalView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // While the installer runs, Escape does nothing unless the notice covers that state, the
        // same condition under which the header leaves out its close button. The key is accepted
        // in both cases, so a refused Escape does not travel on to the parent.
        if (m_installationNotice || m_manager.state().kind != UpdateState::Kind::installing)
            m_manager.dismiss();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void UpdateModalView::rebuildHeader()
{
    // Deleting the widget also takes it out of the card's layout, so headers do not pile up.
    delete m_header;
    m_header = new QWidget(m_card);
    auto *layout = new QHBoxLayout(m_header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    // The fixed height of 33 in this branch equals the 14 of top margin plus the 19 of the button
    // in the other, so the body does not jump when installing begins.
    if (m_manager.state().kind == UpdateState::Kind::installing && !m_installationNotice) {
        // Nothing may close the card while the installer runs; the header keeps its height.
        m_header->setFixedHeight(33);
    } else {
        layout->setContentsMargins(0, 14, 14, 0);
        const ColorScheme s = ThemeController::shared().effectiveColorScheme();
        auto *close = new QPushButton(m_header);
        close->setObjectName(QStringLiteral("closeButton"));
        close->setFlat(true);
        close->setFocusPolicy(Qt::NoFocus);
        close->setCursor(Qt::PointingHandCursor);
        close->setIcon(Icons::icon(QStringLiteral("xmark.circle.fill"), withOpacity(label(s), 0.35)));
        close->setIconSize(QSize(19, 19));
        close->setFixedSize(19, 19);
        close->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
        connect(close, &QPushButton::clicked, &m_manager, &UpdateManager::dismiss);
        layout->addWidget(close);
    }
    // Inserted at the top because the body of the previous refresh() is still in the layout at
    // this point.
    m_cardLayout->insertWidget(0, m_header);
    // Shown now, not on the layout's next turn, so the card never draws without it.
    m_header->show();
}

// Builds the contents for one state into a new widget and places it in the card only when it is
// complete, through finish(). A branch that returns early has to call finish() itself, or the card
// would stay without a body.
void UpdateModalView::rebuildBody()
{
    delete m_body;
    m_body = new QWidget(m_card);
    auto *body = new QVBoxLayout(m_body);
    body->setSpacing(14);
    body->setContentsMargins(24, 0, 24, 22);
    const ColorScheme s = ThemeController::shared().effectiveColorScheme();
    const bool dark = isDark();
    // A copy taken once, so the whole body describes a single state.
    const UpdateState state = m_manager.state();
    UpdateManager *manager = &m_manager;
    const QString current = UpdateManager::currentVersion();
    // A template that still needs its number: rounded.arg(10) gives "border-radius: 10px;". It is
    // appended after the colours have been filled in.
    const QString rounded = QStringLiteral("border-radius: %1px;");

    // A child added to a visible parent stays hidden until it is shown, hence the show(). The card
    // is resized before the outer widget, so the contents settle from the inside out.
    auto finish = [this] {
        m_cardLayout->addWidget(m_body);
        m_body->show();
        m_card->adjustSize();
        adjustSize();
    };
    // The tile at the top of most states. The symbol is set before the tile can be painted, and
    // the shadow belongs to the tile, so both go with the body.
    auto addTile = [&](const Gradient &gradient, const QColor &shadowColor, const QString &symbol, int size) {
        auto *tile = new IconTile(gradient, 1.0, m_body);
        tile->setSymbol(symbol, size);
        tile->setGraphicsEffect(shadow(shadowColor, 10, 4, tile));
        body->addWidget(tile, 0, Qt::AlignHCenter);
        return tile;
    };

    // The notice comes before the manager's state: whatever that is, the switch below is not
    // reached while the flag is set.
    if (m_installationNotice) {
        addTile(kPrimaryGradient, withOpacity(blue(s), 0.4), QStringLiteral("info.circle"), 28);
        body->addLayout(textBlock(m_body, QStringLiteral("Updates Come with Your Installation"), 18, nullptr,
                                  QStringLiteral("This copy of Quorel Resizer gets its updates from wherever it was "
                                                 "installed: your package manager, or a new build from the source.")));
        auto *ok =
                button(QStringLiteral("OK"), systemFont(12, QFont::Bold),
                       QStringLiteral("color: white; padding: 8px; background: %1; ").arg(cssGradient(kPrimaryGradient))
                               + rounded.arg(10),
                       m_body);
        ok->setObjectName(QStringLiteral("okButton"));
        // Closes the panel; the manager has nothing running.
        connect(ok, &QPushButton::clicked, manager, &UpdateManager::dismiss);
        body->addSpacing(4);
        body->addWidget(ok);
        finish();
        return;
    }

    switch (state.kind) {
    // Idle shares the contents of checking, so the card is not empty before a check has begun.
    case UpdateState::Kind::idle:
    case UpdateState::Kind::checking: {
        body->setContentsMargins(24, 10, 24, 32);
        // At an opacity of 0.15 the tile is only a hint of blue, so the spinner on it uses the
        // secondary text colour; the full-strength tile of the installing state has a white one.
        auto *tile = new IconTile(kPrimaryGradient, 0.15, m_body);
        auto *spinner = new Spinner(secondaryLabel(s), 23, tile);
        // The tile has no layout, so its child is centred by hand. The division is in whole
        // numbers: (58 - 23) / 2 gives 17, half a pixel off the centre.
        spinner->move((kTileSide - spinner->width()) / 2, (kTileSide - spinner->height()) / 2);
        body->addWidget(tile, 0, Qt::AlignHCenter);
        QVBoxLayout *text = textBlock(m_body, QStringLiteral("Checking for Updates"), 17, nullptr,
                                      QStringLiteral("Connecting to update server..."), false);
        body->addLayout(text);
        break;
    }
    case UpdateState::Kind::upToDate: {
        addTile(kGreenGradient, withOpacity(green(s), 0.35), QStringLiteral("checkmark"), 26);
        const QColor badgeText = dark ? rgb(0.35, 0.90, 0.55) : rgb(0.08, 0.52, 0.22);
        // The badges are created without a parent because row() adopts them.
        QWidget *badges = row(m_body, 6,
                              {capsule(QStringLiteral("Version ") + current, monospacedFont(11, QFont::DemiBold),
                                       badgeText, withOpacity(green(s), dark ? 0.2 : 0.12), 8, 3, nullptr),
                               capsule(QStringLiteral("Latest Release"), systemFont(11, QFont::DemiBold),
                                       secondaryLabel(s), withOpacity(label(s), 0.06), 8, 3, nullptr)});
        body->addLayout(textBlock(m_body, QStringLiteral("You're Up to Date"), 18, badges,
                                  QStringLiteral("Quorel Resizer ") + current
                                          + QStringLiteral(" is currently the newest version available.")));
        auto *done =
                button(QStringLiteral("Done"), systemFont(12, QFont::Bold),
                       QStringLiteral("color: white; padding: 8px; background: %1; ").arg(cssGradient(kPrimaryGradient))
                               + rounded.arg(10),
                       m_body);
        connect(done, &QPushButton::clicked, manager, &UpdateManager::dismiss);
        body->addSpacing(4);
        body->addWidget(done);
        break;
    }
    case UpdateState::Kind::available: {
        // The buttons' lambdas capture this by value, so a click acts on the version shown here
        // even if the manager's state has since changed.
        const UpdateInfo update = state.update;
        addTile(kPrimaryGradient, withOpacity(blue(s), 0.4), QStringLiteral("arrow.down.circle.fill"), 30);
        auto *arrow = new QLabel;
        arrow->setPixmap(Icons::pixmap(QStringLiteral("arrow.right"), secondaryLabel(s), 9, devicePixelRatioF()));
        arrow->setStyleSheet(QStringLiteral("background: transparent;"));
        QWidget *versions = row(m_body, 6,
                                {makeLabel(QStringLiteral("v") + current, monospacedFont(11, QFont::Medium),
                                           secondaryLabel(s), nullptr),
                                 arrow,
                                 capsule(QStringLiteral("v") + update.version, monospacedFont(11, QFont::Bold),
                                         linkBlue(), withOpacity(blue(s), dark ? 0.22 : 0.12), 6, 2, nullptr)});
        body->addLayout(
                textBlock(m_body, QStringLiteral("New Version Available!"), 18, versions,
                          QStringLiteral("Quorel Resizer ") + update.version
                                  + QStringLiteral(" is ready to install with performance improvements and updates.")));
        auto *actions = new QVBoxLayout;
        actions->setSpacing(8);
        auto *automatic = button(
                QStringLiteral("Update Automatically"), systemFont(13, QFont::Bold),
                QStringLiteral("color: white; padding: 10px; background: %1; ").arg(cssGradient(kPrimaryGradient))
                        + rounded.arg(11),
                m_body);
        automatic->setIcon(Icons::icon(QStringLiteral("sparkles"), Qt::white));
        automatic->setIconSize(QSize(symbolPixelSize(13), symbolPixelSize(13)));
        automatic->setGraphicsEffect(shadow(withOpacity(blue(s), 0.35), 6, 3, automatic));
        connect(automatic, &QPushButton::clicked, manager, [manager, update] { manager->startAutoUpdate(update); });
        actions->addWidget(automatic);
        auto *browser = textButton(QStringLiteral("Download via Browser"), 11, linkBlue(), nullptr);
        auto *skip = textButton(QStringLiteral("Skip"), 11, secondaryLabel(s), nullptr);
        auto *cancel = textButton(QStringLiteral("Cancel"), 11, secondaryLabel(s), nullptr);
        connect(browser, &QPushButton::clicked, manager, [manager, update] { manager->openDownload(update); });
        connect(skip, &QPushButton::clicked, manager, [manager, update] { manager->skipVersion(update.version); });
        connect(cancel, &QPushButton::clicked, manager, &UpdateManager::dismiss);
        const QColor dot = withOpacity(label(s), 0.2);
        // Browser, skip and cancel are set apart by faint bullets. The final 2 is the row's top
        // padding.
        QWidget *links = row(m_body, 12,
                             {browser, makeLabel(QStringLiteral("\u2022"), systemFont(11), dot, nullptr), skip,
                              makeLabel(QStringLiteral("\u2022"), systemFont(11), dot, nullptr), cancel},
                             2);
        actions->addWidget(links, 0, Qt::AlignHCenter);
        body->addLayout(actions);
        break;
    }
    case UpdateState::Kind::downloading: {
        addTile(kPrimaryGradient, withOpacity(blue(s), 0.4), QStringLiteral("arrow.down.circle.fill"), 28);
        // No description is passed; the amount label goes into the same block instead, right under
        // the title and with its spacing.
        auto *block = textBlock(m_body, QStringLiteral("Downloading Update..."), 18, nullptr, {});
        // The fraction is cut off, not rounded: 0.999 shows as 99, and 100 appears once the
        // progress reaches 1.
        const int percent = int(state.progress * 100);
        // The last "%" has no digit after it, so arg() leaves it in the text as the percent sign.
        auto *amount =
                makeLabel(QStringLiteral("%1 of %2 (%3%)").arg(state.receivedBytes, state.totalBytes).arg(percent),
                          monospacedFont(12, QFont::Medium), linkBlue(), m_body);
        amount->setObjectName(QStringLiteral("amount"));
        amount->setAlignment(Qt::AlignCenter);
        block->addWidget(amount);
        body->addLayout(block);
        auto *bar = new QProgressBar(m_body);
        // A thousand steps let the bar move more finely than the percentage: 0.4567 sets 456 here
        // while the text says 45.
        bar->setRange(0, 1000);
        // A progress bar ignores values outside its range and would stay at its start, so the
        // progress is clamped first; 1.02 fills the bar.
        bar->setValue(int(std::clamp(state.progress, 0.0, 1.0) * 1000));
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                          "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                                   .arg(css(withOpacity(label(s), 0.1)), css(rgb(0.10, 0.65, 1.00))));
        auto *barRow = new QHBoxLayout;
        barRow->setContentsMargins(8, 0, 8, 0);
        barRow->addWidget(bar);
        body->addLayout(barRow);
        auto *cancel = textButton(QStringLiteral("Cancel Download"), 11, secondaryLabel(s), m_body);
        cancel->setContentsMargins(0, 2, 0, 0);
        // Goes to cancelDownload(), unlike the close button and Escape, which call dismiss()
        // during a download too.
        connect(cancel, &QPushButton::clicked, manager, &UpdateManager::cancelDownload);
        body->addWidget(cancel, 0, Qt::AlignHCenter);
        break;
    }
    // Offers no button at all; with the header's close button and Escape also off, the state ends
    // only when the manager changes it.
    case UpdateState::Kind::installing: {
        body->setContentsMargins(24, 8, 24, 30);
        auto *tile = new IconTile(kPrimaryGradient, 1.0, m_body);
        tile->setGraphicsEffect(shadow(withOpacity(blue(s), 0.4), 10, 4, tile));
        auto *spinner = new Spinner(Qt::white, 24, tile);
        spinner->move((kTileSide - spinner->width()) / 2, (kTileSide - spinner->height()) / 2);
        body->addWidget(tile, 0, Qt::AlignHCenter);
        body->addLayout(textBlock(m_body, QStringLiteral("Installing & Relaunching..."), 18, nullptr,
                                  QStringLiteral("Replacing Quorel Resizer with the newest version and restarting."),
                                  false));
        break;
    }
    case UpdateState::Kind::failed: {
        addTile(kRedGradient, withOpacity(red(s), 0.35), QStringLiteral("exclamationmark.triangle.fill"), 26);
        // With an empty message the block is just the title, since textBlock() leaves the
        // description out.
        body->addLayout(textBlock(m_body, QStringLiteral("Update Failed"), 18, nullptr, state.message));
        auto *again = button(QStringLiteral("Try Again"), systemFont(12, QFont::DemiBold),
                             QStringLiteral("color: %1; padding: 8px; background: %2; ")
                                             .arg(css(label(s)), css(withOpacity(label(s), 0.08)))
                                     + rounded.arg(15),
                             m_body);
        auto *dismiss =
                button(QStringLiteral("Dismiss"), systemFont(12, QFont::Bold),
                       QStringLiteral("color: white; padding: 8px; background: %1; ").arg(css(secondaryLabel(s)))
                               + rounded.arg(15),
                       m_body);
        connect(again, &QPushButton::clicked, manager, [manager] { manager->checkForUpdates(true); });
        connect(dismiss, &QPushButton::clicked, manager, &UpdateManager::dismiss);
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(10);
        buttons->setContentsMargins(0, 4, 0, 0);
        // Equal stretch factors give both buttons the same width whatever their texts: (390 - 48 -
        // 10) / 2 = 166 each.
        buttons->addWidget(again, 1);
        buttons->addWidget(dismiss, 1);
        body->addLayout(buttons);
        break;
    }
    }
    finish();
}

} // namespace quorel
