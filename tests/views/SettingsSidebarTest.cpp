/*
 * Drives the settings side bar with simulated clicks, keys and wheel turns and checks that it
 * agrees with the ResizerOptions it is built on. Control input must reach the options, and options
 * set directly must show in the controls. The fixture shares one queue, options object and side
 * bar within a test, so steps and table rows often build on the state left by earlier ones. Tests
 * that depend on keyboard focus first activate their window, because SetUp waits only until the
 * side bar is exposed. Choosers and GPU queries are replaced by callbacks, which lets a test
 * decide the answer and its timing.
 */
#include "views/SettingsSidebar.h"
#include "views/ElidingLabel.h"
#include "views/IntegerField.h"
#include "views/MainWindow.h"
#include "views/ModelInstallFlow.h"
#include "views/ModelMenuCard.h"
#include "views/OutputSettingsSection.h"
#include "views/ResizeSettingsSection.h"
#include "views/SegmentedControl.h"
#include "views/SidebarStyle.h"
#include "views/ToggleSwitch.h"
#include "views/ToolbarView.h"

#include "QueueViewTestSupport.h"
#include "gpu/GpuDetection.h"
#include "gpu/ProcessorInfo.h"
#include "models/ModelLibrary.h"
#include "support/QtPrinters.h"
#include "theme/ThemeController.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSlider>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

using namespace quorel;

using namespace quorel::test;

namespace {

// segmentRect is in the control's own coordinates, so its centre can be clicked without mapping.
void clickSegment(SegmentedControl *control, int index)
{
    QTest::mouseClick(control, Qt::LeftButton, {}, control->segmentRect(index).center());
}

// Clicks a check box or radio button on its indicator (a wide one has no text under its centre).
void clickIndicator(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

// Selects the field's text and types `text`, as a user replacing the value would.
void typeInto(QLineEdit *field, const QString &text)
{
    // The Backspace matters when `text` is empty: keyClicks then sends nothing, and the old value
    // would stay in the field. No Return is sent, so the caller decides how the text is committed.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

class SettingsSidebarTest : public ::testing::Test {
protected:
    // The processor is in place before a test can start a batch, and the side bar is shown so that
    // its controls can take events.
    void SetUp() override
    {
        queue.setItemProcessor(&processor);
        sidebar = std::make_unique<SettingsSidebar>(options, queue);
        // Tall enough that no control lies outside the scroll area's viewport.
        sidebar->resize(380, 1800);
        sidebar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sidebar.get()));
    }

    ResizeSettingsSection *resize() const { return sidebar->precisionResizeSection(); }
    OutputSettingsSection *output() const { return sidebar->outputConfigSection(); }
    // Asks whether the widget is hidden anywhere between itself and the side bar. The answer does
    // not depend on the side bar's own window being on screen.
    bool shown(QWidget *widget) const { return widget->isVisibleTo(sidebar.get()); }

    // Destruction runs from the bottom up, so the side bar goes before the options and queue it
    // refers to. Objects local to a test body are gone even earlier and must be detached from the
    // side bar by the test.
    QTemporaryDir dir;
    ScriptedProcessor processor;
    ResizerQueue queue;
    ResizerOptions options;
    std::unique_ptr<SettingsSidebar> sidebar;
};

TEST_F(SettingsSidebarTest, ModeSegmentsChooseTheVisibleSections)
{
    // The rows visit segments 1, 2 and 0, so the second and third clicks are sure to change the
    // mode.
    const struct {
        const char *name;
        int segment;
        ProcessingMode mode;
        bool aiModel;
        bool resize;
        const char *subtitle;
    } cases[] = {
            {"resize", 1, ProcessingMode::precisionResize, false, true, "Mathematical resampling algorithms"},
            {"hybrid", 2, ProcessingMode::hybrid, true, true, "AI reconstruction then fit to target canvas"},
            {"ai", 0, ProcessingMode::aiUpscale, true, false, "Deep learning neural network enhancement"},
    };
    // This order gives the segment numbers used in these tests their meaning: 0 is AI Upscale, 1
    // is Resize and 2 is AI + Fit.
    EXPECT_EQ(sidebar->modeControl()->titles(), QStringList({"AI Upscale", "Resize", "AI + Fit"}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clickSegment(sidebar->modeControl(), c.segment);
        EXPECT_EQ(options.mode(), c.mode);
        EXPECT_EQ(sidebar->modeControl()->currentIndex(), c.segment);
        EXPECT_EQ(shown(sidebar->aiModelSection()), c.aiModel);
        EXPECT_EQ(shown(sidebar->precisionResizeSection()), c.resize);
        EXPECT_TRUE(shown(sidebar->outputConfigSection()));
        EXPECT_TRUE(shown(sidebar->hardwareStatusSection()));
        EXPECT_EQ(sidebar->modeSubtitle()->text(), c.subtitle);
    }

    // Hybrid puts the resize section under the AI model section, both above the output.
    options.setMode(ProcessingMode::hybrid);
    // Lets the pending layout run, since y() is stale until the newly shown section has been
    // placed.
    QApplication::processEvents();
    EXPECT_LT(sidebar->aiModelSection()->y(), sidebar->precisionResizeSection()->y());
    EXPECT_LT(sidebar->precisionResizeSection()->y(), sidebar->outputConfigSection()->y());

    // A section the mode brings in fades in, then draws without an effect again.
    options.setMode(ProcessingMode::aiUpscale);
    clickSegment(sidebar->modeControl(), 1);
    // The effect has to be there as soon as the click returns. Its removal comes later with the
    // end of the fade, so that is waited for.
    EXPECT_NE(resize()->graphicsEffect(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return resize()->graphicsEffect() == nullptr; }));

    // The segments follow the keyboard too.
    options.setMode(ProcessingMode::hybrid);
    // Hybrid is segment 2, so Left goes to segment 1 and Home to segment 0.
    sidebar->modeControl()->setFocus();
    QTest::keyClick(sidebar->modeControl(), Qt::Key_Left);
    EXPECT_EQ(options.mode(), ProcessingMode::precisionResize);
    QTest::keyClick(sidebar->modeControl(), Qt::Key_Home);
    EXPECT_EQ(options.mode(), ProcessingMode::aiUpscale);
}

TEST_F(SettingsSidebarTest, ModelChoiceSetsTheIdThenTheModelsScale)
{
    // Records the change signals in the order they arrive. Listeners must see the new model before
    // its scale, and the exact comparison below also fails if either signal comes twice.
    QStringList order;
    QObject::connect(&options, &ResizerOptions::optionChanged, [&](OptionKey key) {
        if (key == OptionKey::selectedModelId)
            order << "id";
        else if (key == OptionKey::scaleFactor)
            order << "scale";
    });

    ModelMenuCard *card = sidebar->modelCard();
    // The catalog, then a separator and the two install entries (hidden without a model library).
    const QList<QAction *> actions = card->modelMenu()->actions();
    // The menu starts with the catalog in the order of allModels(). The three further actions are
    // the separator and the two install entries.
    const QList<QAction *> entries = actions.mid(0, UpscaleModel::allModels().size());
    ASSERT_EQ(actions.size(), entries.size() + 3);
    EXPECT_TRUE(actions.at(entries.size())->isSeparator());
    EXPECT_FALSE(card->installFilesAction()->isVisible());
    for (qsizetype i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i]->text(), UpscaleModel::allModels()[i].name);

    // The position comes from the catalog order checked just above, so a model inserted before
    // this one shifts the index.
    entries[7]->trigger(); // Anime Video V3 (2x)
    EXPECT_EQ(order, QStringList({"id", "scale"}));
    EXPECT_EQ(options.selectedModelId(), UpscaleModel::animeVideoX2.id);
    EXPECT_EQ(options.scaleFactor(), 2);
    // The scale control counts from 2x: index 0 is 2, index 1 is 3 and index 2 is 4.
    EXPECT_EQ(sidebar->scaleControl()->currentIndex(), 0);
    EXPECT_EQ(card->selectedModel(), UpscaleModel::animeVideoX2);

    // A scale chosen afterwards keeps the model.
    clickSegment(sidebar->scaleControl(), 2);
    EXPECT_EQ(options.scaleFactor(), 4);
    EXPECT_EQ(options.selectedModelId(), UpscaleModel::animeVideoX2.id);

    // Exactly one entry is checked, the selected model, also after a change from outside.
    options.setSelectedModelId(UpscaleModel::remacri.id);
    // Collects the checked entries from the whole catalog, so a previous choice that stayed
    // checked would show up as a second name.
    QStringList checked;
    for (QAction *entry : entries) {
        if (entry->isChecked())
            checked << entry->text();
    }
    EXPECT_EQ(checked, QStringList({"Remacri 4x"}));
    EXPECT_EQ(card->selectedModel(), UpscaleModel::remacri);
}

// Models without their files stay in the menu, greyed and marked; the card says so of the chosen
// one; files that appear are picked up when the menu opens.
TEST_F(SettingsSidebarTest, MissingModelsAreGreyedAndInstallIsOffered)
{
    const QString models = dir.filePath("models");
    // The .param and .bin files of a model belong together. This is the one complete pair in the
    // folder, so exactly one entry should stay enabled.
    ASSERT_TRUE(writeFile(models + "/upscayl-standard-4x.param", "7767517\n1 1\n"));
    ASSERT_TRUE(writeFile(models + "/upscayl-standard-4x.bin", QByteArray(2048, 'w')));
    // The library asks the lambda for its folders, here just the temporary one. Refreshing before
    // the side bar gets the library means the menu can be checked without waiting.
    ModelLibrary library([&] { return QStringList{models}; });
    library.refreshNow();
    sidebar->setModelLibrary(&library);

    ModelMenuCard *card = sidebar->modelCard();
    EXPECT_TRUE(card->installFilesAction()->isVisible());
    EXPECT_TRUE(card->installFolderAction()->isVisible());
    QStringList enabled;
    QStringList greyed;
    // Sorts the catalog entries into two lists by their enabled state, leaving out the separator
    // and install entries behind them.
    for (QAction *entry : card->modelMenu()->actions().mid(0, UpscaleModel::allModels().size()))
        (entry->isEnabled() ? enabled : greyed) << entry->text();
    EXPECT_EQ(enabled, QStringList({"Standard 4x"}));
    ASSERT_EQ(greyed.size(), UpscaleModel::allModels().size() - 1);
    EXPECT_EQ(greyed.first(), "UltraSharp 4x (not installed)");
    EXPECT_TRUE(card->missingModels().contains(UpscaleModel::remacri.id));

    // Put in place by hand: the next look at the menu finds it.
    ASSERT_TRUE(writeFile(models + "/remacri-4x.param", "7767517\n1 1\n"));
    ASSERT_TRUE(writeFile(models + "/remacri-4x.bin", QByteArray(2048, 'w')));
    // Sends the signal a real opening would send, without putting a pop-up on screen. The new scan
    // may finish later, hence the wait.
    Q_EMIT card->modelMenu()->aboutToShow();
    ASSERT_TRUE(waitUntil([&] { return !card->missingModels().contains(UpscaleModel::remacri.id); }));
    // Position 3 is Remacri's place in the catalog. Entries are greyed and renamed where they
    // stand, so positions hold whatever is installed.
    EXPECT_TRUE(card->modelMenu()->actions().at(3)->isEnabled());
    EXPECT_EQ(card->modelMenu()->actions().at(3)->text(), "Remacri 4x");

    // Installed from the menu: the pair is copied under its catalog name and becomes the choice.
    ASSERT_TRUE(writeFile(dir.filePath("download/digital-art-4x.param"), "7767517\n1 1\n"));
    ASSERT_TRUE(writeFile(dir.filePath("download/digital-art-4x.bin"), QByteArray(4096, 'd')));
    // Starts as the wrong answer, so the check for false below also proves that the chooser was
    // called.
    bool askedForFolder = true;
    // Stands in for the file dialog and returns both files of the pair. The argument tells whether
    // the folder entry or the files entry was used.
    sidebar->installFlow()->setChooser([&](bool fromFolder) {
        askedForFolder = fromFolder;
        return QStringList{dir.filePath("download/digital-art-4x.param"), dir.filePath("download/digital-art-4x.bin")};
    });
    card->installFilesAction()->trigger();
    // Installing goes on after trigger() returns. The new model becoming the selected one is the
    // sign that it is done, and the checks that follow rely on the library and card being up to
    // date by then.
    ASSERT_TRUE(waitUntil([&] { return options.selectedModelId() == UpscaleModel::digitalArt.id; }));
    EXPECT_FALSE(askedForFolder);
    EXPECT_EQ(library.folderOf(UpscaleModel::digitalArt.id), models);
    EXPECT_FALSE(card->missingModels().contains(UpscaleModel::digitalArt.id));
    EXPECT_EQ(card->selectedModel(), UpscaleModel::digitalArt);
    // The library is local to this test and is destroyed before the fixture's side bar, which must
    // not keep a pointer to it.
    sidebar->setModelLibrary(nullptr);
}

TEST_F(SettingsSidebarTest, DoubleUpscaleBadgeShowsTheSquaredScale)
{
    // The badge is the scale applied twice: segment 1 is 3x, and 3 * 3 gives "9x". The double
    // upscale switch is not touched here, so the text follows the scale alone.
    const struct {
        int segment;
        const char *badge;
    } cases[] = {{0, "4x"}, {1, "9x"}, {2, "16x"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.badge);
        clickSegment(sidebar->scaleControl(), c.segment);
        EXPECT_EQ(sidebar->doubleScaleBadge()->text(), c.badge);
    }
}

TEST_F(SettingsSidebarTest, BatchLocksEverySectionButAccelerationUntilStopped)
{
    addImages(queue, dir, 1);
    options.setMode(ProcessingMode::hybrid);
    ASSERT_TRUE(waitUntil([&] { return sidebar->aiModelSection()->graphicsEffect() == nullptr; }));
    EXPECT_FALSE(shown(sidebar->processingNotice()));
    EXPECT_FALSE(sidebar->lockedGroupVeil()->isVisible());

    queue.startProcessing(options);
    ASSERT_TRUE(queue.isProcessing());
    EXPECT_TRUE(shown(sidebar->processingNotice()));
    EXPECT_LT(sidebar->processingNotice()->y(), sidebar->lockedGroup()->y());
    EXPECT_FALSE(sidebar->lockedGroup()->isEnabled());
    EXPECT_TRUE(sidebar->hardwareStatusSection()->isEnabled());

    // The locked group looks as it would drawn at 65% opacity over the side bar's background,
    // and the acceleration section below it is not dimmed.
    QWidget *group = sidebar->lockedGroup();
    QWidget *veil = sidebar->lockedGroupVeil();
    // Both rectangles are mapped into side bar coordinates, because that is what the grabbed
    // pictures show.
    const QRect groupRect(group->mapTo(sidebar.get(), QPoint()), group->size());
    const QRect hardwareRect(sidebar->hardwareStatusSection()->mapTo(sidebar.get(), QPoint()),
                             sidebar->hardwareStatusSection()->size());
    // A common pixel format makes the pictures comparable channel by channel.
    auto grabSidebar = [&] { return sidebar->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const QImage veiled = grabSidebar();
    // With the veil hidden but the batch still running, the picture shows the disabled controls
    // undimmed. That separates the veil's effect from the look of a disabled control.
    veil->hide();
    const QImage undimmed = grabSidebar();
    // Builds the expected picture with a real opacity effect. At 65%, a channel of 100 over a
    // background of 240 becomes 65 + 84 = 149, and the veil has to arrive at about the same
    // number. The widget owns the effect, and setting a null one deletes it.
    auto *opacity = new QGraphicsOpacityEffect;
    opacity->setOpacity(SettingsSidebar::kLockedOpacity);
    group->setGraphicsEffect(opacity);
    const QImage reference = grabSidebar();
    group->setGraphicsEffect(nullptr);
    // The veil goes back so that the clicks below meet the side bar as it is during a batch.
    veil->show();
    ASSERT_EQ(veiled.size(), reference.size());
    // The largest difference in any colour channel over the whole group. Up to 2 of 255 is
    // accepted, which leaves room for the two ways of blending to round differently.
    int worst = 0;
    // Guards against an empty comparison: if the group drew nothing but background, dimming would
    // change nothing and the pictures would match anyway.
    bool dimmedSomething = false;
    for (int y = groupRect.top(); y <= groupRect.bottom(); ++y) {
        for (int x = groupRect.left(); x <= groupRect.right(); ++x) {
            const QColor a = veiled.pixelColor(x, y);
            const QColor b = reference.pixelColor(x, y);
            worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue())});
            dimmedSomething = dimmedSomething || a != undimmed.pixelColor(x, y);
        }
    }
    EXPECT_LE(worst, 2);
    EXPECT_TRUE(dimmedSomething);
    EXPECT_EQ(veiled.copy(hardwareRect), undimmed.copy(hardwareRect));

    // No control in the group reacts.
    clickSegment(sidebar->modeControl(), 0);
    QTest::mouseClick(sidebar->doubleUpscaleSwitch(), Qt::LeftButton);
    QTest::mouseClick(resize()->sizePresets()[2], Qt::LeftButton);
    clickIndicator(output()->overwriteBox());
    // Each value would differ had its click worked: segment 0 would switch to AI Upscale, and the
    // third size preset would set a width of 3840.
    EXPECT_EQ(options.mode(), ProcessingMode::hybrid);
    EXPECT_FALSE(options.doubleUpscale());
    EXPECT_EQ(options.targetWidth(), 1920);
    EXPECT_FALSE(options.overwriteExisting());

    queue.stopProcessing();
    EXPECT_FALSE(shown(sidebar->processingNotice()));
    EXPECT_TRUE(sidebar->lockedGroup()->isEnabled());
    EXPECT_FALSE(sidebar->lockedGroupVeil()->isVisible());
    // The click that had no effect during the batch works now, which shows that it was aimed at
    // the right place.
    clickSegment(sidebar->modeControl(), 0);
    EXPECT_EQ(options.mode(), ProcessingMode::aiUpscale);
}

// Each control writes its option, and shows the option again after a change from outside.
TEST_F(SettingsSidebarTest, EveryControlWritesItsOptionAndFollowsOutsideChanges)
{
    // Hybrid shows both the AI model section and the resize section, so the controls of either can
    // be reached.
    options.setMode(ProcessingMode::hybrid);
    // Each row is a round trip: `edit` uses the control, `written` checks the option, `outside`
    // sets the option directly and `shows` checks the control. The closures run later, in table
    // order, on shared state, so a row may depend on what earlier rows set.
    const struct {
        const char *name;
        std::function<void()> edit;
        std::function<bool()> written;
        std::function<void()> outside;
        std::function<bool()> shows;
    } cases[] = {
            {"double upscale", [&] { QTest::mouseClick(sidebar->doubleUpscaleSwitch(), Qt::LeftButton); },
             [&] { return options.doubleUpscale(); }, [&] { options.setDoubleUpscale(false); },
             [&] { return !sidebar->doubleUpscaleSwitch()->isChecked(); }},
            {"tta", [&] { QTest::keyClick(sidebar->ttaSwitch(), Qt::Key_Space); }, [&] { return options.enableTTA(); },
             [&] { options.setEnableTTA(false); }, [&] { return !sidebar->ttaSwitch()->isChecked(); }},
            {"scale", [&] { clickSegment(sidebar->scaleControl(), 1); }, [&] { return options.scaleFactor() == 3; },
             [&] { options.setScaleFactor(2); }, [&] { return sidebar->scaleControl()->currentIndex() == 0; }},
            {"dimension mode", [&] { QTest::keyClick(resize()->dimensionModeBox(), Qt::Key_Down); },
             [&] { return options.resizeDimensionMode() == ResizeDimensionMode::targetWidth; },
             [&] { options.setResizeDimensionMode(ResizeDimensionMode::percentage); },
             [&] { return resize()->dimensionModeBox()->currentText() == "Percentage Scale"; }},
            {"filter", [&] { QTest::keyClick(resize()->filterBox(), Qt::Key_End); },
             [&] { return options.resampleFilter() == ResizeFilter::pointsample; },
             [&] { options.setResampleFilter(ResizeFilter::mitchell); },
             [&] { return resize()->filterBox()->currentText() == "Mitchell-Netravali (Sharp)"; }},
            {"width",
             [&] {
                 // An earlier row left the mode at percentage, where the width and height fields
                 // are hidden. The height, size preset and aspect ratio rows rely on this switch
                 // as well.
                 options.setResizeDimensionMode(ResizeDimensionMode::fitDimensions);
                 typeInto(resize()->widthField(), "2500");
                 QTest::keyClick(resize()->widthField(), Qt::Key_Return);
             },
             [&] { return options.targetWidth() == 2500; }, [&] { options.setTargetWidth(640); },
             [&] { return resize()->widthField()->text() == "640"; }},
            {"height",
             [&] {
                 // Commits with the keypad's Enter, where the width row uses Return, so both keys
                 // are covered.
                 typeInto(resize()->heightField(), "777");
                 QTest::keyClick(resize()->heightField(), Qt::Key_Enter);
             },
             [&] { return options.targetHeight() == 777; }, [&] { options.setTargetHeight(480); },
             [&] { return resize()->heightField()->text() == "480"; }},
            {"size preset", [&] { QTest::mouseClick(resize()->sizePresets()[1], Qt::LeftButton); },
             [&] { return options.targetWidth() == 2560 && options.targetHeight() == 1440; },
             [&] { options.setTargetWidth(1000); }, [&] { return resize()->widthField()->text() == "1000"; }},
            {"aspect ratio", [&] { clickIndicator(resize()->aspectRatioBox()); },
             [&] { return !options.maintainAspectRatio(); }, [&] { options.setMaintainAspectRatio(true); },
             [&] { return resize()->aspectRatioBox()->isChecked(); }},
            {"target width",
             [&] {
                 // This mode has a field of its own, but it writes the same targetWidth option as
                 // the width field of the fit mode.
                 options.setResizeDimensionMode(ResizeDimensionMode::targetWidth);
                 typeInto(resize()->targetWidthField(), "3000");
                 QTest::keyClick(resize()->targetWidthField(), Qt::Key_Return);
             },
             [&] { return options.targetWidth() == 3000; }, [&] { options.setTargetWidth(720); },
             [&] { return resize()->targetWidthField()->text() == "720"; }},
            {"percentage slider",
             [&] {
                 // One step of the slider is 25%, so Right takes the starting 200% to 225%.
                 options.setResizeDimensionMode(ResizeDimensionMode::percentage);
                 QTest::keyClick(resize()->percentageSlider(), Qt::Key_Right);
             },
             [&] { return options.percentageScale() == 225; }, [&] { options.setPercentageScale(100); },
             [&] {
                 // The slider counts in steps of 25%, not in percent: 100% is position 4.
                 return resize()->percentageSlider()->value() * 25 == 100
                        && resize()->percentageLabel()->text() == "100%";
             }},
            {"percentage preset", [&] { QTest::mouseClick(resize()->percentagePresets()[3], Qt::LeftButton); },
             [&] {
                 // The largest preset, 400%, has to put the slider at its upper end.
                 return options.percentageScale() == 400
                        && resize()->percentageSlider()->value() == resize()->percentageSlider()->maximum();
             },
             [&] { options.setPercentageScale(50); }, [&] { return resize()->percentageLabel()->text() == "50%"; }},
            {"format", [&] { clickSegment(output()->formatControl(), 1); },
             [&] { return options.outputFormat() == OutputFormat::jpg; },
             [&] { options.setOutputFormat(OutputFormat::sameAsInput); },
             [&] { return output()->formatControl()->currentIndex() == 3; }},
            {"compression", [&] { QTest::keyClick(output()->compressionSlider(), Qt::Key_Right); },
             [&] { return options.compressionQuality() == 5.0 && output()->compressionLabel()->text() == "5%"; },
             [&] { options.setCompressionQuality(0); },
             [&] { return output()->compressionLabel()->text() == "Lossless (0)"; }},
            {"destination", [&] { clickIndicator(output()->destinationButtons()[1]); },
             [&] { return options.outputDestination() == OutputDestination::customFolder; },
             [&] { options.setOutputDestination(OutputDestination::sameFolder); },
             [&] { return output()->destinationButtons()[0]->isChecked() && !shown(output()->customFolderRow()); }},
            {"suffix", [&] { typeInto(output()->suffixField(), "_big"); },
             [&] { return options.fileSuffix() == "_big"; }, [&] { options.setFileSuffix(QString()); },
             [&] { return output()->suffixField()->text().isEmpty(); }},
            {"metadata", [&] { clickSegment(output()->metadataControl(), 2); },
             [&] { return options.metadata() == MetadataPolicy::strip; },
             [&] { options.setMetadata(MetadataPolicy::noLocation); },
             [&] { return output()->metadataControl()->currentIndex() == 1; }},
            {"overwrite", [&] { clickIndicator(output()->overwriteBox()); },
             [&] { return options.overwriteExisting(); }, [&] { options.setOverwriteExisting(false); },
             [&] { return !output()->overwriteBox()->isChecked(); }},
    };
    // `outside` sets a different value from the one `edit` wrote, so a control that missed the
    // change fails `shows`. The width row, for example, writes 2500 and then expects 640.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.edit();
        EXPECT_TRUE(c.written());
        c.outside();
        EXPECT_TRUE(c.shows());
    }
}

TEST_F(SettingsSidebarTest, PixelFieldsTakeOnlyWholeNumbersInRange)
{
    options.setMode(ProcessingMode::precisionResize);
    IntegerField *width = resize()->widthField();
    // The range is 1 to 32768 with both ends allowed. A text outside it is refused, not pulled to
    // the nearest limit: 40000 leaves 1920, not 32768. Likewise "12.5" is read neither as 12 nor
    // as 125.
    const struct {
        const char *typed;
        qint64 expected;
    } cases[] = {
            {"2500", 2500}, {"32768", 32768}, {"1", 1},      {"40000", 1920}, {"0", 1920},
            {"", 1920},     {"12.5", 1920},   {"abc", 1920}, {"-5", 1920},    {"1,920", 1920},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // Starts each row from the same value. A refused text then shows 1920 and not whatever the
        // row before had stored.
        options.setTargetWidth(1920);
        typeInto(width, c.typed);
        QTest::keyClick(width, Qt::Key_Return);
        EXPECT_EQ(options.targetWidth(), c.expected);
        // A refused text gives way to the value that is kept.
        EXPECT_EQ(width->text(), QString::number(c.expected));
    }

    // Return also clamps values that came from elsewhere, the percentage included.
    options.setTargetHeight(0);
    // The setters take out-of-range values as they are, and Return in one field corrects the
    // others too. Pressed in the width field, it raises the height from 0 to 1 and lowers the
    // percentage from 5000 to 1000.
    options.setPercentageScale(5000);
    QTest::keyClick(width, Qt::Key_Return);
    EXPECT_EQ(options.targetHeight(), 1);
    EXPECT_EQ(options.percentageScale(), 1000);
    EXPECT_EQ(resize()->heightField()->text(), "1");
}

TEST_F(SettingsSidebarTest, PixelFieldCommitsWhenFocusLeaves)
{
    options.setMode(ProcessingMode::precisionResize);
    // SetUp only waits for the window to be exposed. The field gets and loses real focus only in
    // an active window.
    sidebar->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sidebar.get()));
    IntegerField *height = resize()->heightField();
    height->setFocus();
    typeInto(height, "1234");
    // Typing alone does not write the option, which still has its default.
    EXPECT_EQ(options.targetHeight(), 1080);
    // An outside change while typing does not overwrite the typed text.
    options.setTargetWidth(800);
    // A change to any option may refresh the fields, and a refresh must leave out the one being
    // edited.
    EXPECT_EQ(height->text(), "1234");
    // Tab moves the focus on, and losing it commits the text just as Return would.
    QTest::keyClick(height, Qt::Key_Tab);
    EXPECT_FALSE(height->hasFocus());
    EXPECT_EQ(options.targetHeight(), 1234);
}

TEST_F(SettingsSidebarTest, SizeControlsFollowTheDimensionModeAndKeepHiddenValues)
{
    options.setMode(ProcessingMode::precisionResize);
    // The table ends with the fit mode on purpose: the height field, caption and presets checked
    // after the loop belong to it.
    const struct {
        ResizeDimensionMode mode;
        bool fit, target, percentage;
    } cases[] = {
            {ResizeDimensionMode::targetWidth, false, true, false},
            {ResizeDimensionMode::percentage, false, false, true},
            {ResizeDimensionMode::fitDimensions, true, false, false},
    };
    // Set before the modes change, so the last check shows that the height survived the time its
    // field was hidden.
    options.setTargetHeight(999);
    for (const auto &c : cases) {
        SCOPED_TRACE(title(c.mode).toStdString());
        options.setResizeDimensionMode(c.mode);
        EXPECT_EQ(shown(resize()->fitControls()), c.fit);
        EXPECT_EQ(shown(resize()->targetWidthControls()), c.target);
        EXPECT_EQ(shown(resize()->percentageControls()), c.percentage);
    }
    EXPECT_EQ(resize()->heightField()->text(), "999");

    // The caption follows the box; presets leave the box alone.
    EXPECT_EQ(resize()->aspectRatioCaption()->text(), "Fits inside W \u00d7 H keeping proportions");
    QTest::mouseClick(resize()->sizePresets()[2], Qt::LeftButton);
    EXPECT_EQ(options.targetWidth(), 3840);
    EXPECT_EQ(options.targetHeight(), 2160);
    EXPECT_TRUE(options.maintainAspectRatio());
    // The box was still ticked after the preset, so this click clears it and the caption changes
    // to the stretching text.
    clickIndicator(resize()->aspectRatioBox());
    EXPECT_EQ(resize()->aspectRatioCaption()->text(), "Stretches to exact W \u00d7 H");
}

TEST_F(SettingsSidebarTest, WebpNoteShowsOnlyForResizeMode)
{
    // The note needs both conditions. The first three rows keep WebP and change the mode, and the
    // last two keep the resize mode and change the format.
    const struct {
        ProcessingMode mode;
        OutputFormat format;
        bool note;
    } cases[] = {
            {ProcessingMode::precisionResize, OutputFormat::webp, true},
            {ProcessingMode::hybrid, OutputFormat::webp, false},
            {ProcessingMode::aiUpscale, OutputFormat::webp, false},
            {ProcessingMode::precisionResize, OutputFormat::png, false},
            {ProcessingMode::precisionResize, OutputFormat::sameAsInput, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(title(c.mode).toStdString() + " " + title(c.format).toStdString());
        options.setMode(c.mode);
        options.setOutputFormat(c.format);
        EXPECT_EQ(shown(output()->webpNote()), c.note);
    }
}

TEST_F(SettingsSidebarTest, CompressionLabel)
{
    // The fraction is cut off, not rounded, so 37.9 reads "37%". "Lossless (0)" is for zero
    // itself: 0.4 also cuts down to 0 but reads "0%".
    const struct {
        double quality;
        const char *text;
    } cases[] = {{0.0, "Lossless (0)"}, {5.0, "5%"}, {37.9, "37%"}, {0.4, "0%"}, {100.0, "100%"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OutputSettingsSection::compressionText(c.quality), c.text);
    }
}

TEST_F(SettingsSidebarTest, CustomFolderRowAndChooser)
{
    // One answer for each click on the browse button: a cancel, a folder, and another cancel. An
    // empty string stands for a cancel.
    QStringList answers = {QString(), dir.filePath("exports/"), QString()};
    int asked = 0;
    // Replaces the folder dialog, which would otherwise block the test, and counts how often it is
    // asked for.
    output()->setFolderChooser([&](QWidget *) { return answers.at(asked++); });
    clickIndicator(output()->destinationButtons()[1]);
    QLabel *folder = output()->folderLabel();
    ASSERT_TRUE(shown(output()->customFolderRow()));
    EXPECT_EQ(folder->text(), "No folder chosen");
    // Looks the orange up for the colour scheme in force, so the check holds in light and dark
    // themes.
    EXPECT_EQ(folder->palette().color(QPalette::WindowText),
              SidebarStyle::color(SidebarStyle::Tint::orange, ThemeController::shared().effectiveColorScheme()));
    EXPECT_EQ(folder->toolTip(), "Choose an output folder");

    // A cancel changes nothing; a choice shows the folder's name with the full path as help.
    QTest::mouseClick(output()->browseButton(), Qt::LeftButton);
    EXPECT_TRUE(options.customFolderPath().isEmpty());
    QTest::mouseClick(output()->browseButton(), Qt::LeftButton);
    EXPECT_EQ(options.customFolderPath(), dir.filePath("exports/"));
    // The stored path keeps its trailing slash, after which a plain file name would be empty. The
    // label has to show the last folder instead.
    EXPECT_EQ(folder->text(), "exports");
    EXPECT_EQ(folder->toolTip(), dir.filePath("exports/"));
    QTest::mouseClick(output()->browseButton(), Qt::LeftButton);
    // The first cancel kept an empty path. This one has to keep a path that was already chosen.
    EXPECT_EQ(options.customFolderPath(), dir.filePath("exports/"));
    // Three clicks on the button used the three answers, so selecting the custom folder option did
    // not open the chooser by itself.
    EXPECT_EQ(asked, 3);

    // The folder is kept while the source folder is chosen, and shows again on switching back.
    clickIndicator(output()->destinationButtons()[0]);
    // Switching back to the source folder hides the row but must not clear the path, which the
    // label shows again below.
    EXPECT_FALSE(shown(output()->customFolderRow()));
    options.setOutputDestination(OutputDestination::customFolder);
    EXPECT_EQ(folder->text(), "exports");
}

// Tab visits the controls top to bottom, and left to right within a row.
TEST_F(SettingsSidebarTest, TabOrderFollowsTheLayout)
{
    options.setMode(ProcessingMode::hybrid);
    options.setOutputDestination(OutputDestination::customFolder);
    // Positions are compared below, so the layout has to settle first.
    QApplication::processEvents();
    QList<QWidget *> stops;
    QWidget *start = sidebar->modeControl();
    QWidget *w = start;
    // The focus chain is a ring, so the walk ends when it is back at the start. It sends no key
    // events and therefore does not need an active window.
    do {
        // The chain also holds widgets that Tab passes over, so this keeps the visible, enabled
        // ones that accept Tab. The side bar itself and its scroll bars are not counted as
        // controls.
        if (w->isVisibleTo(sidebar.get()) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)
            && sidebar->isAncestorOf(w) && w != sidebar.get() && !qobject_cast<QScrollBar *>(w))
            stops << w;
        w = w->nextInFocusChain();
    } while (w != start);
    // Hybrid with a custom folder shows every control of the side bar but the two hidden size modes.
    ASSERT_EQ(stops.size(), 22);
    for (qsizetype i = 1; i < stops.size(); ++i) {
        // Measured against the scrolled content, not the viewport, so the result does not depend
        // on the scroll position.
        const QPoint before = stops[i - 1]->mapTo(sidebar->widget(), QPoint(0, 0));
        const QPoint after = stops[i]->mapTo(sidebar->widget(), QPoint(0, 0));
        SCOPED_TRACE(stops[i]->metaObject()->className() + std::string(" ") + stops[i]->accessibleName().toStdString());
        // Two controls share a row when their tops differ by less than half the height of the
        // first. For one 24 pixels high, a difference of 11 is the same row and 12 is the next.
        // Tops need not match exactly, as controls of different heights may be centred in a row.
        const bool sameRow = std::abs(after.y() - before.y()) < stops[i - 1]->height() / 2;
        EXPECT_TRUE(sameRow ? after.x() > before.x() : after.y() > before.y());
    }
}

TEST_F(SettingsSidebarTest, GpuQueryRunsOnceWhileTheLabelIsStillDetecting)
{
    using quorel::gpu::VulkanDeviceList;
    using quorel::gpu::VulkanDeviceType;
    // The query is made when the side bar is shown, and SetUp has already shown it. Hiding it
    // first lets the show below use the query set here.
    sidebar->hide();
    int queries = 0;
    std::function<void(const VulkanDeviceList &)> answer;
    // Keeps the callback without calling it, so the test can hold the answer back as long as it
    // likes.
    sidebar->setGpuQuery([&](std::function<void(const VulkanDeviceList &)> done) {
        ++queries;
        answer = std::move(done);
    });
    EXPECT_EQ(sidebar->gpuLabel()->fullText(), "Detecting GPU...");
    sidebar->show();
    EXPECT_EQ(queries, 1);
    // Showing again while the answer is out asks no second time.
    sidebar->hide();
    sidebar->show();
    EXPECT_EQ(queries, 1);
    // The answer goes into the options, and the label takes its text from there.
    answer({{QStringLiteral("Test Device"), VulkanDeviceType::DiscreteGpu}});
    EXPECT_EQ(options.detectedGPU(), "Test Device (Vulkan GPU)");
    EXPECT_EQ(sidebar->gpuLabel()->fullText(), "Test Device (Vulkan GPU)");
    sidebar->hide();
    sidebar->show();
    // Once there is an answer, showing the side bar again does not ask either.
    EXPECT_EQ(queries, 1);

    // An answer that arrives after the side bar is gone is dropped.
    ResizerOptions other;
    // Has options of its own, which outlive it. They make it possible to see whether the late
    // answer still had an effect.
    auto late = std::make_unique<SettingsSidebar>(other, queue);
    late->setGpuQuery([&](std::function<void(const VulkanDeviceList &)> done) { answer = std::move(done); });
    late->show();
    late.reset();
    // The callback outlives the side bar it came from, so calling it must not touch the destroyed
    // object. The options stay in their initial state, with no device list at all.
    answer({{QStringLiteral("late"), VulkanDeviceType::DiscreteGpu}});
    EXPECT_EQ(other.detectedGPU(), "Detecting GPU...");
    EXPECT_EQ(other.detectedDevices(), std::nullopt);
}

TEST_F(SettingsSidebarTest, RealGpuDetectionAnswersOnTheGuiThread)
{
    using quorel::gpu::VulkanDeviceList;
    ResizerOptions fresh;
    // With the GPU engine chosen, the acceleration line names the detected device even if that is
    // a software one. Under the automatic choice it could name the processor, and the last check
    // would fail.
    fresh.setAIEngine(AIEngine::gpu);
    SettingsSidebar real(fresh, queue);
    QThread *answeredOn = nullptr;
    real.setGpuQuery([&](std::function<void(const VulkanDeviceList &)> done) {
        // `done` is copied because detection may answer after this lambda has returned.
        // `answeredOn` can be taken by reference, as it lives until the end of the test.
        quorel::gpu::GpuDetection::shared().detectDevices([&answeredOn, done](const VulkanDeviceList &devices) {
            answeredOn = QThread::currentThread();
            done(devices);
        });
    });
    real.show();
    // Real detection depends on the machine and its drivers, hence the long limit.
    ASSERT_TRUE(waitUntil([&] { return fresh.detectedGPU() != "Detecting GPU..."; }, std::chrono::seconds(60)));
    // The answer changes options and labels, and widgets may be touched only on the GUI thread.
    EXPECT_EQ(answeredOn, QApplication::instance()->thread());
    const QString label = fresh.detectedGPU();
    // The machine decides the result, so a hardware device, a software device and the fallback
    // text are all accepted.
    EXPECT_TRUE(label.endsWith(" (Vulkan GPU)") || label.endsWith(" (Vulkan CPU)")
                || label == quorel::gpu::GpuDetection::fallbackLabel())
            << label.toStdString();
    EXPECT_EQ(real.gpuLabel()->fullText(), label);
}

// The AI section's engine picker writes the option and follows it; the acceleration line names
// the engine that will run and what it runs on, for the devices the window found.
TEST_F(SettingsSidebarTest, AIEnginePickerAndTheAccelerationLine)
{
    using quorel::gpu::VulkanDeviceList;
    using quorel::gpu::VulkanDeviceType;
    QComboBox *picker = sidebar->aiEnginePicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(sidebar->aiModelSection()->isAncestorOf(picker));
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), "Automatic");
    EXPECT_EQ(picker->itemText(1), "GPU");
    EXPECT_EQ(picker->itemText(2), "Processor");
    EXPECT_EQ(picker->currentIndex(), 0);
    // setCurrentIndex alone does not emit activated, which Qt reserves for a choice made by the
    // user, so the test emits it. Starting from 0, the order 2, 1, 0 makes each step a real
    // change.
    for (const int index : {2, 1, 0}) {
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
        // The picker's rows have to stay in the order of allCases<AIEngine>(), because the index
        // is what links them.
        EXPECT_EQ(options.aiEngine(), allCases<AIEngine>()[size_t(index)]);
    }
    options.setAIEngine(AIEngine::processor);
    EXPECT_EQ(picker->currentIndex(), 2);

    // The expected text is computed on the machine running the test. Its form is checked
    // separately at the end.
    const QString processor = quorel::gpu::ProcessorInfo::thisProcess().label();
    const VulkanDeviceList llvmpipe{{QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)"), VulkanDeviceType::Cpu}};
    // The software device comes first, so naming the graphics card takes a choice by device type
    // and not by position.
    const VulkanDeviceList discrete{{QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)"), VulkanDeviceType::Cpu},
                                    {QStringLiteral("NVIDIA GeForce RTX 3060"), VulkanDeviceType::DiscreteGpu}};
    const struct {
        const char *name;
        // No value means the devices are still being listed, while an empty list means there are
        // none. Under the automatic choice the first shows "Detecting GPU..." and the second the
        // processor.
        std::optional<VulkanDeviceList> devices;
        AIEngine choice;
        QString line;
    } cases[] = {
            {"still listing, automatic", std::nullopt, AIEngine::automatic, "Detecting GPU..."},
            {"still listing, processor", std::nullopt, AIEngine::processor, processor},
            {"llvmpipe only, automatic", llvmpipe, AIEngine::automatic, processor},
            {"llvmpipe only, GPU", llvmpipe, AIEngine::gpu, "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan CPU)"},
            {"a GPU, automatic", discrete, AIEngine::automatic, "NVIDIA GeForce RTX 3060 (Vulkan GPU)"},
            {"a GPU, processor", discrete, AIEngine::processor, processor},
            {"no device, automatic", VulkanDeviceList{}, AIEngine::automatic, processor},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResizerOptions fresh;
        if (c.devices)
            fresh.setDetectedDevices(*c.devices);
        fresh.setAIEngine(c.choice);
        // The line is right as soon as the side bar is built from its options. It is never shown
        // here, so no query runs.
        SettingsSidebar bar(fresh, queue);
        EXPECT_EQ(bar.gpuLabel()->fullText(), c.line);
    }
    // Accepts "Processor, 1 core" as well as "Processor, 8 cores, AVX2". The instruction set at
    // the end is optional.
    EXPECT_TRUE(
            QRegularExpression("^Processor, \\d+ cores?(, (AVX-512|AVX2|AVX|SSE4\\.2))?$").match(processor).hasMatch())
            << processor.toStdString();
}

// Starting a batch while a pixel field is being edited hands the batch the typed value when the
// field would take it, and the last valid value otherwise; never the half-typed text.
TEST(SettingsSidebarWindowTest, StartCommitsTheTypedWidthOrKeepsTheLastValidOne)
{
    // Notes the width each job was started with and never reports completion, so the batch stays
    // on its first item until it is stopped.
    class WidthRecorder : public ItemProcessor {
    public:
        void processItem(const QString &, const JobSettings &settings, Progress, Completion) override
        {
            widths.append(settings.targetWidth);
        }
        void cancelCurrentProcess() override {}
        QList<qint64> widths;
    };

    // A width of 40000 is above the limit of 32768, and "" and "12a" are not whole numbers. These
    // three have to start the batch with the 1920 that was there before.
    const struct {
        const char *typed;
        qint64 started;
    } cases[] = {{"2500", 2500}, {"40000", 1920}, {"", 1920}, {"12a", 1920}};
    QTemporaryDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // Declared before the queue so that it is destroyed after it, because the queue holds a
        // pointer to it.
        WidthRecorder recorder;
        ResizerQueue queue;
        queue.setItemProcessor(&recorder);
        ResizerOptions options;
        options.setMode(ProcessingMode::precisionResize);
        addImages(queue, dir, 1);
        MainWindow window(queue, options);
        window.resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        IntegerField *width = window.settingsSidebar()->precisionResizeSection()->widthField();
        width->setFocus();
        ASSERT_TRUE(width->hasFocus());
        typeInto(width, c.typed);
        // The typed text has not reached the options yet, so the width recorded below can only
        // come from a commit made during the start.
        EXPECT_EQ(options.targetWidth(), 1920);
        QTest::mouseClick(window.toolbar()->startStopButton(), Qt::LeftButton);
        // There is no wait here: the job has to reach the processor before the click returns.
        ASSERT_EQ(recorder.widths.size(), 1);
        EXPECT_EQ(recorder.widths.first(), c.started);
        // A refused text is replaced in the field too, so what is shown matches what the batch
        // uses.
        EXPECT_EQ(width->text(), QString::number(c.started));
        // The recorder never finishes its job, so the batch is ended here before the window and
        // queue go out of scope.
        queue.stopProcessing();
    }
}

} // namespace

// At the narrowest side bar the pickers and segments still show their whole choice and a long
// device name is cut with an ellipsis, the whole name in its tooltip.
TEST_F(SettingsSidebarTest, NarrowestSideBarKeepsChoicesWholeAndElidesTheDevice)
{
    const QString device = QStringLiteral("NVIDIA GeForce RTX 4090 Laptop GPU with a very long name (Vulkan GPU)");
    options.setDetectedGPU(device);
    options.setMode(ProcessingMode::precisionResize);
    // 300 is the narrow case, and 380 is the width the other tests mostly use.
    for (const int width : {300, 380}) {
        SCOPED_TRACE(width);
        sidebar->resize(width, 1800);
        QCoreApplication::processEvents();
        for (QComboBox *box : {resize()->dimensionModeBox(), resize()->filterBox()}) {
            // Finds the entry that is widest in the box's own font, which need not be the one with
            // the most characters.
            const QString longest = [&] {
                QString text;
                for (int i = 0; i < box->count(); ++i)
                    if (box->fontMetrics().horizontalAdvance(box->itemText(i)) > box->fontMetrics().horizontalAdvance(text))
                        text = box->itemText(i);
                return text;
            }();
            EXPECT_GE(box->width(), box->fontMetrics().horizontalAdvance(longest) + 20) << longest.toStdString();
            // Maps the box's right edge into side bar coordinates. A box could be wide enough for
            // its text and still be cut off by the edge of the bar.
            EXPECT_LE(box->mapTo(sidebar.get(), QPoint(box->width(), 0)).x(), width) << "the box runs out of the bar";
        }
        for (SegmentedControl *control : {output()->formatControl(), output()->metadataControl()}) {
            for (int i = 0; i < control->titles().size(); ++i) {
                const QString title = control->titles()[i];
                // Checked segment by segment, since one long title can be cut while the control as
                // a whole is wide enough.
                EXPECT_GE(control->segmentRect(i).width(), control->fontMetrics().horizontalAdvance(title) + 8)
                        << title.toStdString();
            }
            EXPECT_LE(control->mapTo(sidebar.get(), QPoint(control->width(), 0)).x(), width);
        }
        ElidingLabel *gpu = sidebar->gpuLabel();
        EXPECT_EQ(gpu->fullText(), device);
        // Whether the name fits depends on the width and the font, so either the whole name or one
        // ending in an ellipsis is accepted. The tooltip is required only when the name was cut.
        EXPECT_TRUE(gpu->text() == device || gpu->text().endsWith(QChar(0x2026))) << gpu->text().toStdString();
        if (gpu->text() != device)
            EXPECT_EQ(gpu->toolTip(), device);
    }
}

// A wheel turn over a control the user has not clicked or tabbed into scrolls the side bar and
// changes no setting; once the control has the focus, the wheel is its own.
TEST_F(SettingsSidebarTest, WheelScrollsTheSideBarUnlessTheControlHasFocus)
{
    const auto sendWheel = [](QWidget *target, int delta) {
        const QPointF at = QRectF(target->rect()).center();
        // The second point is the angle delta, where 120 is one notch of an ordinary wheel. A
        // positive value turns towards the top.
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As from the window system: only such a wheel event goes on to the parents when ignored.
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        // Delivered straight to the control, so the result does not depend on the real mouse
        // position.
        qApp->notify(target, &wheel);
    };
    // Each row names the dimension mode in which its control is visible. The controls marked true
    // would change a setting on a wheel turn if they did not check for the focus.
    const struct {
        const char *name;
        ResizeDimensionMode dimensionMode;
        std::function<QWidget *()> control;
        bool takesFocusedWheel; // false: it has no use for the wheel even with the focus
    } cases[] = {
            {"engine mode segments", ResizeDimensionMode::percentage, [&] { return sidebar->modeControl(); }, false},
            {"scale segments", ResizeDimensionMode::percentage, [&] { return sidebar->scaleControl(); }, false},
            {"dimension mode pop-up", ResizeDimensionMode::percentage, [&] { return resize()->dimensionModeBox(); },
             true},
            {"percentage slider", ResizeDimensionMode::percentage, [&] { return resize()->percentageSlider(); }, true},
            {"filter pop-up", ResizeDimensionMode::percentage, [&] { return resize()->filterBox(); }, true},
            {"width field", ResizeDimensionMode::fitDimensions, [&] { return resize()->widthField(); }, false},
            {"target width field", ResizeDimensionMode::targetWidth, [&] { return resize()->targetWidthField(); },
             false},
            {"format segments", ResizeDimensionMode::percentage, [&] { return output()->formatControl(); }, false},
            {"compression slider", ResizeDimensionMode::percentage, [&] { return output()->compressionSlider(); },
             true},
    };
    // Short enough that the column scrolls.
    sidebar->resize(380, 320);
    sidebar->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sidebar.get()));
    QScrollBar *scroll = sidebar->verticalScrollBar();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the options anew for each row. Compression at 50 and percentage at 100 leave the
        // sliders room to move both ways.
        options.setMode(ProcessingMode::hybrid);
        options.setResizeDimensionMode(c.dimensionMode);
        options.setCompressionQuality(50);
        options.setPercentageScale(100);
        QApplication::processEvents();
        QWidget *control = c.control();
        // Takes the focus away from the control tested in the previous row.
        sidebar->setFocus();
        ASSERT_FALSE(control->hasFocus());
        sidebar->ensureWidgetVisible(control, 0, 40);
        ASSERT_GT(scroll->maximum(), 0);
        // A snapshot of the job settings, so a change to a setting other than the control's own is
        // caught as well.
        const JobSettings before = options.values();
        // Towards the end with room left that way, else back.
        const int towardsEnd = scroll->value() < scroll->maximum() ? -120 : 120;
        // Read after ensureWidgetVisible, which may have scrolled by itself.
        const int scrolledFrom = scroll->value();
        sendWheel(control, towardsEnd);
        EXPECT_EQ(options.values(), before);
        EXPECT_NE(scroll->value(), scrolledFrom);

        if (!c.takesFocusedWheel)
            continue;
        // The unfocused wheel turn moved the column, so the control is brought back into view
        // before it gets the focus.
        sidebar->ensureWidgetVisible(control, 0, 40);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        // Taken once the control has the focus, so that a scroll caused by focusing it is not
        // counted against the wheel.
        const int focusedFrom = scroll->value();
        // One way or the other, whichever end the choice is not at.
        sendWheel(control, 120);
        // A choice at the end of its list ignores the notch that points past the end, so the other
        // direction is tried before the check.
        if (options.values() == before)
            sendWheel(control, -120);
        EXPECT_NE(options.values(), before);
        // The control used the wheel itself, so the side bar must not have scrolled along with it.
        EXPECT_EQ(scroll->value(), focusedFrom);
    }
}
