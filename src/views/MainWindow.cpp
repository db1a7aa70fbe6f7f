/*
 * Assembles the application's window and keeps it in step with the queue and the options, which it
 * holds by reference. User actions change the queue or the options; their change signals then run
 * the refresh methods, which bring the work area, side bar, preview sheet and alert to the state
 * read back at that moment. Closing a dialog travels the other way and resets the queue's flag.
 * The divider lies outside the layout, so an event filter on its slot and the central widget moves
 * it along. Saved geometry, pending files and the restore offer are handed in by the caller
 * through separate methods.
 */
#include "views/MainWindow.h"

#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "theme/ThemeController.h"
#include "views/BatchEstimateFooter.h"
#include "views/BatchQueueView.h"
#include "views/DropZoneView.h"
#include "views/NoticeBar.h"
#include "views/PreviewSheet.h"
#include "views/QueuePalette.h"
#include "views/RestoreQueueBar.h"
#include "views/SettingsSidebar.h"
#include "views/SidebarColumn.h"
#include "views/SidebarDivider.h"
#include "views/ToolbarView.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorel {

namespace {

// The "Cannot Start Processing" alert, wide enough that a title bar shows its whole title beside
// the window buttons: a message box sizes itself for its texts and only about 50 points more than
// the title.
class ValidationAlert : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override
    {
        // The base class lays the box out and fixes its size here, so the width can only be judged
        // and widened afterwards.
        QMessageBox::showEvent(event);
        QFont titleFont = font();
        titleFont.setBold(true);
        // Measured in bold because a title bar may draw its title that way. A title 230 wide gives
        // 230 + 200 = 430, and a box already that wide is left alone.
        const int wanted =
                QFontMetrics(titleFont).horizontalAdvance(windowTitle()) + MainWindow::kAlertTitleBarAllowance;
        if (width() >= wanted)
            return;
        layout()->activate();
        // Wrapped text needs fewer lines in a wider box, so the height is asked for the new width.
        // The larger of this and the current height is used, so the box never shrinks.
        const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(wanted)
                                                         : layout()->totalMinimumSize().height();
        setFixedSize(wanted, std::max(height, this->height()));
    }
};

} // namespace

// The event filter uses the divider, the side-bar column and the animation without null checks, so
// all three must exist before the window is first resized. The two references are kept for the
// window's lifetime, so both objects must outlive it.
MainWindow::MainWindow(ResizerQueue &queue, ResizerOptions &options, QWidget *parent)
    : QMainWindow(parent)
    , m_queue(queue)
    , m_options(options)
{
    setWindowTitle(QStringLiteral("Quorel Resizer"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    m_toolbar = new ToolbarView(m_queue, this);
    addToolBar(Qt::TopToolBarArea, m_toolbar);
    connect(m_toolbar, &ToolbarView::aboutRequested, this, &MainWindow::showAboutWindowRequested);
    connect(m_toolbar, &ToolbarView::sidebarToggleRequested, this, &MainWindow::toggleSidebarAnimated);
    connect(m_toolbar, &ToolbarView::startRequested, this, &MainWindow::startProcessing);

    auto *root = new QWidget(this);
    root->setObjectName(QStringLiteral("mainWindowRoot"));
    // The window's minimum height holds the toolbar too; the content takes what is left of it
    // rather than running out of the window's bottom edge.
    root->setMinimumWidth(kMinimumWidth);
    auto *row = new QHBoxLayout(root);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    buildWorkArea();
    row->addWidget(m_workArea, 1);

    m_dividerSlot = new QWidget(root);
    m_dividerSlot->setObjectName(QStringLiteral("sidebarDividerSlot"));
    m_dividerSlot->setFixedWidth(1);
    m_dividerSlot->installEventFilter(this);
    row->addWidget(m_dividerSlot);

    m_sidebarColumn = new SidebarColumn(m_options, root);
    m_settingsSidebar = new SettingsSidebar(m_options, m_queue);
    m_sidebarColumn->setContent(m_settingsSidebar);
    row->addWidget(m_sidebarColumn);

    // A child of the root but not added to the row, so no layout moves it; placeDivider() does so
    // by hand over the slot.
    m_divider = new SidebarDivider(m_options, root);
    m_divider->setObjectName(QStringLiteral("sidebarDivider"));
    root->installEventFilter(this);
    setCentralWidget(root);

    m_sidebarAnimation = new QVariantAnimation(this);
    m_sidebarAnimation->setDuration(kSidebarAnimationMs);
    m_sidebarAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_sidebarAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { m_sidebarColumn->setFixedWidth(value.toInt()); });
    // Reached only when the animation runs to its end, since stop() halfway does not emit
    // finished. The column stays visible while it shrinks, and is hidden here if the option says
    // so.
    connect(m_sidebarAnimation, &QVariantAnimation::finished, this, [this] {
        m_sidebarColumn->refresh();
        m_sidebarColumn->setVisible(m_options.showSidebar());
        // Lay out now: the last frame and the end can fall in one timer tick, and the work area
        // must not keep the width of a frame before the end.
        if (QLayout *layout = centralWidget()->layout())
            layout->activate();
    });

    m_previewSheet = new PreviewSheet(this);
    connect(m_previewSheet, &PreviewSheet::openRequested, &m_queue, &ResizerQueue::openImage);
    connect(m_previewSheet, &PreviewSheet::revealRequested, &m_queue, &ResizerQueue::revealInFileManager);
    // Runs however the sheet closes. When the queue itself dropped the flag, refreshPreviewSheet()
    // rejected the sheet and the flag is already false; when the user closed it, the flag is
    // cleared here. The sheet is hidden by then, so the refresh this triggers finds nothing to
    // close.
    connect(m_previewSheet, &QDialog::finished, this, [this] {
        m_queue.setPreviewItem({});
        if (m_queue.isShowingPreview())
            m_queue.setIsShowingPreview(false);
    });

    m_validationAlert = new ValidationAlert(this);
    m_validationAlert->setObjectName(QStringLiteral("validationAlert"));
    m_validationAlert->setWindowModality(Qt::WindowModal);
    m_validationAlert->setIcon(QMessageBox::Warning);
    m_validationAlert->setWindowTitle(QStringLiteral("Cannot Start Processing"));
    m_validationAlert->setText(QStringLiteral("Cannot Start Processing"));
    // A plain "OK": a standard button would carry the desktop's icon for it, a tick that says
    // nothing here.
    QPushButton *ok = m_validationAlert->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    m_validationAlert->setDefaultButton(ok);
    m_validationAlert->setEscapeButton(ok);
    connect(m_validationAlert, &QMessageBox::finished, this, [this] {
        m_queue.setValidationAlertMessage(std::nullopt);
        if (m_queue.isShowingValidationAlert())
            m_queue.setIsShowingValidationAlert(false);
    });

    connect(&m_queue, &ResizerQueue::itemsChanged, this, &MainWindow::refreshWorkArea);
    connect(&m_queue, &ResizerQueue::isShowingPreviewChanged, this, &MainWindow::refreshPreviewSheet);
    connect(&m_queue, &ResizerQueue::isShowingValidationAlertChanged, this, &MainWindow::refreshValidationAlert);
    connect(&m_queue, &ResizerQueue::validationAlertMessageChanged, this, &MainWindow::refreshValidationAlert);
    connect(&m_options, &ResizerOptions::showSidebarChanged, this, &MainWindow::refreshSidebar);
    connect(&ThemeController::shared(), &ThemeController::effectiveColorSchemeChanged, this,
            [this] { centralWidget()->update(); });

    // The signals above report changes only, so the state the queue and options already have is
    // applied once by hand.
    refreshWorkArea();
    refreshSidebar();
    refreshPreviewSheet();
    refreshValidationAlert();
}

MainWindow::~MainWindow() = default;

namespace {
// Names of stored settings: after a rename, restoreWindowState() finds nothing under the new key
// and ignores the value saved before.
const QString kGeometryKey = QStringLiteral("mainWindow/geometry");
const QString kSidebarWidthKey = QStringLiteral("mainWindow/sidebarWidth");
} // namespace

SettingsSidebar *MainWindow::settingsSidebar() const
{
    return m_settingsSidebar.data();
}

// The side bar is held by a guarded pointer that turns null if the widget is destroyed; the query
// is then dropped.
void MainWindow::setGpuQuery(std::function<void(std::function<void(const gpu::VulkanDeviceList &)>)> query)
{
    if (m_settingsSidebar)
        m_settingsSidebar->setGpuQuery(std::move(query));
}

void MainWindow::setModelLibrary(ModelLibrary *library)
{
    if (m_settingsSidebar)
        m_settingsSidebar->setModelLibrary(library);
}

void MainWindow::setBatchEstimator(BatchEstimator *estimator)
{
    m_estimateFooter->setEstimator(estimator);
}

void MainWindow::restoreWindowState(QSettings &settings)
{
    // Missing or unreadable geometry makes restoreGeometry() return false, which leads to the
    // default size.
    if (!restoreGeometry(settings.value(kGeometryKey).toByteArray()))
        resize(kDefaultWidth, kDefaultHeight);
    bool ok = false;
    const double width = settings.value(kSidebarWidthKey).toDouble(&ok);
    // Text such as "nan" converts to a double successfully and would pass through std::clamp
    // unchanged, so it is refused first. A missing value fails the conversion and leaves the
    // option as it is.
    if (ok && std::isfinite(width))
        m_options.setSidebarWidth(
                std::clamp(width, SidebarDivider::kMinSidebarWidth, SidebarDivider::kMaxSidebarWidth));
}

void MainWindow::saveWindowState(QSettings &settings) const
{
    settings.setValue(kGeometryKey, saveGeometry());
    // The width comes from the options, not from the column, whose actual width may be that of an
    // animation frame.
    settings.setValue(kSidebarWidthKey, m_options.sidebarWidth());
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    // The base class decides first; a close that was refused must not be announced as one.
    if (event->isAccepted())
        Q_EMIT closed();
}

QDialog *MainWindow::previewSheet() const
{
    return m_previewSheet;
}

// Stacks the restore bar, the notice bar, the drop zone or queue list, and the footer from top to
// bottom. Hidden widgets take no room in the layout, so the bars push the content down only while
// shown.
void MainWindow::buildWorkArea()
{
    m_workArea = new QWidget(this);
    m_workArea->setObjectName(QStringLiteral("workArea"));
    m_workArea->setMinimumWidth(kWorkAreaMinimumWidth);
    m_workArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_workArea->setAutoFillBackground(true);
    m_workArea->setBackgroundRole(QPalette::Window);
    auto *column = new QVBoxLayout(m_workArea);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_restoreBar = new RestoreQueueBar(m_workArea);
    m_restoreBar->hide();
    connect(m_restoreBar, &RestoreQueueBar::restoreRequested, this, [this] { answerQueueRestore(true); });
    connect(m_restoreBar, &RestoreQueueBar::dismissRequested, this, [this] { answerQueueRestore(false); });
    column->addWidget(m_restoreBar);
    m_noticeBar = new NoticeBar(
            QStringLiteral("exclamationmark.triangle"),
            [](ColorScheme s) { return QueuePalette::statusColor(StatusColor::orange, s); }, m_workArea);
    m_noticeBar->setObjectName(QStringLiteral("noticeBar"));
    m_noticeBar->hide();
    connect(m_noticeBar->addButton(QStringLiteral("OK"), false), &QPushButton::clicked, m_noticeBar, &QWidget::hide);
    column->addWidget(m_noticeBar);
    m_workStack = new QStackedWidget(m_workArea);
    column->addWidget(m_workStack);

    m_dropZone = new DropZoneView(m_queue, m_workStack);
    m_queueList = new BatchQueueView(m_queue, m_options, m_workStack);
    m_workStack->addWidget(m_dropZone);
    m_workStack->addWidget(m_queueList);
    m_estimateFooter = new BatchEstimateFooter(m_queue, m_workArea);
    column->addWidget(m_estimateFooter);
}

void MainWindow::setSupportPageURL(const QUrl &url)
{
    m_toolbar->setSupportPageURL(url);
}

void MainWindow::offerQueueRestore(qsizetype count, std::function<void(bool restore)> answer)
{
    m_restoreAnswer = std::move(answer);
    m_restoreBar->setCount(count);
    m_restoreBar->show();
}

void MainWindow::showNotice(const QString &text)
{
    m_noticeBar->setText(text);
    m_noticeBar->show();
}

void MainWindow::answerQueueRestore(bool restore)
{
    m_restoreBar->hide();
    // Taken first: restoring adds files, which must not answer a second time.
    const std::function<void(bool)> answer = std::exchange(m_restoreAnswer, {});
    if (answer)
        answer(restore);
}

void MainWindow::refreshWorkArea()
{
    // Files added while the offer stands take the place of the last session's.
    if (m_restoreAnswer && !m_queue.items().isEmpty())
        answerQueueRestore(false);
    // Both pages live as long as the window; switching only changes which one is visible.
    m_workStack->setCurrentWidget(m_queue.items().isEmpty() ? m_dropZone : m_queueList);
}

void MainWindow::refreshSidebar()
{
    const bool show = m_options.showSidebar();
    // Animates only for a change made through toggleSidebarAnimated() in a visible window. Other
    // changes to the option, and the first refresh from the constructor, take effect at once.
    const bool animate = m_animateNextSidebarChange && isVisible();
    m_animateNextSidebarChange = false;
    // Stopping leaves the column at the width of its last frame, from which a new animation can go
    // on.
    m_sidebarAnimation->stop();

    // The divider goes at once, so its cursor and drag state are released before anything moves.
    m_dividerSlot->setVisible(show);
    if (!animate) {
        m_sidebarColumn->refresh();
        m_sidebarColumn->setVisible(show);
        placeDivider();
        return;
    }
    const int fullWidth = m_sidebarColumn->shownWidth();
    // Starting from the present width avoids a jump when the direction is reversed. If hiding a
    // 300-wide column is interrupted at 120, showing it again runs from 120 to 300, not from 0.
    const int from = m_sidebarColumn->isVisible() ? m_sidebarColumn->width() : 0;
    m_sidebarColumn->setFixedWidth(from);
    // Needed for hiding too: the column must stay visible to be seen shrinking, and the finished
    // handler hides it.
    m_sidebarColumn->setVisible(true);
    m_sidebarAnimation->setStartValue(from);
    m_sidebarAnimation->setEndValue(show ? fullWidth : 0);
    m_sidebarAnimation->start();
    placeDivider();
}

void MainWindow::toggleSidebarAnimated()
{
    // The option's change signal calls refreshSidebar() directly, inside setShowSidebar(), so the
    // flag must be set beforehand. It is cleared again afterwards so that it cannot leak into a
    // later change.
    m_animateNextSidebarChange = true;
    m_options.setShowSidebar(!m_options.showSidebar());
    m_animateNextSidebarChange = false;
}

void MainWindow::placeDivider()
{
    // isHidden() is true only for an explicit hide, so the divider is also placed correctly before
    // the window is first shown, when isVisible() would still be false.
    if (m_dividerSlot->isHidden()) {
        m_divider->hide();
        return;
    }
    // Centred on the 1-point line; it reaches a few points into the work area and the side bar.
    const int left = m_dividerSlot->x() - SidebarDivider::kHitAreaWidth / 2;
    // With a hit area 9 wide and the slot at x = 700, left is 700 - 4 = 696 and the area covers
    // 696 to 704, with the line in the middle.
    m_divider->setGeometry(left, 0, SidebarDivider::kHitAreaWidth, centralWidget() ? centralWidget()->height() : height());
    m_divider->show();
    m_divider->raise();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        // The limit is updated before the divider is placed, because it can change the column's
        // width. The slot moves with that, and its own Move event places the divider again. Events
        // are only observed here and go on to their widget.
        if (watched == centralWidget() && event->type() == QEvent::Resize)
            refreshSidebarWidthLimit();
        if (watched == m_dividerSlot || watched == centralWidget())
            placeDivider();
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::refreshSidebarWidthLimit()
{
    // Content 1100 wide leaves 1100 - 1 - 560 = 539 for the side bar; at the minimum of 800 it
    // leaves 239.
    m_sidebarColumn->setWidthLimit(centralWidget()->width() - m_dividerSlot->width() - kWorkAreaComfortWidth);
    // A running show or hide animation sets the width itself and ends on the limit.
    if (m_sidebarAnimation->state() != QAbstractAnimation::Running)
        m_sidebarColumn->refresh();
}

// A menu bar drawn in the window with a height of 24 raises the minimum from 800 x 560 to 800 x
// 584. The comparison at the end avoids setting an unchanged minimum on repeated layout events.
void MainWindow::refreshMinimumSize()
{
    int menuHeight = 0;
    if (auto *menu = qobject_cast<QMenuBar *>(menuWidget())) {
        if (!menu->isNativeMenuBar() && !menu->isHidden())
            menuHeight = menu->sizeHint().height();
    }
    const QSize minimum(kMinimumWidth, kMinimumHeight + menuHeight);
    if (minimumSize() != minimum)
        setMinimumSize(minimum);
}

bool MainWindow::event(QEvent *event)
{
    // The menu bar is made and filled after the window, and a native one takes no room.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::ChildAdded)
        refreshMinimumSize();
    return QMainWindow::event(event);
}

void MainWindow::startProcessing()
{
    // Clearing the focus commits a number still being typed in a side-bar field.
    if (QApplication::activeWindow()) {
        // Must come before the queue starts, or the batch would run with the field's previous
        // value.
        if (QWidget *focus = QApplication::focusWidget())
            focus->clearFocus();
    }
    m_queue.startProcessing(m_options);
}

void MainWindow::openDroppedFiles(const QList<QUrl> &urls)
{
    if (urls.isEmpty())
        return;
    // The drained list is discarded and only the given files are added. An empty call returns
    // earlier and leaves the pending list untouched.
    if (m_drainPendingURLs)
        m_drainPendingURLs();
    m_queue.addURLs(urls);
}

void MainWindow::showEvent(QShowEvent *event)
{
    refreshMinimumSize();
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window
    // returns; the steps below are for shows made by the program.
    if (event->spontaneous())
        return;
    // The window opens with the keyboard on its content, not on the first toolbar button, which
    // would show its focus ring from the start; the first Tab goes on from here.
    if (!focusWidget())
        m_workArea->setFocus(Qt::OtherFocusReason);
    ThemeController::shared().refreshSystemAppearance();
    if (m_drainPendingURLs) {
        const QList<QUrl> pending = m_drainPendingURLs();
        if (!pending.isEmpty())
            m_queue.addURLs(pending);
    }
}

QString MainWindow::validationAlertText(const std::optional<QString> &message)
{
    // Only an absent message gets the default; an empty string is returned as it is.
    return message.value_or(QStringLiteral("Please check your output settings."));
}

// Called for changes of both the flag and the message. While the alert is open a new message only
// replaces its text, and open() is not called again.
void MainWindow::refreshValidationAlert()
{
    if (!m_queue.isShowingValidationAlert()) {
        if (m_validationAlert->isVisible())
            m_validationAlert->done(QMessageBox::Ok);
        return;
    }
    m_validationAlert->setInformativeText(validationAlertText(m_queue.validationAlertMessage()));
    if (!m_validationAlert->isVisible())
        m_validationAlert->open();
}

void MainWindow::refreshPreviewSheet()
{
    if (m_queue.isShowingPreview()) {
        if (!m_previewSheet->isVisible()) {
            // The item is read only as the sheet opens, so it must be set on the queue before the
            // showing flag.
            m_previewSheet->present(m_queue.previewItem());
            m_previewSheet->open();
        }
    } else if (m_previewSheet->isVisible()) {
        m_previewSheet->reject();
    }
}

} // namespace quorel
