/*
 * Shows a one-line estimate and an optional warning panel, both read from the current
 * BatchEstimator. The estimator's and the queue's signals lead to refresh, which fetches the texts
 * anew and decides whether the footer is visible at all. Colours follow a separate path:
 * applyColors tints the labels and symbols, while paintEvent looks up the background colours on
 * each repaint.
 */
#include "views/BatchEstimateFooter.h"

#include "models/BatchEstimator.h"
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/ElidingLabel.h"
#include "views/Icons.h"
#include "views/QueuePalette.h"
#include "views/TintedPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quorel {

using namespace QueuePalette;

BatchEstimateFooter::BatchEstimateFooter(ResizerQueue &queue, QWidget *parent)
    : QWidget(parent)
    , m_queue(queue)
{
    setObjectName(QStringLiteral("batchEstimateFooter"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 8);
    column->setSpacing(6);

    auto *row = new QHBoxLayout;
    row->setSpacing(6);
    m_clock = new QLabel(this);
    row->addWidget(m_clock, 0, Qt::AlignVCenter);
    m_summary = new ElidingLabel(Qt::ElideRight, this);
    m_summary->setObjectName(QStringLiteral("estimateSummary"));
    m_summary->setFont(systemFont(11));
    // The Ignored width keeps a long estimate from forcing the footer wider; the label takes the
    // space left in the row and elides the rest.
    m_summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_summary, 1);
    column->addLayout(row);

    m_warning = new TintedPanel([](ColorScheme s) { return withOpacity(red(s), 0.1); }, 6, this);
    m_warning->setObjectName(QStringLiteral("processorWarning"));
    auto *warningRow = new QHBoxLayout(m_warning);
    warningRow->setContentsMargins(8, 6, 8, 6);
    warningRow->setSpacing(6);
    m_warningIcon = new QLabel(m_warning);
    // Top alignment keeps the symbol beside the first line when the warning wraps onto several.
    warningRow->addWidget(m_warningIcon, 0, Qt::AlignTop);
    m_warningText = new QLabel(m_warning);
    m_warningText->setFont(systemFont(11, QFont::Medium));
    m_warningText->setTextFormat(Qt::PlainText);
    m_warningText->setWordWrap(true);
    warningRow->addWidget(m_warningText, 1);
    column->addWidget(m_warning);

    connect(&m_queue, &ResizerQueue::isProcessingChanged, this, &BatchEstimateFooter::refresh);
    // The explicit update is needed because the background is painted from the scheme, not held in
    // a child that applyColors recolours.
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this, [this] {
        applyColors();
        update();
    });
    applyColors();
    refresh();
}

void BatchEstimateFooter::setEstimator(BatchEstimator *estimator)
{
    // Without this, a replaced estimator would go on triggering refreshes, and setting the same
    // one twice would refresh twice per change. If the old one has been destroyed, the QPointer
    // reads null and there is nothing to disconnect.
    if (m_estimator)
        disconnect(m_estimator, nullptr, this, nullptr);
    m_estimator = estimator;
    if (estimator)
        connect(estimator, &BatchEstimator::estimateChanged, this, &BatchEstimateFooter::refresh);
    refresh();
}

void BatchEstimateFooter::applyColors()
{
    const ColorScheme s = scheme();
    setTextColor(m_summary, secondaryLabel(s));
    setTextColor(m_warningText, label(s));
    setSymbol(m_clock, QStringLiteral("clock"), secondaryLabel(s), 11);
    setSymbol(m_warningIcon, QStringLiteral("exclamationmark.triangle.fill"), red(s), 11);
}

void BatchEstimateFooter::refresh()
{
    // With no estimator both texts are empty, which hides the footer. That is its state at the end
    // of the constructor.
    const QString summary = m_estimator ? m_estimator->estimate().summaryText() : QString();
    const QString warning = m_estimator ? m_estimator->estimate().processorWarningText() : QString();
    const bool shown = !summary.isEmpty() && !m_queue.isProcessing();
    // Hidden labels keep their previous texts; they are rewritten before the footer is shown
    // again.
    if (shown) {
        m_summary->setFullText(QStringLiteral("Estimate: ") + summary);
        m_warningText->setText(warning);
        m_warning->setVisible(!warning.isEmpty());
    }
    setVisible(shown);
}

void BatchEstimateFooter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const ColorScheme s = scheme();
    painter.fillRect(rect(), windowBackground(s));
    // The control colour is translucent here, so it needs the window colour painted beneath it.
    // The separator then covers the top pixel row.
    painter.fillRect(rect(), withOpacity(controlBackground(s), 0.6));
    painter.fillRect(QRect(0, 0, width(), 1), separator(s));
}

} // namespace quorel
