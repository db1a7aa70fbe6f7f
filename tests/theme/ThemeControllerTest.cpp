/*
 * Runs ThemeController against a private D-Bus daemon and a scripted portal, and checks which
 * scheme it picks, which signals it sends and when the application palette changes. Each test gets
 * its own settings folder, two bus connections and a portal object on a second thread. A test
 * usually starts the portal, builds a controller, which reads the stored theme and asks the
 * portal, then applies the result through refreshSystemAppearance or setTheme. The palette is
 * state of the whole process, so the fixture sets it to light before each test.
 */
#include "theme/ThemeController.h"

#include "support/PrivateBus.h"
#include "support/TestSupport.h"
#include "theme/ThemePalette.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <QProxyStyle>
#include <QRadioButton>
#include <QCheckBox>
#include <QVBoxLayout>
#include <cmath>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

using namespace quorel;

using namespace std::chrono_literals;
using quorel::test::PrivateBus;

namespace {

// The fake portal registers under these names, filters Read calls by them and sends its signals
// with them, so a controller that asks for another namespace or key gets the error reply.
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Lightness runs from 0 to 255 and is split at the middle: black (0) is dark, white (255) is not,
// and 128 itself already counts as light.
bool isDarkColor(const QColor &color)
{
    return color.lightness() < 128;
}

// Stands in for the desktop portal's Settings interface. It lives on its own thread so the
// controller's blocking Read on the test thread can be answered.
class FakePortal : public QDBusVirtualObject
{
public:
    // `late` answers as `doubleWrapped` does, but only after kLateReply: long after the controller
    // should have stopped waiting at start-up, long before D-Bus's own timeout of 25 s.
    enum class Reply { doubleWrapped, singleWrapped, stringValue, error, late };
    static constexpr std::chrono::milliseconds kLateReply{5000};

    // Atomic because the test thread sets the answer and reads the counter while the portal's
    // thread is serving calls.
    std::atomic<uint> colorScheme{0};
    std::atomic<Reply> reply{Reply::doubleWrapped};
    std::atomic<int> colorSchemeReads{0};

    QString introspect(const QString &) const override { return {}; }

    // Returning true tells QtDBus the call was dealt with, so it sends no error of its own. Every
    // path therefore returns true, including the one whose answer goes out later.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QList<QVariant> args = message.arguments();
        // Both arguments have to match as well as the interface and member; a Read of another
        // setting is refused like an unknown method.
        const bool isColorSchemeRead = message.interface() == kPortalInterface && message.member() == QLatin1String("Read")
            && args.size() == 2 && args[0].toString() == kAppearance && args[1].toString() == kColorScheme;
        if (!isColorSchemeRead || reply == Reply::error) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        // Counted before the reply is chosen, so a late answer counts as soon as its request
        // arrives. Requests answered with an error don't count.
        ++colorSchemeReads;
        // The value travels as an unsigned integer. With colorScheme 1, doubleWrapped sends a
        // variant holding a variant holding 1, singleWrapped takes the default branch and sends a
        // variant holding 1, and stringValue sends a variant holding the text "1".
        QVariant value = QVariant::fromValue(uint(colorScheme));
        switch (reply.load()) {
        case Reply::doubleWrapped:
        case Reply::late:
            value = QVariant::fromValue(QDBusVariant(value));
            break;
        case Reply::stringValue:
            value = QVariant::fromValue(QString::number(colorScheme));
            break;
        default: break;
        }
        // The reply's own `v` is the outermost level.
        const QDBusMessage answer = message.createReply(QVariant::fromValue(QDBusVariant(value)));
        // A timer instead of a sleep keeps this thread's event loop running, so it can still take
        // other calls or quit during the delay. The lambda holds copies of the connection and the
        // answer, as both locals are gone by then.
        if (reply == Reply::late) {
            // On the portal's thread; gone with the portal if the test ends first.
            QTimer::singleShot(kLateReply, this, [connection, answer] { connection.send(answer); });
            return true;
        }
        connection.send(answer);
        return true;
    }
};

// The bus daemon is shared by the suite; connections, settings, portal and controller are made
// anew for each test. The portal object exists from SetUp on but is unreachable until startPortal
// registers it, which is how a test gets a desktop without a portal.
class ThemeControllerTest : public ::testing::Test
{
protected:
    // The result is kept so that SetUp can fail each test with a message when there is no daemon
    // to connect to.
    static void SetUpTestSuite()
    {
        s_bus = std::make_unique<PrivateBus>();
        s_busStarted = s_bus->start();
    }

    static void TearDownTestSuite()
    {
        s_bus->stop();
        s_bus.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_busStarted) << "dbus-daemon did not start";
        ASSERT_TRUE(m_settingsFolder.isValid());
        // The controller's own QSettings("Orvik", "Quorel Resizer") lands in this folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsFolder.path());

        // Qt keeps connections by name for the whole process and connectToBus hands back an
        // existing one of the same name. The serial number gives each test connections of its own.
        ++s_serial;
        m_clientName = QStringLiteral("theme-client-%1").arg(s_serial);
        m_portalName = QStringLiteral("theme-portal-%1").arg(s_serial);
        m_clientBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(s_bus->address(), m_clientName));
        m_portalBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(s_bus->address(), m_portalName));
        ASSERT_TRUE(m_clientBus->isConnected());
        ASSERT_TRUE(m_portalBus->isConnected());

        // Has no parent, which moveToThread requires. It is deleted on its own thread: deferred
        // deletions are still carried out there after the thread's finished signal.
        m_portal = new FakePortal;
        m_portal->moveToThread(&m_portalThread);
        QObject::connect(&m_portalThread, &QThread::finished, m_portal, &QObject::deleteLater);
        m_portalThread.start();

        // Each test starts from the light palette so a change to dark is the controller's doing.
        QApplication::setPalette(ThemePalette::palette(ColorScheme::light));
    }

    // The controller goes first, while the connection it was given is still open. The
    // QDBusConnection handles are dropped before the names are disconnected, and the wait at the
    // end matters because destroying a QThread that still runs aborts the program.
    void TearDown() override
    {
        m_controller.reset();
        m_portalBus->unregisterObject(kPortalPath);
        m_portalBus->unregisterService(kPortalService);
        m_clientBus.reset();
        m_portalBus.reset();
        QDBusConnection::disconnectFromBus(m_clientName);
        QDBusConnection::disconnectFromBus(m_portalName);
        m_portalThread.quit();
        m_portalThread.wait();
    }

    // The answer is set before anything is registered, and the object is registered before the
    // service name, so a caller that finds the name can already call it and gets the intended
    // reply.
    void startPortal(uint colorScheme, FakePortal::Reply reply = FakePortal::Reply::doubleWrapped)
    {
        m_portal->colorScheme = colorScheme;
        m_portal->reply = reply;
        ASSERT_TRUE(m_portalBus->registerVirtualObject(kPortalPath, m_portal));
        ASSERT_TRUE(m_portalBus->registerService(kPortalService));
    }

    // Writes the text as given, without going through AppTheme, so a test can also store values
    // that are no theme. The temporary QSettings flushes to disk when it is destroyed at the end
    // of the statement.
    void storeTheme(const QString &raw)
    {
        QSettings(QStringLiteral("Orvik"), QStringLiteral("Quorel Resizer")).setValue(QStringLiteral("quorel_app_theme"), raw);
    }

    // Reads the file itself, since another QSettings in this process could answer from shared
    // memory without the value ever having reached the disk. Gives an empty string if the file
    // can't be opened.
    QString storedFileText() const
    {
        QFile file(m_settingsFolder.filePath(QStringLiteral("Orvik/Quorel Resizer.conf")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The new controller is built before the assignment destroys the old one, so the two overlap
    // for a moment; tests that imitate a restart reset m_controller first. The returned reference
    // is valid until the next call or TearDown.
    ThemeController &makeController()
    {
        m_controller = std::make_unique<ThemeController>(*m_clientBus);
        return *m_controller;
    }

    // Changes the portal's colour scheme as a desktop does (later reads see the new value, then
    // SettingChanged is sent) and waits until the controller has taken it in.
    void changePortalColorScheme(uint value)
    {
        // The spy has to exist before the change. This relies on the controller announcing each
        // signal for the colour scheme, even if its effective scheme stays the same; otherwise the
        // wait below runs out after 5 s.
        QSignalSpy recomputed(m_controller.get(), &ThemeController::effectiveColorSchemeChanged);
        // The value changes and the signal goes out on the portal's own thread, as a real portal
        // does both: a Read answered before the change then arrives before the signal, never after.
        QMetaObject::invokeMethod(
                m_portal,
                [this, value] {
                    m_portal->colorScheme = value;
                    sendSettingChanged(kAppearance, kColorScheme, value);
                },
                Qt::BlockingQueuedConnection);
        // The call above blocked this thread until the portal had sent its signal; the wait now
        // runs the event loop in which the controller can react.
        ASSERT_TRUE(recomputed.wait(5000));
    }

    // The value is wrapped in one variant here, unlike the doubly wrapped answer to Read, so the
    // controller has to cope with both depths.
    void sendSettingChanged(const QString &settingNamespace, const QString &key, uint value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, kPortalInterface, QStringLiteral("SettingChanged"));
        signal << settingNamespace << key << QVariant::fromValue(QDBusVariant(value));
        ASSERT_TRUE(m_portalBus->send(signal));
    }

    static QColor appWindowColor() { return QApplication::palette().color(QPalette::Window); }

    static inline std::unique_ptr<PrivateBus> s_bus;
    static inline bool s_busStarted = false;
    // Counts on across the tests of the suite and is never reset, which keeps the connection names
    // distinct.
    static inline int s_serial = 0;

    QTemporaryDir m_settingsFolder;
    QString m_clientName;
    QString m_portalName;
    std::unique_ptr<QDBusConnection> m_clientBus;
    std::unique_ptr<QDBusConnection> m_portalBus;
    QThread m_portalThread;
    // Not owned through this pointer: the portal lives on m_portalThread and is deleted when that
    // thread finishes.
    FakePortal *m_portal = nullptr;
    std::unique_ptr<ThemeController> m_controller;
};

} // namespace

TEST_F(ThemeControllerTest, NothingStoredStartsWithSystem)
{
    EXPECT_EQ(makeController().theme(), AppTheme::system);
}

// Checks the file while the first controller still exists, so the choice must be saved at once and
// not on destruction. Each pass overwrites the value of the one before, so system, coming last,
// has to be written too and can't pass merely as the default.
TEST_F(ThemeControllerTest, ChosenThemeIsStoredAndReadByTheNextLaunch)
{
    for (AppTheme theme : {AppTheme::dark, AppTheme::light, AppTheme::system}) {
        SCOPED_TRACE(rawValue(theme).toStdString());
        makeController().setTheme(theme);
        EXPECT_TRUE(storedFileText().contains(QStringLiteral("quorel_app_theme=") + rawValue(theme))) << storedFileText().toStdString();
        m_controller.reset();
        EXPECT_EQ(makeController().theme(), theme);
    }
}

// The portal prefers dark throughout, so the Light row shows that a stored theme beats the portal,
// and the System row that the portal is asked after all.
TEST_F(ThemeControllerTest, StoredThemeDecidesTheStartingScheme)
{
    startPortal(1);
    struct Case {
        const char *stored;
        AppTheme theme;
        ColorScheme scheme;
    };
    const Case cases[] = {
        {"Light", AppTheme::light, ColorScheme::light},
        {"Dark", AppTheme::dark, ColorScheme::dark},
        {"System", AppTheme::system, ColorScheme::dark},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        storeTheme(QString::fromLatin1(c.stored));
        ThemeController &controller = makeController();
        EXPECT_EQ(controller.theme(), c.theme);
        EXPECT_EQ(controller.effectiveColorScheme(), c.scheme);
    }
}

// "dark" and "LIGHT" differ from accepted values only in case, so the match has to be exact.
TEST_F(ThemeControllerTest, InvalidStoredValueStartsWithSystemAndIsKept)
{
    for (const char *stored : {"dark", "", "Auto", "LIGHT"}) {
        SCOPED_TRACE(stored);
        storeTheme(QString::fromLatin1(stored));
        EXPECT_EQ(makeController().theme(), AppTheme::system);
        // The controller is destroyed before the value is read back, so a correction written by
        // its destructor would show up as well.
        m_controller.reset();
        EXPECT_EQ(QSettings(QStringLiteral("Orvik"), QStringLiteral("Quorel Resizer")).value(QStringLiteral("quorel_app_theme")).toString(),
                  QString::fromLatin1(stored));
    }
}

// The constructor works out the scheme but leaves the palette alone: isDark is already true while
// the application still has the light palette from SetUp.
TEST_F(ThemeControllerTest, ConstructionDoesNotApply)
{
    startPortal(1);
    ThemeController &controller = makeController();
    EXPECT_TRUE(controller.isDark());
    EXPECT_FALSE(isDarkColor(appWindowColor()));
}

TEST_F(ThemeControllerTest, SystemFollowsThePortalAnswer)
{
    struct Case {
        const char *name;
        uint colorScheme;
        FakePortal::Reply reply;
        ColorScheme expected;
    };
    // Only the number 1 means dark. 0 and 2 give light, and so do an answer of the wrong type and
    // an error, even though the portal's value is 1 in those two rows.
    const Case cases[] = {
        {"prefer dark, double-wrapped", 1, FakePortal::Reply::doubleWrapped, ColorScheme::dark},
        {"prefer dark, single-wrapped", 1, FakePortal::Reply::singleWrapped, ColorScheme::dark},
        {"no preference", 0, FakePortal::Reply::doubleWrapped, ColorScheme::light},
        {"prefer light", 2, FakePortal::Reply::doubleWrapped, ColorScheme::light},
        {"not a number", 1, FakePortal::Reply::stringValue, ColorScheme::light},
        {"error reply", 1, FakePortal::Reply::error, ColorScheme::light},
    };
    // Registered once; the cases then change only the value and the kind of reply, and each new
    // controller asks again.
    startPortal(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_portal->colorScheme = c.colorScheme;
        m_portal->reply = c.reply;
        // Undoes what the previous case applied, so a dark palette after the refresh must come
        // from this case.
        QApplication::setPalette(ThemePalette::palette(ColorScheme::light));
        ThemeController &controller = makeController();
        EXPECT_EQ(controller.effectiveColorScheme(), c.expected);
        controller.refreshSystemAppearance();
        EXPECT_EQ(isDarkColor(appWindowColor()), c.expected == ColorScheme::dark);
    }
}

// The window is shown before the controller exists, so this also covers widgets that are already
// open when the palette changes.
TEST_F(ThemeControllerTest, PortalDarkGivesTheWholeApplicationTheDarkPalette)
{
    startPortal(1);
    QWidget window;
    window.show();
    ThemeController &controller = makeController();
    controller.refreshSystemAppearance();

    EXPECT_TRUE(controller.isDark());
    EXPECT_TRUE(isDarkColor(appWindowColor()));
    EXPECT_EQ(appWindowColor(), ThemePalette::palette(ColorScheme::dark).color(QPalette::Window));
    // Widgets take the new application palette from an event, before they next paint.
    QCoreApplication::processEvents();
    EXPECT_TRUE(isDarkColor(window.palette().color(QPalette::Window)));
    // The application style has to be a proxy with Fusion underneath, so the base style is looked
    // at, not the proxy itself.
    auto *style = qobject_cast<QProxyStyle *>(QApplication::style());
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->baseStyle()->name().toLower(), QStringLiteral("fusion"));
}

// WCAG's contrast ratio of two opaque colours.
double contrast(QColor a, QColor b)
{
    auto luminance = [](QColor c) {
        // Turns an sRGB channel from 0 to 1 into linear light, which the weighted sum for
        // luminance needs.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments doesn't matter. Black and
    // white give 1.05 / 0.05 = 21; two equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// An unchecked radio button or check box must be findable: its outline stands out from the
// window by at least 3:1, in both schemes.
TEST_F(ThemeControllerTest, RadioButtonsAndCheckBoxesStandOutFromTheWindow)
{
    ThemeController &controller = makeController();
    for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        controller.setTheme(theme);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        // Both buttons have empty labels, because the text's own contrast could otherwise satisfy
        // the check while the outline stayed invisible.
        auto *radio = new QRadioButton(QString(), &window);
        auto *check = new QCheckBox(QString(), &window);
        layout->addWidget(radio);
        layout->addWidget(check);
        window.show();
        QCoreApplication::processEvents();
        const QColor background = window.palette().color(QPalette::Window);
        for (QAbstractButton *button : {static_cast<QAbstractButton *>(radio), static_cast<QAbstractButton *>(check)}) {
            SCOPED_TRACE(std::string(button->metaObject()->className()) + (theme == AppTheme::dark ? " dark" : " light"));
            const QImage pixels = button->grab().toImage();
            // Starts at 1, the lowest ratio there is, and keeps the highest one found. One pixel
            // at 3:1 or more is enough, so the check shows that something stands out, not that the
            // whole outline does.
            double best = 1.0;
            for (int y = 0; y < pixels.height(); ++y)
                for (int x = 0; x < pixels.width(); ++x)
                    best = std::max(best, contrast(QColor(pixels.pixel(x, y)), background));
            EXPECT_GE(best, 3.0);
        }
    }
}

// After the first refresh the signals alone must do the work: 1 to 0 to 1, with the palette
// following each time and no further call to refreshSystemAppearance.
TEST_F(ThemeControllerTest, SettingChangedSwitchesSystemBothWays)
{
    startPortal(1);
    ThemeController &controller = makeController();
    controller.refreshSystemAppearance();
    ASSERT_TRUE(controller.isDark());

    changePortalColorScheme(0);
    EXPECT_EQ(controller.effectiveColorScheme(), ColorScheme::light);
    EXPECT_FALSE(isDarkColor(appWindowColor()));

    changePortalColorScheme(1);
    EXPECT_EQ(controller.effectiveColorScheme(), ColorScheme::dark);
    EXPECT_TRUE(isDarkColor(appWindowColor()));
}

TEST_F(ThemeControllerTest, OtherSettingsAreIgnored)
{
    startPortal(1);
    ThemeController &controller = makeController();
    controller.refreshSystemAppearance();
    // Records the scheme at each announcement. The two foreign signals carry 0, so reacting to
    // either would add an entry before the single dark one expected from the last signal.
    std::vector<ColorScheme> seen;
    QObject::connect(&controller, &ThemeController::effectiveColorSchemeChanged, &controller,
                     [&] { seen.push_back(controller.effectiveColorScheme()); });

    sendSettingChanged(QStringLiteral("org.gnome.desktop.interface"), kColorScheme, 0);
    sendSettingChanged(kAppearance, QStringLiteral("contrast"), 0);
    // Signals from one sender arrive in order, so once this one is in, the others were seen.
    changePortalColorScheme(1);

    EXPECT_EQ(seen, std::vector<ColorScheme>{ColorScheme::dark});
    EXPECT_TRUE(isDarkColor(appWindowColor()));
}

TEST_F(ThemeControllerTest, ForcedThemeIgnoresThePortal)
{
    struct Case {
        AppTheme theme;
        uint portalBefore;
        uint portalAfter;
    };
    // The first row repeats the value 1 and the third repeats 0: a signal is sent even without a
    // change, and the forced theme must hold against the portal's opposite preference. The other
    // rows begin in agreement with the portal and then see it switch away.
    const Case cases[] = {
        {AppTheme::light, 1, 1},
        {AppTheme::light, 0, 1},
        {AppTheme::dark, 0, 0},
        {AppTheme::dark, 1, 0},
    };
    startPortal(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(rawValue(c.theme).toStdString() + " " + std::to_string(c.portalBefore) + "->" + std::to_string(c.portalAfter));
        m_portal->colorScheme = c.portalBefore;
        ThemeController &controller = makeController();
        controller.setTheme(c.theme);
        const bool dark = c.theme == AppTheme::dark;
        EXPECT_EQ(controller.isDark(), dark);
        EXPECT_EQ(isDarkColor(appWindowColor()), dark);

        changePortalColorScheme(c.portalAfter);
        EXPECT_EQ(controller.isDark(), dark);
        EXPECT_EQ(isDarkColor(appWindowColor()), dark);
    }
}

// Setting dark a second time changes nothing visible, yet both specific signals must be sent
// again, hence the counts of 2. For the general one only a lower bound is checked. Going back to
// system then takes up the portal's 0, which is light.
TEST_F(ThemeControllerTest, SetThemeRecolorsOpenWindowsAndAlwaysAnnounces)
{
    startPortal(0);
    QWidget window;
    window.show();
    ThemeController &controller = makeController();
    QSignalSpy themeSpy(&controller, &ThemeController::themeChanged);
    QSignalSpy schemeSpy(&controller, &ThemeController::effectiveColorSchemeChanged);
    QSignalSpy changedSpy(&controller, &ThemeController::changed);

    controller.setTheme(AppTheme::dark);
    // Open widgets get the new palette through an event, so their colours are compared only after
    // the queue has run.
    QCoreApplication::processEvents();
    EXPECT_TRUE(isDarkColor(window.palette().color(QPalette::Window)));
    controller.setTheme(AppTheme::dark);
    EXPECT_EQ(themeSpy.count(), 2);
    EXPECT_EQ(schemeSpy.count(), 2);
    EXPECT_GE(changedSpy.count(), 2);

    controller.setTheme(AppTheme::system);
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.isDark());
    EXPECT_FALSE(isDarkColor(window.palette().color(QPalette::Window)));
}

// The portal is never registered, so its service name has no owner on the private bus and the
// controller must fall back to light.
TEST_F(ThemeControllerTest, NoPortalMeansLight)
{
    ThemeController &controller = makeController();
    EXPECT_EQ(controller.effectiveColorScheme(), ColorScheme::light);
    controller.refreshSystemAppearance();
    EXPECT_FALSE(isDarkColor(appWindowColor()));
}

TEST_F(ThemeControllerTest, NoBusMeansLight)
{
    // No connection was ever opened under this name, so the object is disconnected. It's built
    // directly because makeController passes the fixture's working connection.
    m_controller = std::make_unique<ThemeController>(QDBusConnection(QStringLiteral("not-connected")));
    EXPECT_EQ(m_controller->effectiveColorScheme(), ColorScheme::light);
    m_controller->refreshSystemAppearance();
    EXPECT_FALSE(isDarkColor(appWindowColor()));
}

TEST_F(ThemeControllerTest, HungPortalDoesNotFreezeStartUp)
{
    // The portal does answer dark, but late: a controller that waited for it, with D-Bus's default
    // timeout or one of its own that is too long, would start dark.
    startPortal(1, FakePortal::Reply::late);
    ThemeController &controller = makeController();
    // Proves that the controller did ask. Without this, a light result could also mean that no
    // request was sent, and the test would say nothing about waiting.
    EXPECT_EQ(m_portal->colorSchemeReads, 1);
    EXPECT_EQ(controller.effectiveColorScheme(), ColorScheme::light);
}

TEST_F(ThemeControllerTest, RefreshPicksUpAPortalThatStartedLater)
{
    ThemeController &controller = makeController();
    ASSERT_FALSE(controller.isDark());
    startPortal(1);

    // The answer may come in after this call returns, so the test spins the event loop for up to 5
    // s until the scheme turns dark.
    controller.refreshSystemAppearance();
    EXPECT_TRUE(quorel::test::waitUntil([&] { return controller.isDark(); }, 5s));
    EXPECT_TRUE(isDarkColor(appWindowColor()));

    // A portal that starts after the controller still delivers its change signals.
    changePortalColorScheme(0);
    EXPECT_FALSE(controller.isDark());
}
