/*
 * Builds the work area for a queue that holds items and keeps its header in step with that queue.
 * The constructor assembles header, progress bar, divider and row list, connects the queue's and
 * the theme's signals, then colours and fills everything once. Each refresh derives texts,
 * visibility and enabled states from the queue; the only batch state kept here is the flag for a
 * refresh already on its way. Button clicks go to the queue, and the header is re-read when the
 * queue signals a change. Backgrounds look up the colour scheme whenever they paint, while labels
 * and symbols have to be recoloured after a theme change.
 */
#include "views/BatchQueueView.h"

#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/Icons.h"
#include "views/QueueItemDelegate.h"
#include "views/QueueListModel.h"
#include "views/QueueListView.h"
#include "views/QueuePalette.h"
#include "views/QueueProgressBar.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace quorel {

using namespace QueuePalette;

namespace {

// A borderless text button: its label alone, dimmed while disabled or pressed.
class TextButton : public QAbstractButton
{
public:
    TextButton(const QString &text, QWidget *parent)
        : QAbstractButton(parent)
    {
        setText(text);
        setFont(systemFont(11));
        setCursor(Qt::ArrowCursor);
        // A Tab stop like the toolbar's buttons; a click leaves the focus where it was.
        setFocusPolicy(Qt::TabFocus);
    }

    void setColor(const QColor &color)
    {
        m_color = color;
        update();
    }

    // The label gets 4 pixels on either side and 2 above and below, so text measuring 60 by 14
    // asks for 68 by 18.
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // Room for the focus ring around the text.
        return QSize(metrics.horizontalAdvance(text()) + 8, metrics.height() + 4);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor color = m_color;
        // Disabled is tested first, so it wins over pressed; the two opacities never combine.
        if (!isEnabled())
            color = withOpacity(color, 0.35);
        else if (isDown())
            color = withOpacity(color, 0.6);
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(accent(scheme()), 1.5));
            painter.setBrush(Qt::NoBrush);
            // The inset is half of the 1.5 pen, which keeps the whole stroke inside the widget
            // instead of clipping its outer half.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
        }
    }

private:
    QColor m_color;
};

// The header's own background: control colour at 0.6 over the window colour.
class HeaderBackground : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const ColorScheme s = scheme();
        // The opaque window colour goes down first so that the translucent fill after it blends
        // with a known colour.
        painter.fillRect(rect(), windowBackground(s));
        painter.fillRect(rect(), withOpacity(controlBackground(s), 0.6));
    }
};

// A line one pixel high between header and list. It lays the separator over the window colour, so
// a translucent separator blends with that colour.
class Divider : public QWidget
{
public:
    explicit Divider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const ColorScheme s = scheme();
        painter.fillRect(rect(), windowBackground(s));
        painter.fillRect(rect(), separator(s));
    }
};

// Plain text format keeps QLabel from interpreting any markup in the strings it is given.
QLabel *makeLabel(const QFont &font, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

BatchQueueView::BatchQueueView(ResizerQueue &queue, ResizerOptions &options, QWidget *parent)
    : QWidget(parent)
    , m_queue(queue)
    , m_options(options)
{
    setObjectName(QStringLiteral("batchQueueView"));

    m_header = new HeaderBackground(this);
    auto *summary = new QHBoxLayout;
    summary->setContentsMargins(16, 10, 16, 10);
    summary->setSpacing(14);

    auto *count = new QHBoxLayout;
    count->setSpacing(6);
    m_countIcon = new QLabel(m_header);
    m_countText = makeLabel(systemFont(13, QFont::DemiBold), m_header);
    m_countText->setObjectName(QStringLiteral("itemCount"));
    count->addWidget(m_countIcon);
    count->addWidget(m_countText);
    summary->addLayout(count);

    // Fills the two member pointers through its reference parameters and returns the row around
    // them. Icon and text share one widget, so refresh() hides both with a single call and the
    // header layout closes the gap.
    auto makeBadge = [this](QLabel *&icon, QLabel *&text, const char *name) {
        auto *badge = new QWidget(m_header);
        badge->setObjectName(QLatin1String(name));
        auto *row = new QHBoxLayout(badge);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        icon = new QLabel(badge);
        text = makeLabel(systemFont(12), badge);
        row->addWidget(icon);
        row->addWidget(text);
        return badge;
    };
    m_doneBadge = makeBadge(m_doneIcon, m_doneText, "doneBadge");
    m_failedBadge = makeBadge(m_failedIcon, m_failedText, "failedBadge");
    summary->addWidget(m_doneBadge);
    summary->addWidget(m_failedBadge);

    m_percentage = makeLabel(monospacedFont(12, QFont::DemiBold), m_header);
    m_percentage->setObjectName(QStringLiteral("percentage"));
    summary->addWidget(m_percentage);
    summary->addStretch(1);

    auto *clearDone = new TextButton(QStringLiteral("Clear Done"), m_header);
    auto *clearAll = new TextButton(QStringLiteral("Clear All"), m_header);
    clearDone->setObjectName(QStringLiteral("clearDone"));
    clearAll->setObjectName(QStringLiteral("clearAll"));
    // The members have the base type because TextButton is local to this file. applyColors() and
    // refresh() cast them back with static_cast, so they must always point to a TextButton.
    m_clearDone = clearDone;
    m_clearAll = clearAll;
    summary->addWidget(m_clearDone);
    summary->addWidget(m_clearAll);
    connect(m_clearDone, &QAbstractButton::clicked, this, [this] { m_queue.clearCompleted(); });
    connect(m_clearAll, &QAbstractButton::clicked, this, [this] { m_queue.clearAll(); });

    m_progress = new QueueProgressBar(m_header);
    m_progress->setObjectName(QStringLiteral("overallProgress"));

    auto *headerLayout = new QVBoxLayout(m_header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(0);
    headerLayout->addLayout(summary);
    headerLayout->addWidget(m_progress);

    m_divider = new Divider(this);

    m_list = new QueueListView(queue, this);
    m_model = new QueueListModel(queue, this);
    m_delegate = new QueueItemDelegate(queue, options, m_list);
    // Qt's item views do not take ownership of the model or the delegate they are given.
    m_list->setModel(m_model);
    m_list->setItemDelegate(m_delegate);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_header);
    layout->addWidget(m_divider);
    layout->addWidget(m_list, 1);

    connect(&queue, &ResizerQueue::changed, this, &BatchQueueView::refresh);
    // One item's change can alter the counts; many arrive together, so they share one refresh.
    connect(&queue, &ResizerQueue::itemChanged, this, &BatchQueueView::scheduleRefresh);
    // Both calls are needed: applyColors() leaves out Clear All, whose colour depends on the item
    // count and is set in refresh().
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this, [this] {
        applyColors();
        refresh();
    });
    applyColors();
    refresh();
}

// Truncation keeps 100 for a finished batch: 0.999 gives 99, and only 1.0 gives 100.
long long BatchQueueView::percentageOf(double overallProgress)
{
    return static_cast<long long>(std::trunc(overallProgress * 100.0));
}

// Posts one refresh to the event loop and ignores further requests until it has run, so fifty item
// changes in one go cost one header update. With this view as the context object, Qt drops the
// posted call if the view is destroyed first.
void BatchQueueView::scheduleRefresh()
{
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

// Pushes the current scheme's colours into widgets that store them. The header and the divider
// store none, so a repaint is enough for them.
void BatchQueueView::applyColors()
{
    const ColorScheme s = scheme();
    setTextColor(m_countText, label(s));
    setTextColor(m_doneText, secondaryLabel(s));
    setTextColor(m_failedText, secondaryLabel(s));
    setTextColor(m_percentage, blue(s));
    setSymbol(m_countIcon, QStringLiteral("photo.stack"), label(s), 13);
    setSymbol(m_doneIcon, QStringLiteral("checkmark.circle.fill"), green(s), 12);
    setSymbol(m_failedIcon, QStringLiteral("exclamationmark.triangle.fill"), red(s), 12);
    static_cast<TextButton *>(m_clearDone)->setColor(label(s));
    m_progress->setColors(blue(s), withOpacity(label(s), 0.1));
    m_list->refreshColors();
    m_header->update();
    m_divider->update();
}

void BatchQueueView::refresh()
{
    // Cleared before the queue is read, so a change signalled from here on posts a new refresh. A
    // direct call may also clear it while a posted one is waiting; that one then merely repeats
    // the work.
    m_refreshPending = false;
    const qsizetype items = m_queue.items().size();
    const qsizetype completed = m_queue.completedCount();
    const qsizetype failed = m_queue.failedCount();
    const bool processing = m_queue.isProcessing();

    // One item reads "1 image"; every other count takes the plural, including "0 images".
    m_countText->setText(QStringLiteral("%1 %2").arg(items).arg(items == 1 ? QStringLiteral("image")
                                                                          : QStringLiteral("images")));
    m_doneText->setText(QStringLiteral("%1 done").arg(completed));
    m_doneBadge->setVisible(completed > 0);
    m_failedText->setText(QStringLiteral("%1 failed").arg(failed));
    m_failedBadge->setVisible(failed > 0);

    // Text and bar get their values before they are shown. Outside a batch they are hidden and
    // keep their last values.
    if (processing) {
        const double overall = m_queue.overallProgress();
        m_percentage->setText(QStringLiteral("• %1%").arg(percentageOf(overall)));
        m_progress->setValue(overall);
    }
    m_percentage->setVisible(processing);
    m_progress->setVisible(processing);

    // Clear Done is blocked while a batch runs; Clear All depends on the item count alone and
    // stays available.
    m_clearDone->setEnabled(completed > 0 && !processing);
    m_clearAll->setEnabled(items > 0);
    const ColorScheme s = scheme();
    // With an empty queue the button is disabled too, so TextButton dims this secondary colour
    // further when painting.
    static_cast<TextButton *>(m_clearAll)->setColor(items > 0 ? red(s) : secondaryLabel(s));
}

} // namespace quorel
