/*
 * Checks the empty-queue drop area: how it reacts to drags, what a dropped folder adds, what its
 * two buttons ask for and how its card is laid out. Drag and drop events are built by hand and
 * sent straight to the view, and the result is read from both the view and the ResizerQueue, which
 * holds the drop highlight state. Border changes are expected at once, while the icon scale and
 * the intake of files take time and are waited for.
 */
#include "views/DropZoneView.h"
#include "views/QueuePalette.h"

#include "QueueViewTestSupport.h"
#include "support/QtPrinters.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPushButton>

using namespace quorel;

using namespace quorel::test;

namespace {

class DropZoneViewTest : public ::testing::Test
{
protected:
    // May be called again on a view that is already showing, which then just takes the new size;
    // the card test relies on that.
    void show(DropZoneView &view, QSize size = QSize(700, 500))
    {
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }

    // Sends the drag to the middle of the view. Highlight changes are complete when this returns,
    // because sendEvent does not queue the event.
    void enter(DropZoneView &view, const QMimeData *data, bool expectAccepted)
    {
        QDragEnterEvent event(view.rect().center(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        EXPECT_EQ(event.isAccepted(), expectAccepted);
    }

    QTemporaryDir m_dir;
    ResizerQueue m_queue;
};

} // namespace

TEST_F(DropZoneViewTest, FileDragHighlightsAndSpringsTheIconWhileTextDoesNot)
{
    DropZoneView view(m_queue);
    ASSERT_NO_FATAL_FAILURE(show(view));
    const ColorScheme scheme = QueuePalette::scheme();
    const QColor faint = QueuePalette::withOpacity(QueuePalette::secondaryLabel(scheme), 0.25);
    EXPECT_EQ(view.borderWidth(), 1.5);
    EXPECT_EQ(view.borderColor(), faint);
    EXPECT_EQ(view.iconScale(), 1.0);

    QMimeData text;
    // The text reads like a file address but is offered as plain text, so it must be refused.
    text.setText(QStringLiteral("file:///tmp/a.png"));
    ASSERT_NO_FATAL_FAILURE(enter(view, &text, false));
    EXPECT_FALSE(m_queue.isDropTargeted());
    EXPECT_EQ(view.borderWidth(), 1.5);

    QMimeData files;
    // The address is that of a folder: folders have to be accepted as well as single files.
    files.setUrls({QUrl::fromLocalFile(m_dir.path())});
    ASSERT_NO_FATAL_FAILURE(enter(view, &files, true));
    EXPECT_TRUE(m_queue.isDropTargeted());
    // Border and glow follow at once; the scale springs there.
    EXPECT_EQ(view.borderWidth(), 2.0);
    EXPECT_EQ(view.borderColor(), QueuePalette::cyan(scheme));
    // Two waits, because the icon must be seen above its resting size and must then land exactly
    // on the target. A spring that stopped just short of it would time out here.
    ASSERT_TRUE(waitUntil([&] { return view.iconScale() > 1.0; }));
    ASSERT_TRUE(waitUntil([&] { return view.iconScale() == DropZoneView::kTargetedScale; }));

    QDragLeaveEvent leave;
    QApplication::sendEvent(&view, &leave);
    EXPECT_FALSE(m_queue.isDropTargeted());
    EXPECT_EQ(view.borderWidth(), 1.5);
    EXPECT_EQ(view.borderColor(), faint);
    // The way back must also end at exactly 1.0, or the icon would stay slightly scaled after each
    // drag.
    ASSERT_TRUE(waitUntil([&] { return view.iconScale() == 1.0; }));
}

TEST_F(DropZoneViewTest, DroppedFolderAddsItsImages)
{
    // An image at the top, one in a nested folder and a text file: the intake has to go down into
    // subfolders and leave out what is not an image.
    ASSERT_TRUE(writeTestImage(m_dir.filePath("photos/a.png"), 4, 4));
    ASSERT_TRUE(writeTestImage(m_dir.filePath("photos/nested/b.jpg"), 4, 4));
    ASSERT_TRUE(writeFile(m_dir.filePath("photos/notes.txt"), "x"));
    DropZoneView view(m_queue);
    ASSERT_NO_FATAL_FAILURE(show(view));

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(m_dir.filePath("photos"))});
    ASSERT_NO_FATAL_FAILURE(enter(view, &files, true));
    QSignalSpy finished(&m_queue, &ResizerQueue::intakeFinished);
    QDropEvent drop(view.rect().center(), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(m_queue.isDropTargeted());
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    QStringList names;
    for (const ResizerItemPtr &item : m_queue.items())
        names << item->fileName();
    // Sorted so that the check does not depend on the order in which the folder is read.
    names.sort();
    EXPECT_EQ(names, QStringList({"a.png", "b.jpg"}));
}

TEST_F(DropZoneViewTest, ChooserButtonsOpenTheirPanels)
{
    QList<ResizerQueue::OpenPanel> asked;
    // Stands in for the real file dialogs, which would block the test. It notes which panel was
    // asked for and returns no files, as if the user had cancelled.
    m_queue.setOpenPanelPresenter([&](ResizerQueue::OpenPanel panel) {
        asked << panel;
        return QList<QUrl>();
    });
    DropZoneView view(m_queue);
    ASSERT_NO_FATAL_FAILURE(show(view));
    EXPECT_EQ(view.chooseImagesButton()->text(), "Choose Images...");
    EXPECT_EQ(view.chooseFolderButton()->text(), "Choose Folder...");
    QTest::mouseClick(view.chooseImagesButton(), Qt::LeftButton);
    QTest::mouseClick(view.chooseFolderButton(), Qt::LeftButton);
    EXPECT_EQ(asked, QList<ResizerQueue::OpenPanel>({ResizerQueue::OpenPanel::files, ResizerQueue::OpenPanel::folders}));
}

TEST_F(DropZoneViewTest, CardIsAtMost380WideAndKeeps20Around)
{
    DropZoneView view(m_queue);
    struct Case {
        int width;
        int cardWidth;
    };
    // The card takes the width less 20 on each side, up to 380: 420 - 40 = 380, 400 - 40 = 360 and
    // 330 - 40 = 290, while 1200 hits the limit.
    const Case cases[] = {{1200, 380}, {420, 380}, {400, 360}, {330, 290}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        ASSERT_NO_FATAL_FAILURE(show(view, QSize(c.width, 600)));
        const QRect card = view.card()->geometry();
        EXPECT_EQ(card.width(), c.cardWidth);
        EXPECT_GE(card.left(), 20);
        // One pixel of slack, because an odd amount of free space cannot be split evenly and QRect
        // rounds its centre to whole pixels.
        EXPECT_LE(std::abs(card.center().x() - view.rect().center().x()), 1);
        EXPECT_LE(std::abs(card.center().y() - view.rect().center().y()), 1);
        // Everything inside the card stays inside it.
        EXPECT_TRUE(view.card()->rect().contains(view.chooseFolderButton()->geometry()));
    }
}
