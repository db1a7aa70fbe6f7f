/*
 * Drives the update window through its states and checks what it shows, what its buttons do and
 * how its panel is placed and drawn. The fixture builds a manager on a temporary folder and a
 * controller on that manager; a test sets a state on the manager, shows the controller, then finds
 * labels and buttons in its view by text or object name. Presses travel the other way, from the
 * card to the manager, whose state is then compared. The stored ignored version and the shared
 * theme outlive a test, so SetUp clears the first and the theme test restores the second.
 */
#include "support/TestSupport.h"
#include "theme/ThemeController.h"
#include "update/UpdateManager.h"
#include "views/UpdateModalView.h"
#include "views/UpdateWindowController.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorel;

using Kind = UpdateState::Kind;

namespace {

class UpdateWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QStandardPaths::setTestModeEnabled(true);
        // QSettings persists between tests and runs, and the Skip button below stores 9.0.0 under
        // this key; without the removal a later test would start with that version ignored.
        QSettings().remove(UpdateManager::ignoredVersionKey);
        UpdateManager::Environment env;
        env.tempFolder = m_temp.path();
        env.minimumCheckingMs = 0;
        // Records the address instead of starting a browser, so a test can compare exactly what
        // was opened.
        env.openURL = [this](const QUrl &url) { m_opened.append(url); };
        m_manager = std::make_unique<UpdateManager>(env);
        m_controller = std::make_unique<UpdateWindowController>(*m_manager);
    }

    // Sets the state the way the manager announces it: the window opens on it.
    void present(const UpdateState &state)
    {
        m_manager->setState(state);
        m_controller->show();
    }

    // Collects labels at any depth and does not ask whether they are visible, so a label hidden
    // but still in the tree counts as shown.
    QStringList texts() const
    {
        QStringList all;
        for (const QLabel *label : m_controller->view()->findChildren<QLabel *>())
            if (!label->text().isEmpty())
                all.append(label->text());
        return all;
    }

    // Matches the whole text and returns the first hit, or null when there is none. Tests rely on
    // the null to prove that a button is absent.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *b : m_controller->view()->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

    QPushButton *closeButton() const
    {
        return m_controller->view()->findChild<QPushButton *>(QStringLiteral("closeButton"));
    }

    QTemporaryDir m_temp;
    // Members are destroyed in reverse order: the controller goes before the manager it was built
    // on, and the manager before its temporary folder.
    std::unique_ptr<UpdateManager> m_manager;
    std::unique_ptr<UpdateWindowController> m_controller;
    QList<QUrl> m_opened;
};

// Its version is what Skip must store, and its URL what the browser button must hand to openURL.
const UpdateInfo kUpdate{QStringLiteral("9.0.0"), QUrl(QStringLiteral("https://site.test/QuorelResizer-9.0.0.zip"))};

} // namespace

// The check runs one way: each listed text and button must be present, but extra ones do not fail
// a row. An empty button list therefore asserts nothing about buttons.
TEST_F(UpdateWindowTest, EachStateShowsItsCard)
{
    const QString current = UpdateManager::currentVersion();
    struct Case {
        UpdateState state;
        QStringList texts;
        QStringList buttons;
    };
    // The downloading row passes the total before the received size, while the card reads received
    // of total. Its fraction 0.257 must show as 25%: the percentage is cut off, as rounding would
    // give 26%.
    const Case cases[] = {
            {UpdateState::idle(), {"Checking for Updates", "Connecting to update server..."}, {}},
            {UpdateState::checking(), {"Checking for Updates", "Connecting to update server..."}, {}},
            {UpdateState::upToDate(),
             {"You're Up to Date", "Version " + current, "Latest Release",
              "Quorel Resizer " + current + " is currently the newest version available."},
             {"Done"}},
            {UpdateState::available(kUpdate),
             {"New Version Available!", "v" + current, "v9.0.0",
              "Quorel Resizer 9.0.0 is ready to install with performance improvements and updates."},
             {"Update Automatically", "Download via Browser", "Skip", "Cancel"}},
            {UpdateState::downloading(0.257, QStringLiteral("48.0 MB"), QStringLiteral("12.4 MB")),
             {"Downloading Update...", "12.4 MB of 48.0 MB (25%)"},
             {"Cancel Download"}},
            {UpdateState::installing(),
             {"Installing & Relaunching...", "Replacing Quorel Resizer with the newest version and restarting."},
             {}},
            {UpdateState::failed(QStringLiteral("Download error: Host not found")),
             {"Update Failed", "Download error: Host not found"},
             {"Try Again", "Dismiss"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.state.kind));
        present(c.state);
        const QStringList shown = texts();
        // contains() on a string list compares whole entries, so a label with additional words
        // around the expected text does not match.
        for (const QString &text : c.texts)
            EXPECT_TRUE(shown.contains(text)) << text.toStdString() << " in " << shown.join(u'|').toStdString();
        for (const QString &text : c.buttons)
            EXPECT_NE(button(text), nullptr) << text.toStdString();
        // Nothing closes the card while installing; the header keeps its height.
        EXPECT_EQ(closeButton() != nullptr, c.state.kind != Kind::installing);
    }
    // The bar counts in thousandths, finer than the whole percent in the label: a fraction of 0.5
    // gives 500.
    present(UpdateState::downloading(0.5, QStringLiteral("..."), QStringLiteral("1 MB")));
    EXPECT_EQ(m_controller->view()->findChild<QProgressBar *>()->value(), 500);
}

TEST_F(UpdateWindowTest, ButtonsAndEscapeReachTheManager)
{
    struct Case {
        UpdateState state;
        QString press; // a button's text, "close" for the header button, "Escape"
        Kind after;
        bool hidden;
    };
    const Case cases[] = {
            {UpdateState::upToDate(), QStringLiteral("Done"), Kind::idle, true},
            {UpdateState::available(kUpdate), QStringLiteral("Cancel"), Kind::idle, true},
            {UpdateState::available(kUpdate), QStringLiteral("close"), Kind::idle, true},
            {UpdateState::available(kUpdate), QStringLiteral("Escape"), Kind::idle, true},
            {UpdateState::downloading(0.1, QStringLiteral("..."), QStringLiteral("1 KB")),
             QStringLiteral("Cancel Download"), Kind::idle, true},
            {UpdateState::failed(QStringLiteral("x")), QStringLiteral("Dismiss"), Kind::idle, true},
            {UpdateState::installing(), QStringLiteral("Escape"), Kind::installing, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.press.toStdString());
        present(c.state);
        // The row before may have hidden the window. Checking that it is visible again ties a
        // hidden window afterwards to this press.
        ASSERT_TRUE(m_controller->window()->isVisible());
        if (c.press == QLatin1String("Escape"))
            QTest::keyClick(m_controller->view(), Qt::Key_Escape);
        else if (c.press == QLatin1String("close"))
            closeButton()->click();
        else
            button(c.press)->click();
        // Read straight after the press without running the event loop, so the manager has to
        // change state within the click or key handler itself.
        EXPECT_EQ(m_manager->state().kind, c.after);
        EXPECT_EQ(m_controller->window()->isHidden(), c.hidden);
    }

    present(UpdateState::available(kUpdate));
    button(QStringLiteral("Skip"))->click();
    EXPECT_EQ(QSettings().value(UpdateManager::ignoredVersionKey).toString(), QStringLiteral("9.0.0"));
    EXPECT_TRUE(m_controller->window()->isHidden());

    // 9.0.0 is now the ignored version, yet its card still appears, because present() sets the
    // state directly and runs no check.
    present(UpdateState::available(kUpdate));
    button(QStringLiteral("Download via Browser"))->click();
    // Comparing the whole list also shows that none of the earlier presses in this test opened
    // anything.
    EXPECT_EQ(m_opened, QList<QUrl>{kUpdate.downloadURL});

    // Try Again runs a manual check; with no page to reach it ends in the failure card again.
    present(UpdateState::failed(QStringLiteral("x")));
    // Connected after present(), so the failure set there is not recorded and the first entry
    // comes from the press.
    QList<Kind> seen;
    QObject::connect(m_manager.get(), &UpdateManager::stateChanged, [&] { seen.append(m_manager->state().kind); });
    button(QStringLiteral("Try Again"))->click();
    // The state was already failed before the press, so this wait alone proves little. The
    // recorded checking state and the message, no longer "x", show that a new check ran.
    ASSERT_TRUE(quorel::test::waitUntil([&] { return m_manager->state().kind == Kind::failed; }));
    EXPECT_EQ(seen.value(0), Kind::checking);
    EXPECT_EQ(m_manager->state().message, QStringLiteral("Could not connect to update server."));
}

TEST_F(UpdateWindowTest, PanelIsReusedCentredAndFollowsTheTheme)
{
    present(UpdateState::failed(QStringLiteral("A failure message long enough to need a second line in the card, "
                                               "so that it has to wrap and stay centred under the title.")));
    QWidget *panel = m_controller->window();
    EXPECT_TRUE(panel->windowFlags().testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));
    EXPECT_EQ(panel->size(), QSize(440, 380));
    auto *description = m_controller->view()->findChild<QLabel *>(QStringLiteral("description"));
    ASSERT_NE(description, nullptr);
    EXPECT_TRUE(description->wordWrap());
    // Proves at least two lines, with 2 pixels of slack: at a line height of 16 the label must be
    // taller than 30, which a single line is not.
    EXPECT_GT(description->height(), 2 * description->fontMetrics().height() - 2);
    EXPECT_TRUE(description->alignment().testFlag(Qt::AlignHCenter));

    // Moves the panel into the corner first, so the centring check below can pass only if show()
    // places it again.
    panel->move(0, 0);
    m_manager->dismiss();
    EXPECT_TRUE(panel->isHidden());
    m_controller->show();
    EXPECT_EQ(m_controller->window(), panel);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Integer centres may be off by a pixel each way: 1 across plus 1 down gives the 2 allowed.
    EXPECT_LE((panel->frameGeometry().center() - screen.center()).manhattanLength(), 2);

    const AppTheme before = ThemeController::shared().theme();
    ThemeController::shared().setTheme(AppTheme::light);
    const QImage light = m_controller->view()->grab().toImage();
    ThemeController::shared().setTheme(AppTheme::dark);
    const QImage dark = m_controller->view()->grab().toImage();
    // The theme is shared by the whole process, so it is put back before the comparison, whatever
    // that yields.
    ThemeController::shared().setTheme(before);
    EXPECT_NE(light, dark);
}

// Without a compositor the panel is an opaque window the size of the card, with no shadow to
// turn into a black frame; with one, a translucent panel with the shadow around the card.
TEST_F(UpdateWindowTest, ShadowOnlyWhereTheWindowSystemCanShowIt)
{
    for (const bool composites : {false, true}) {
        SCOPED_TRACE(composites ? "compositing" : "no compositor");
        UpdateWindowController controller(*m_manager);
        // Replaces the question to the window system with a fixed answer, so both layouts are
        // tested on any desktop. It is set before show(), so the answer is in place when the panel
        // appears.
        controller.setCompositingQuery([composites] { return composites; });
        m_manager->setState(UpdateState::failed(QStringLiteral("Could not reach the update server.")));
        controller.show();
        QWidget *panel = controller.window();
        ASSERT_NE(panel, nullptr);
        // Lets pending layout and resize events run before sizes are compared.
        QCoreApplication::processEvents();
        EXPECT_EQ(panel->testAttribute(Qt::WA_TranslucentBackground), composites);
        QWidget *card = controller.view()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).value(0);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->graphicsEffect() != nullptr, composites);
        if (!composites) {
            EXPECT_EQ(panel->width(), card->width());
            EXPECT_LE(panel->height() - card->height(), 1);
        } else {
            EXPECT_EQ(panel->size(), QSize(440, 380));
        }
        controller.close();
    }
}

// A copy without an update source answers a check with where its updates come from, on the same
// panel, whatever the manager's state; OK, the close button and Escape put it away, and the next
// card the manager asks for shows its own state again.
TEST_F(UpdateWindowTest, CopyWithoutAnUpdateSourceSaysWhereItsUpdatesComeFrom)
{
    for (const QString &press : {QStringLiteral("OK"), QStringLiteral("close"), QStringLiteral("Escape")}) {
        SCOPED_TRACE(press.toStdString());
        // Installing is the hardest state to start from: its own card has no close button and
        // ignores Escape. The presses below work only if the message card takes precedence over
        // the state.
        m_manager->setState(UpdateState::installing());
        m_controller->showUpdatesFromInstallation();
        ASSERT_TRUE(m_controller->window()->isVisible());
        EXPECT_TRUE(texts().contains(QStringLiteral("Updates Come with Your Installation")));
        EXPECT_TRUE(texts().contains(QStringLiteral("This copy of Quorel Resizer gets its updates from wherever it "
                                                    "was installed: your package manager, or a new build from the "
                                                    "source.")))
                << texts().join('|').toStdString();
        EXPECT_EQ(button(QStringLiteral("Update Automatically")), nullptr);
        if (press == QLatin1String("Escape"))
            QTest::keyClick(m_controller->view(), Qt::Key_Escape);
        else if (press == QLatin1String("close"))
            closeButton()->click();
        else
            button(press)->click();
        EXPECT_TRUE(m_controller->window()->isHidden());
    }
    present(UpdateState::upToDate());
    EXPECT_TRUE(texts().contains(QStringLiteral("You're Up to Date")));
    // The up-to-date card has Done instead, so a missing OK shows that the message card has been
    // replaced.
    EXPECT_EQ(button(QStringLiteral("OK")), nullptr);
}
