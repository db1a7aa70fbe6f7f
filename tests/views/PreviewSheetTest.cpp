/*
 * Drives the before-and-after preview through its widgets and its model and checks that the two
 * agree. Most tests use an item whose source is a red picture and whose result is a blue one four
 * times as large, so one pixel tells which side is drawn. Images load in the background: a sheet
 * has to be given its item, shown and waited for before its canvas can be judged. Zoom, pan and
 * split live in the sheet's model, which both comparison views share, so a change made through a
 * button, a key or the pointer is read back there.
 */
#include "views/PreviewSheet.h"
#include "views/ElidingLabel.h"

#include "models/PreviewViewModel.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"
#include "views/MainWindow.h"
#include "views/SideBySideView.h"
#include "views/SplitCurtainView.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>

using namespace quorel;

using namespace quorel::test;

namespace {

// A flat colour image, so a pixel tells which side of the comparison shows there.
bool writeFlat(const QString &path, int width, int height, QColor colour)
{
    // A libvips failure becomes false, so the caller's ASSERT_TRUE reports it at the place where
    // the picture was needed.
    try {
        // Every band starts at 0 and becomes 0 * 0 + c, so blue gives 0, 0, 255. linear() produces
        // floating-point pixels, hence the cast back to 8 bits; the last step marks the bands as
        // sRGB.
        vips::VImage image =
                vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
                        .linear({0, 0, 0}, {double(colour.red()), double(colour.green()), double(colour.blue())})
                        .cast(VIPS_FORMAT_UCHAR)
                        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // The file format follows from the suffix of the path.
        image.write_to_file(QFile::encodeName(path).constData());
        return true;
    } catch (const vips::VError &) {
        return false;
    }
}

class PreviewSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both pictures have the proportions 3:2, so they fill the same area when fitted and any
        // point inside it has a red and a blue version.
        ASSERT_TRUE(writeFlat(m_dir.filePath("photo.png"), 300, 200, Qt::red));
        ASSERT_TRUE(writeFlat(m_dir.filePath("photo_upscaled.png"), 1200, 800, Qt::blue));
    }

    // A processed item: source, output, sizes and the time it took.
    ResizerItemPtr processedItem(std::optional<double> duration = 3.4666)
    {
        ResizerItemPtr item = ResizerItem::create(QUrl::fromLocalFile(m_dir.filePath("photo.png")));
        // The source's size is not known as soon as the item is created. Waiting here keeps texts
        // built from it from changing halfway through a test.
        EXPECT_TRUE(waitUntil([&] { return item->originalDimensions().has_value(); }));
        item->setOutputURL(QUrl::fromLocalFile(m_dir.filePath("photo_upscaled.png")));
        item->setOutputDimensions(QSizeF(1200, 800));
        // Shown as "2.5 MB", so sizes count in millions of bytes. The default duration of 3.4666
        // likewise appears rounded, as "3.47s".
        item->setOutputFileSize(2'500'000);
        item->setExecutionDuration(duration);
        return item;
    }

    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well. The item is presented before the sheet is shown, and the helper returns once
    // loading has ended, with or without a picture.
    void presentAndWait(PreviewSheet &sheet, const ResizerItemPtr &item, QSize size = QSize(1000, 700))
    {
        sheet.resize(size);
        sheet.present(item);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        ASSERT_TRUE(waitUntil([&] { return !sheet.model()->isLoading(); }));
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(PreviewSheetTest, EachStateShowsItsTextsAndButtons)
{
    const ResizerItemPtr processed = processedItem();
    processed->setCaptureSummary(QStringLiteral("Taken 2024-05-03 14:21 \u00B7 Canon EOS R6"));
    const ResizerItemPtr neverProcessed = processedItem(std::nullopt);
    // processedItem() fills in a result, so everything that belongs to one is taken away again to
    // get an item that was never processed.
    neverProcessed->setOutputURL(std::nullopt);
    neverProcessed->setOutputFileSize(std::nullopt);
    neverProcessed->setOutputDimensions(std::nullopt);
    const ResizerItemPtr outputDeleted = processedItem(1.0);
    // Only the path is changed, to a file that does not exist. Size and duration stay, so the
    // sheet must still show them beside the error.
    outputDeleted->setOutputURL(QUrl::fromLocalFile(m_dir.filePath("gone.png")));

    PreviewSheet sheet;
    EXPECT_EQ(sheet.minimumSize(), QSize(880, 620));
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    // The first frame is the loading state.
    sheet.present(processed);
    // Checked before any wait, while the pictures are still to come.
    EXPECT_EQ(sheet.canvasStack()->currentWidget(), sheet.loadingPage());
    EXPECT_EQ(sheet.loadingLabel()->text(), "Loading high-resolution images...");

    const struct {
        const char *name;
        ResizerItemPtr item;
        bool comparison;
        QString error;
        // Follows from the item having an output path, not from the file being there: with the
        // deleted output both buttons stay enabled.
        bool outputButtons;
        QString resultSize;
        // No value means that the label must be hidden, not merely empty.
        std::optional<QString> time;
        QString capture; // when and with what the source was taken, when its EXIF says
    } cases[] = {
            {"processed", processed, true, {}, true, "2.5 MB", "Processed in 3.47s",
             "Taken 2024-05-03 14:21 \u00B7 Canon EOS R6"},
            {"never processed", neverProcessed, false, "No output file available to compare yet.", false, "-",
             std::nullopt, {}},
            {"output deleted", outputDeleted, false, "Could not decode original or output image for preview.", true,
             "2.5 MB", "Processed in 1.00s", {}},
    };
    // One sheet shows all the items in turn, so each case also checks that nothing of the item
    // before stays, such as the capture text or the comparison page.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, c.item));
        EXPECT_EQ(sheet.fileNameLabel()->text(), "photo.png");
        EXPECT_EQ(sheet.dimensionsLabel()->text(), c.item->formattedDimensions());
        EXPECT_EQ(sheet.modeButton(0)->text(), "Split Curtain");
        EXPECT_EQ(sheet.modeButton(1)->text(), "Side by Side");
        EXPECT_EQ(sheet.zoomValueLabel()->text(), "100%");
        EXPECT_EQ(sheet.zoomOutButton()->toolTip(), "Zoom Out");
        EXPECT_EQ(sheet.zoomInButton()->toolTip(), "Zoom In");
        EXPECT_EQ(sheet.actualSizeButton()->text(), "1:1");
        EXPECT_EQ(sheet.actualSizeButton()->toolTip(), "Reset Zoom & Pan");
        EXPECT_EQ(sheet.openButton()->text(), "Open");
        EXPECT_EQ(sheet.revealButton()->text(), "File Manager");
        EXPECT_EQ(sheet.doneButton()->text(), "Done");
        EXPECT_EQ(sheet.openButton()->isEnabled(), c.outputButtons);
        EXPECT_EQ(sheet.revealButton()->isEnabled(), c.outputButtons);
        if (c.comparison) {
            EXPECT_EQ(sheet.canvasStack()->currentWidget(), sheet.splitCurtainView());
        } else {
            EXPECT_EQ(sheet.canvasStack()->currentWidget(), sheet.errorPage());
            EXPECT_EQ(sheet.errorLabel()->text(), c.error);
        }
        EXPECT_EQ(sheet.originalSizeLabel()->text(), c.item->formattedOriginalSize());
        EXPECT_EQ(sheet.resultSizeLabel()->text(), c.resultSize);
        EXPECT_EQ(sheet.timeLabel()->isVisible(), c.time.has_value());
        if (c.time) {
            EXPECT_EQ(sheet.timeLabel()->text(), *c.time);
        }
        EXPECT_EQ(sheet.captureLabel()->isVisible(), !c.capture.isEmpty());
        EXPECT_EQ(sheet.captureLabel()->text(), c.capture);
    }

    // No output and no message: the fallback text.
    sheet.model()->setErrorMessage(std::nullopt);
    // The sheet still holds the item with the deleted output, so the label is read in the error
    // state with its message taken away.
    EXPECT_EQ(sheet.errorLabel()->text(), "Unable to preview images.");
}

TEST_F(PreviewSheetTest, ZoomControlsAndHintFollowTheModel)
{
    PreviewSheet sheet;
    ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, processedItem()));
    PreviewViewModel &model = *sheet.model();
    // The steps build on each other: each starts at the zoom and the view that the one before
    // left, so they cannot be reordered or run alone.
    const struct {
        const char *name;
        std::function<void()> act;
        QString value;
        bool outEnabled;
        bool inEnabled;
        // The hint shows only in the split view and only above 100%: at 400% it goes when side by
        // side is chosen and returns with the split, and at 100% or below it stays hidden.
        bool hint;
    } steps[] = {
            {"zoom out twice",
             [&] {
                 // A step is 25 points, so two clicks go from 100% over 75% to 50%. That is the
                 // lower limit, where the button turns itself off.
                 QTest::mouseClick(sheet.zoomOutButton(), Qt::LeftButton);
                 QTest::mouseClick(sheet.zoomOutButton(), Qt::LeftButton);
             },
             "50%", false, true, false},
            {"plus key", [&] { QTest::keyClick(&sheet, Qt::Key_Plus); }, "75%", true, true, false},
            {"zoom in to the top",
             [&] {
                 // From 75% it takes 13 steps of 25 to reach 400%. The 14th click finds the button
                 // disabled and must change nothing.
                 for (int i = 0; i < 14; ++i)
                     QTest::mouseClick(sheet.zoomInButton(), Qt::LeftButton);
             },
             "400%", true, false, true},
            {"side by side hides the hint", [&] { QTest::mouseClick(sheet.modeButton(1), Qt::LeftButton); }, "400%",
             true, false, false},
            {"back to the split", [&] { QTest::mouseClick(sheet.modeButton(0), Qt::LeftButton); }, "400%", true, false,
             true},
            {"minus key", [&] { QTest::keyClick(&sheet, Qt::Key_Minus); }, "375%", true, true, true},
            {"zero key", [&] { QTest::keyClick(&sheet, Qt::Key_0); }, "100%", true, true, false},
            {"continuous zoom truncates", [&] { model.setZoomScale(1.2999); }, "129%", true, true, true},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        EXPECT_EQ(sheet.zoomValueLabel()->text(), s.value);
        EXPECT_EQ(sheet.zoomOutButton()->isEnabled(), s.outEnabled);
        EXPECT_EQ(sheet.zoomInButton()->isEnabled(), s.inEnabled);
        EXPECT_EQ(sheet.hintLabel()->isVisible(), s.hint);
    }
    EXPECT_EQ(sheet.hintLabel()->text(), "Drag divider handle to compare \u2022 Drag canvas to pan");

    // 1:1 at 250 % with a pan: back to 100 % and centred.
    model.setZoomScale(2.5);
    // A pan is set along with the zoom, because the button has to reset both.
    model.setPanOffset(QPointF(120, -80));
    QTest::mouseClick(sheet.actualSizeButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.zoomValueLabel()->text(), "100%");
    EXPECT_EQ(model.panOffset(), QPointF(0, 0));
}

TEST_F(PreviewSheetTest, PickerSwitchesViewsAndKeepsTheZoom)
{
    PreviewSheet sheet;
    ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, processedItem()));
    // Zoom and pan are set before the switch, so it is clear that both views use the same values
    // rather than each its own.
    sheet.model()->setZoomScale(2.0);
    sheet.model()->setPanOffset(QPointF(30, 0));
    QTest::mouseClick(sheet.modeButton(1), Qt::LeftButton);
    EXPECT_EQ(sheet.model()->previewMode(), PreviewMode::sideBySide);
    EXPECT_EQ(sheet.canvasStack()->currentWidget(), sheet.sideBySideView());
    EXPECT_TRUE(sheet.modeButton(1)->isChecked());
    EXPECT_FALSE(sheet.modeButton(0)->isChecked());
    EXPECT_EQ(sheet.model()->zoomScale(), 2.0);

    // At 200 % each pane holds an image frame twice its size, and the panes scroll together.
    SideBySideView &view = *sheet.sideBySideView();
    EXPECT_EQ(view.beforeTitle()->text(), "ORIGINAL");
    EXPECT_EQ(view.afterTitle()->text(), "RESULT");
    for (QScrollArea *area : {view.beforeScrollArea(), view.afterScrollArea()}) {
        // The frame is measured against its own scroll area, so the check holds at any window
        // size. With twice the size there is something to scroll, which the synchronised scrolling
        // below needs.
        EXPECT_EQ(area->widget()->size(), area->size() * 2);
        EXPECT_GT(area->horizontalScrollBar()->maximum(), 0);
    }
    // Only the result pane is moved; the original pane must follow by itself, in both directions.
    view.afterScrollArea()->horizontalScrollBar()->setValue(100);
    view.afterScrollArea()->verticalScrollBar()->setValue(60);
    EXPECT_EQ(view.beforeScrollArea()->horizontalScrollBar()->value(), 100);
    EXPECT_EQ(view.beforeScrollArea()->verticalScrollBar()->value(), 60);

    QTest::mouseClick(sheet.modeButton(0), Qt::LeftButton);
    EXPECT_EQ(sheet.canvasStack()->currentWidget(), sheet.splitCurtainView());
    // The pan set at the start comes back unchanged, even though the panes were scrolled in
    // between.
    EXPECT_EQ(sheet.model()->panOffset(), QPointF(30, 0));
}

TEST_F(PreviewSheetTest, SplitViewShowsSourceLeftAndResultRightOfTheDivider)
{
    PreviewSheet sheet;
    ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, processedItem()));
    SplitCurtainView &view = *sheet.splitCurtainView();
    PreviewViewModel &model = *sheet.model();
    // Points inside the fitted picture, clear of the labels, the divider and the handle.
    const QPoint left(view.width() / 4, view.height() * 3 / 4);
    // The two points lie at a quarter and three quarters of the width, so a divider in the middle
    // separates them. At 0 it stands at the left edge and both points show the result; at 1 it
    // stands at the right edge and both show the source.
    const QPoint right(view.width() * 3 / 4, view.height() * 3 / 4);
    const struct {
        double ratio;
        QColor atLeft;
        QColor atRight;
    } cases[] = {{0.5, Qt::red, Qt::blue}, {0.0, Qt::blue, Qt::blue}, {1.0, Qt::red, Qt::red}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ratio);
        model.setSplitRatio(c.ratio);
        const QImage frame = view.grab().toImage();
        // The grabbed image is in device pixels and the points are in widget units. On a display
        // with ratio 2 the point (200, 300) is read at (400, 600).
        EXPECT_EQ(frame.pixelColor(left * frame.devicePixelRatio()), c.atLeft);
        EXPECT_EQ(frame.pixelColor(right * frame.devicePixelRatio()), c.atRight);
    }
}

TEST_F(PreviewSheetTest, PointerDragsMoveTheDividerOrPanWithTheMatchingCursor)
{
    PreviewSheet sheet;
    ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, processedItem()));
    SplitCurtainView &view = *sheet.splitCurtainView();
    PreviewViewModel &model = *sheet.model();
    // Holds only while the split is at one half, which is how the sheet starts and what is set
    // again before the zoomed part.
    const int dividerX = view.width() / 2;
    const int y = view.height() / 2;

    // At fit size any drag moves the divider.
    QTest::mouseMove(&view, QPoint(40, y));
    EXPECT_EQ(view.cursor().shape(), Qt::SplitHCursor);
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(40, y));
    // The divider goes to where the pointer is, not by the distance dragged: ending at a quarter
    // of the width gives 0.25 although the press was at 40. The tolerance covers the whole-number
    // division.
    QTest::mouseMove(&view, QPoint(view.width() / 4, y));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(view.width() / 4, y));
    EXPECT_NEAR(model.splitRatio(), 0.25, 0.01);

    // Zoomed: near the divider it still moves the divider, elsewhere the picture pans.
    model.setSplitRatio(0.5);
    model.setZoomScale(2.0);
    // 10 units from the divider still count as grabbing it, while 100 units do not. The cursor has
    // to tell the two apart before a button is pressed.
    QTest::mouseMove(&view, QPoint(dividerX + 10, y));
    EXPECT_EQ(view.cursor().shape(), Qt::SplitHCursor);
    QTest::mouseMove(&view, QPoint(dividerX + 100, y));
    EXPECT_EQ(view.cursor().shape(), Qt::OpenHandCursor);
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(dividerX + 100, y));
    // The drag goes from +100 to +60 across and 20 down, so the pan expected below is (-40, 20),
    // while the split must stay exactly where it was.
    QTest::mouseMove(&view, QPoint(dividerX + 60, y + 20));
    EXPECT_EQ(view.cursor().shape(), Qt::ClosedHandCursor);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(dividerX + 60, y + 20));
    EXPECT_EQ(model.splitRatio(), 0.5);
    EXPECT_EQ(model.panOffset(), QPointF(-40, 20));
    // Releasing has to end the drag, or the next movement would still count as part of it.
    EXPECT_EQ(model.dragMode(), PreviewViewModel::DragInteractionMode::none);
}

TEST_F(PreviewSheetTest, CtrlWheelZoomsAroundThePointer)
{
    PreviewSheet sheet;
    ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, processedItem()));
    SplitCurtainView &view = *sheet.splitCurtainView();
    // The pointer is right of the centre and above it. To keep the point under it in place, the
    // growing picture has to shift left and down, hence a negative x and a positive y below.
    const QPointF pointer(view.width() * 0.8, view.height() * 0.3);
    // A wheel notch is 120, so this is four notches in one event. Each multiplies the zoom by 1.2,
    // which gives 1.2^4 = 2.0736.
    QWheelEvent wheel(pointer, view.mapToGlobal(pointer), QPoint(), QPoint(0, 120 * 4), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &wheel);
    EXPECT_NEAR(sheet.model()->zoomScale(), std::pow(1.2, 4), 1e-9);
    // The picture moved away from the pointer's side, so the point under it stayed.
    EXPECT_LT(sheet.model()->panOffset().x(), 0);
    EXPECT_GT(sheet.model()->panOffset().y(), 0);
}

TEST_F(PreviewSheetTest, ZoomingPastTheCopyDrawsTheVisiblePartFromTheFullFile)
{
    // A result larger than the display copy: at 400 % on a wide canvas the copy is stretched.
    ASSERT_TRUE(writeFlat(m_dir.filePath("photo_upscaled.png"), 4800, 3200, Qt::blue));
    PreviewSheet sheet;
    ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, processedItem(), QSize(1400, 900)));
    PreviewViewModel &model = *sheet.model();
    // The result is 4800 pixels wide but the copy held for display is limited to 4096. That
    // difference is what makes a sharper part worth loading later in the test.
    ASSERT_EQ(model.afterImage().width(), 4096);
    SplitCurtainView &view = *sheet.splitCurtainView();
    // At fit size the copy has enough pixels for the canvas, so no part of the full file is asked
    // for.
    EXPECT_TRUE(view.wantedSharpRegion().isNull());

    model.setZoomScale(4.0);
    QSize maxPx;
    // The call returns the part of the picture wanted and, through the pointer, the largest pixel
    // size useful for it.
    const QRectF wanted = view.wantedSharpRegion(&maxPx);
    ASSERT_FALSE(wanted.isNull());
    // Never more pixels than the canvas shows.
    EXPECT_LE(maxPx.width(), std::ceil(view.width() * view.devicePixelRatioF()));
    EXPECT_LE(maxPx.height(), std::ceil(view.height() * view.devicePixelRatioF()));
    // The part is loaded in the background. Waiting for exactly the wanted region makes sure that
    // the pictures checked next belong to this zoom and not to another one.
    ASSERT_TRUE(waitUntil([&] { return model.sharpRegion() == wanted; }));
    EXPECT_FALSE(model.sharpAfter().isNull());
    EXPECT_FALSE(model.sharpBefore().isNull());

    // Back at fit size the overlay goes at once.
    model.actualSize();
    // Read without any wait: the region has to be cleared within the call itself.
    EXPECT_TRUE(model.sharpRegion().isNull());
}

TEST(PreviewSheetHosting, EscapeClosesTheSheetClearsThePreviewItemAndDropsTheImages)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeTestImage(dir.filePath("a.png"), 40, 30));
    ASSERT_TRUE(writeTestImage(dir.filePath("a_out.png"), 80, 60));
    ResizerQueue queue;
    ResizerOptions options;
    MainWindow window(queue, options);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The spy is connected before the file is added, so the signal cannot be missed however soon
    // it comes.
    QSignalSpy finished(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs({QUrl::fromLocalFile(dir.filePath("a.png"))});
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    const ResizerItemPtr item = queue.items().first();
    // The result is assigned by hand, so the preview has something to compare without a real
    // upscaling run.
    item->setOutputURL(QUrl::fromLocalFile(dir.filePath("a_out.png")));

    // Two rounds are needed: the first leaves the sheet zoomed in, and the second shows that
    // reopening does not keep that zoom.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        queue.showPreview(item);
        auto *sheet = qobject_cast<PreviewSheet *>(window.previewSheet());
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(waitUntil([&] { return sheet->isVisible() && !sheet->model()->isLoading(); }));
        EXPECT_EQ(sheet->item(), item);
        // Every opening starts from the initial state.
        EXPECT_EQ(sheet->model()->zoomScale(), 1.0);
        EXPECT_EQ(sheet->canvasStack()->currentWidget(), sheet->splitCurtainView());
        sheet->model()->zoomIn();
        // The model is watched through a QPointer, which turns null if the model is deleted. The
        // checks after closing then tell a model that dropped its images from one that no longer
        // exists.
        QPointer<PreviewViewModel> model = sheet->model();
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
        EXPECT_TRUE(queue.previewItem().isNull());
        EXPECT_FALSE(queue.isShowingPreview());
        ASSERT_TRUE(model);
        EXPECT_TRUE(model->beforeImage().isNull());
        EXPECT_TRUE(model->afterImage().isNull());
    }
}

// The header's controls are laid out before the sheet first shows, at its narrowest width too:
// no control covers another.
TEST_F(PreviewSheetTest, HeaderControlsNeverOverlapAtTheMinimumWidth)
{
    for (const int width : {PreviewSheet::kMinimumWidth, 1000}) {
        SCOPED_TRACE(width);
        PreviewSheet sheet;
        presentAndWait(sheet, processedItem(), QSize(width, PreviewSheet::kMinimumHeight));
        QWidget *header = sheet.findChild<QWidget *>(QStringLiteral("previewHeader"));
        ASSERT_NE(header, nullptr);
        QList<QWidget *> controls;
        // Only direct children are taken, so the inner parts of a control are not compared with
        // each other. Hidden controls take no room and are left out.
        for (QWidget *child : header->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (child->isVisible())
                controls.append(child);
        // The two mode buttons sit one level deeper, inside the picker, so the search above misses
        // them and they are added here.
        for (QPushButton *segment : sheet.findChildren<QPushButton *>())
            if (segment->parentWidget() && segment->parentWidget()->objectName() == QLatin1String("previewModePicker"))
                controls.append(segment);
        for (qsizetype i = 0; i < controls.size(); ++i) {
            // Controls may have different parents, so each rectangle is brought into the sheet's
            // coordinates before any two are compared.
            const QRect a(controls[i]->mapTo(&sheet, QPoint()), controls[i]->size());
            // A minimum width set on the widget takes precedence. It is 0 when none was set, and
            // then the widget's own size hint is used.
            const int minimum = controls[i]->minimumWidth() > 0 ? controls[i]->minimumWidth()
                                                                : controls[i]->minimumSizeHint().width();
            EXPECT_GE(a.width(), minimum)
                    << controls[i]->objectName().toStdString() << " is squeezed below its minimum";
            // Starting at i + 1 compares each pair once and no control with itself.
            for (qsizetype j = i + 1; j < controls.size(); ++j) {
                // The picker necessarily covers the buttons inside it, which is not an overlap in
                // the sense meant here.
                if (controls[i]->isAncestorOf(controls[j]) || controls[j]->isAncestorOf(controls[i]))
                    continue;
                const QRect b(controls[j]->mapTo(&sheet, QPoint()), controls[j]->size());
                // Controls that merely touch pass: one 10 wide at x = 0 ends at 9, so a neighbour
                // starting at 10 does not intersect it.
                EXPECT_FALSE(a.intersects(b)) << controls[i]->objectName().toStdString() << " overlaps "
                                              << controls[j]->objectName().toStdString();
            }
        }
    }
}

// The header's dimensions show whole at the sheet's opening size: where the header is crowded the
// open and reveal buttons show their icons alone and keep their titles as help texts.
TEST_F(PreviewSheetTest, HeaderShowsTheDimensionsWholeAtTheOpeningSize)
{
    const struct {
        const char *name;
        // The long and the short size text give a crowded and a roomy header at the same sheet
        // width.
        QSizeF output;
    } cases[] = {{"sixteen times", QSizeF(12800, 9600)}, {"small", QSizeF(200, 150)}};
    for (const auto &c : cases) {
        for (const int width : {PreviewSheet::kMinimumWidth, 1000, 1600}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
            const ResizerItemPtr item = processedItem();
            // Only the number is replaced, not the file, because the label is compared with the
            // text the item makes from its stored size.
            item->setOutputDimensions(c.output);
            PreviewSheet sheet;
            ASSERT_NO_FATAL_FAILURE(presentAndWait(sheet, item, QSize(width, PreviewSheet::kMinimumHeight)));
            EXPECT_EQ(sheet.dimensionsLabel()->text(), item->formattedDimensions());
            const std::pair<QPushButton *, QString> buttons[] = {{sheet.openButton(), "Open"},
                                                                 {sheet.revealButton(), "File Manager"}};
            for (const auto &[button, title] : buttons) {
                // Exactly two forms are allowed: the full title, or no text with the title as help
                // text. A shortened title, or an icon without a help text, fails.
                EXPECT_TRUE(button->text() == title || (button->text().isEmpty() && button->toolTip() == title))
                        << button->text().toStdString();
                EXPECT_FALSE(button->icon().isNull());
            }
            // At this width there is room for the title. Without this check, a header that always
            // showed icons alone would pass too.
            if (width == 1600) {
                EXPECT_EQ(sheet.openButton()->text(), "Open");
            }
        }
    }
}
