// "Show in File Manager" when the desktop has no file manager: the window says so.
#include "app/RevealInFileManager.h"
#include "AppTestSupport.h"
#include "support/PrivateBus.h"
#include "support/QtPrinters.h"
#include "views/MainWindow.h"
#include "views/NoticeBar.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace quorel;
using namespace quorel::test;

namespace {

// The file manager's service is not on the bus (a private one, or none at all); whether anything
// opens the folder instead decides whether the window has to say the file could not be shown.
TEST(RevealInFileManager, WithoutAFileManagerTheWindowSaysSo)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("harbour_enhanced.png"));
    ASSERT_TRUE(writeTestImage(file, 8, 6));
    // A bus of the test's own, so a file manager running on the tester's desktop cannot answer. It
    // is declared before the cases and outlives their connections.
    PrivateBus privateBus;
    ASSERT_TRUE(privateBus.start()) << privateBus.errorOutput().toStdString();

    // The first row names a connection that was never opened, which gives an unconnected bus. The
    // other two need different names because Qt keeps connections by name.
    const struct {
        const char *name;
        QDBusConnection bus;
        bool folderOpens;
    } cases[] = {
            {"no bus, no folder opener", QDBusConnection(QStringLiteral("quorel-no-bus")), false},
            {"no file manager on the bus, no folder opener", privateBus.connect(QStringLiteral("reveal")), false},
            {"no file manager on the bus, the folder opens", privateBus.connect(QStringLiteral("reveal2")), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Queue and window are new for each case, so a notice from the case before cannot be
        // mistaken for this one's.
        ResizerQueue queue;
        ResizerOptions options;
        MainWindow window(queue, options);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QList<QUrl> folders;
        int failures = 0;
        // The folder opener's return value decides the outcome: true ends the matter, false leads
        // to the failure callback, which puts up the notice.
        queue.setDesktopActions(revealInFileManager(
                                        c.bus,
                                        [&](const QUrl &folder) {
                                            folders << folder;
                                            return c.folderOpens;
                                        },
                                        [&](const QString &path) {
                                            ++failures;
                                            window.showNotice(fileManagerUnavailableText(path));
                                        }),
                                {});
        queue.revealInFileManager(QUrl::fromLocalFile(file));
        // The opener may be called only after the bus has failed to answer, so the test waits for
        // it rather than looking at once.
        ASSERT_TRUE(waitUntil([&] { return !folders.isEmpty(); }));
        // One call, with the folder that holds the file and not the file itself.
        EXPECT_EQ(folders, QList<QUrl>{QUrl::fromLocalFile(dir.path())});
        // Lets a notice that is still on its way appear before its presence or absence is checked.
        QApplication::processEvents();
        NoticeBar *notice = window.noticeBar();
        EXPECT_EQ(failures, c.folderOpens ? 0 : 1);
        EXPECT_EQ(notice->isVisible(), !c.folderOpens);
        if (!c.folderOpens) {
            EXPECT_EQ(notice->textLabel()->text(),
                      QString::fromUtf8("No file manager is available to show \u201Charbour_enhanced.png\u201D."));
            QPushButton *ok = notice->findChild<QPushButton *>();
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(ok->text(), "OK");
            ok->click();
            EXPECT_FALSE(notice->isVisible());
        }
    }
}

} // namespace
