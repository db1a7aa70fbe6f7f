/*
 * Builds the model menu once from the catalog and paints the card by hand, with two lines of text
 * between an icon and a chevron. Catalog entries carry their model id as action data, and both
 * setters find entries by it. The setters store what they are given and request a repaint, and
 * paintEvent reads that state back. Choices go outwards as signals: triggering an entry does not
 * change m_model, so the owner has to answer modelChosen with setSelectedModel for the card to
 * follow.
 */
#include "views/ModelMenuCard.h"

#include "views/Icons.h"
#include "views/QueuePalette.h"
#include "views/TrailingCheckMenuStyle.h"

#include <QActionGroup>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

namespace quorel {

using namespace QueuePalette;

namespace {
constexpr int kInset = 8;
constexpr int kSpacing = 8;
constexpr int kIconColumn = 20;
} // namespace

ModelMenuCard::ModelMenuCard(QWidget *parent)
    : QPushButton(parent)
{
    setFlat(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("AI Upscale Model"));

    m_menu = new QMenu(this);
    // The chosen model carries a check mark after its name.
    TrailingCheckMenuStyle::apply(m_menu);
    auto *group = new QActionGroup(m_menu);
    group->setExclusive(true);
    for (const UpscaleModel &model : UpscaleModel::allModels()) {
        QAction *action = m_menu->addAction(model.name);
        action->setCheckable(true);
        action->setData(model.id);
        group->addAction(action);
        // Listens to triggered rather than toggled, because setChecked emits toggled as well and
        // setSelectedModel would then look like a user's choice. The model is captured by value,
        // so the entry does not depend on the loop's reference.
        connect(action, &QAction::triggered, this, [this, model] { Q_EMIT modelChosen(model); });
    }
    m_menu->addSeparator();
    m_installFiles = m_menu->addAction(QStringLiteral("Install Model\u2026"));
    connect(m_installFiles, &QAction::triggered, this, [this] { Q_EMIT installRequested(false); });
    m_installFolder = m_menu->addAction(QStringLiteral("Install Model from Folder\u2026"));
    connect(m_installFolder, &QAction::triggered, this, [this] { Q_EMIT installRequested(true); });
    setMenu(m_menu);
    setSelectedModel(UpscaleModel::standard);
}

void ModelMenuCard::setSelectedModel(const UpscaleModel &model)
{
    m_model = model;
    // This also visits the separator and the install entries, which are not checkable and so show
    // no mark. An id that matches no catalog entry leaves the catalog unchecked while the card
    // still shows the given model.
    for (QAction *action : m_menu->actions())
        action->setChecked(action->data().toString() == model.id);
    setToolTip(model.name);
    update();
}

QString ModelMenuCard::notInstalledSuffix()
{
    return QStringLiteral(" (not installed)");
}

// Replaces the previous set rather than adding to it. The selection stays as it is even when the
// chosen model is in the set.
void ModelMenuCard::setMissingModels(const QSet<QString> &modelIds)
{
    m_missing = modelIds;
    for (const UpscaleModel &model : UpscaleModel::allModels()) {
        for (QAction *action : m_menu->actions()) {
            if (action->data().toString() != model.id)
                continue;
            const bool missing = m_missing.contains(model.id);
            // Greyed, not hidden: the user sees what the catalog offers and what to install.
            action->setEnabled(!missing);
            // Starting from the catalog name keeps the suffix from piling up over repeated calls,
            // and drops it once the model is installed.
            action->setText(missing ? model.name + notInstalledSuffix() : model.name);
        }
    }
    update();
}

QSize ModelMenuCard::sizeHint() const
{
    const int nameH = QFontMetrics(systemFont(13, QFont::DemiBold)).height();
    const int descriptionH = QFontMetrics(systemFont(10)).height();
    return QSize(240, kInset + nameH + 2 + descriptionH + kInset);
}

QSize ModelMenuCard::minimumSizeHint() const
{
    return QSize(120, sizeHint().height());
}

void ModelMenuCard::paintEvent(QPaintEvent *)
{
    const ColorScheme s = scheme();
    const qreal dpr = devicePixelRatioF();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    QColor face = controlBackground(s);
    // A factor below 100 makes darker() lighten: 80 multiplies the brightness by 1.25 in the dark
    // scheme, while 106 divides it by 1.06 in the light one.
    if (isDown())
        face = face.darker(s == ColorScheme::dark ? 80 : 106);
    painter.fillPath(card, face);
    painter.strokePath(card, QPen(withOpacity(secondaryLabel(s), 0.2), 1));
    if (hasFocus())
        painter.strokePath(card, QPen(withOpacity(accent(s), 0.6), 2));

    const QRectF content = QRectF(rect()).adjusted(kInset, kInset, -kInset, -kInset);
    const int iconSide = symbolPixelSize(16);
    painter.drawPixmap(QPointF(content.left() + (kIconColumn - iconSide) / 2.0, content.center().y() - iconSide / 2.0),
                       Icons::pixmap(m_model.iconName, accent(s), iconSide, dpr));

    const int chevronSide = symbolPixelSize(10);
    const QRectF chevron(content.right() - chevronSide, content.center().y() - chevronSide / 2.0, chevronSide,
                         chevronSide);
    painter.drawPixmap(chevron.topLeft(),
                       Icons::pixmap(QStringLiteral("chevron.up.chevron.down"), secondaryLabel(s), chevronSide, dpr));

    const QFont nameFont = systemFont(13, QFont::DemiBold);
    const QFont descriptionFont = systemFont(10);
    const qreal textLeft = content.left() + kIconColumn + kSpacing;
    // On a card 240 wide with a chevron of 10, the chevron starts at 222 and the text at 36,
    // leaving 222 - 8 - 36 = 178. A very narrow card would give a negative width, hence the floor
    // of zero.
    const qreal textWidth = std::max(0.0, chevron.left() - kSpacing - textLeft);
    const qreal nameH = QFontMetricsF(nameFont).height();
    const qreal descriptionH = QFontMetricsF(descriptionFont).height();
    const qreal top = content.center().y() - (nameH + 2 + descriptionH) / 2;

    painter.setFont(nameFont);
    painter.setPen(label(s));
    painter.drawText(QRectF(textLeft, top, textWidth, nameH), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(nameFont).elidedText(m_model.name, Qt::ElideRight, textWidth));
    // A chosen model without its files says so where its description would be.
    const bool missing = m_missing.contains(m_model.id);
    painter.setFont(descriptionFont);
    painter.setPen(missing ? red(s) : secondaryLabel(s));
    const QString description = missing ? QStringLiteral("Not installed \u2014 install it from this menu")
                                        : m_model.shortDescription;
    painter.drawText(QRectF(textLeft, top + nameH + 2, textWidth, descriptionH), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(descriptionFont).elidedText(description, Qt::ElideRight, textWidth));
}

} // namespace quorel
