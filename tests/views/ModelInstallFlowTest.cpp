/*
 * Drives the side bar's install action end to end: picked files go in, and the tests then check
 * the files on disk, the picker entry and the selected model, all inside temporary folders. The
 * fixture writes a source pair, hands its paths to the flow in place of a file dialog, triggers
 * the menu action and waits until the flow is idle. Message boxes block in an event loop of their
 * own during that wait, so the timer-driven helper has to exist before the install starts. It
 * presses the buttons and keeps the texts for the checks.
 */
#include "views/ModelInstallFlow.h"
#include "views/ModelMenuCard.h"
#include "views/SettingsSidebar.h"

#include "QueueViewTestSupport.h"
#include "engine/ModelFiles.h"
#include "engine/UpscaleModel.h"
#include "models/ModelLibrary.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

using namespace quorel;
using namespace quorel::test;

namespace {

// Answers every message box that opens, as the user would: notes its title and text and presses
// `answer` (the box's only button when it has one).
class MessageBoxAnswerer
{
public:
    MessageBoxAnswerer()
    {
        // The boxes are modal; their own event loop runs this timer.
        m_poll.setInterval(5);
        // Capturing `this` is sound because the timer is a member: the connection ends with its
        // sender, no later than the object does.
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // A box that was already clicked is hidden, so it is not noted a second time.
            if (!box || !box->isVisible())
                return;
            titles << box->windowTitle();
            texts << box->text();
            // A box with a single button ignores `answer`, so a plain warning can be dismissed
            // whatever its button is.
            QAbstractButton *button = box->buttons().size() == 1 ? box->buttons().constFirst() : box->button(answer);
            if (!button) {
                ADD_FAILURE() << "no such button in \"" << qPrintable(box->windowTitle()) << "\"";
                // The box must still be closed after the failure, or its modal loop would keep the
                // test waiting.
                box->reject();
                return;
            }
            button->click();
        });
        m_poll.start();
    }

    // Read on every tick that finds a box, so a test may change it between two installs.
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    QStringList titles;
    QStringList texts;

private:
    QTimer m_poll;
};

QByteArray readAll(const QString &path)
{
    // A file that can't be opened reads as empty, so comparing with non-empty bytes also proves
    // that the file exists.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The smallest description these tests install. The refused one differs in its first line, and the
// replacing one appends a layer line to this text.
const QByteArray kParam = "7767517\n3 3\nInput data 0 1 data\n";

// The side bar over a model library whose only folder is the user's own models folder, itself
// inside a throwaway $XDG_DATA_HOME.
class ModelInstallFlowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A null array means the variable was unset, which TearDown() tells apart from set but
        // empty.
        m_savedDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome.path()));
        m_models = m_dataHome.filePath(QStringLiteral("quorel-resizer/models"));
        // Stops before the test body writes anything if the models folder resolves outside the
        // temporary one. TearDown() still runs and restores the variable.
        ASSERT_EQ(QDir::cleanPath(ModelFiles::userModelsPath()), QDir::cleanPath(m_models));

        m_library = std::make_unique<ModelLibrary>([] { return QStringList{ModelFiles::userModelsPath()}; });
        m_library->refreshNow();
        m_sidebar = std::make_unique<SettingsSidebar>(m_options, m_queue);
        m_sidebar->setModelLibrary(m_library.get());
        m_sidebar->resize(380, 900);
        m_sidebar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_sidebar.get()));
    }

    void TearDown() override
    {
        // The side bar holds a raw pointer to the library, so it has to go first.
        m_sidebar.reset();
        m_library.reset();
        if (m_savedDataHome.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_savedDataHome);
    }

    // Writes a pair as if downloaded, picks both files in "Install Model…" and waits until the
    // install has run its course (message boxes included).
    void installThroughMenu(const QString &baseName, const QByteArray &param, const QByteArray &bin)
    {
        const QString paramPath = m_downloads.filePath(baseName + QStringLiteral(".param"));
        const QString binPath = m_downloads.filePath(baseName + QStringLiteral(".bin"));
        ASSERT_TRUE(writeFile(paramPath, param));
        ASSERT_TRUE(writeFile(binPath, bin));
        ModelInstallFlow *flow = m_sidebar->installFlow();
        // The paths are captured by value because the chooser stays set in the flow after this
        // function returns.
        flow->setChooser([=](bool) { return QStringList{paramPath, binPath}; });
        m_sidebar->modelCard()->installFilesAction()->trigger();
        // Without this check the wait below would also pass for an action that started nothing.
        ASSERT_TRUE(flow->isBusy());
        ASSERT_TRUE(waitUntil([&] { return !flow->isBusy(); }));
    }

    QString installedFile(const UpscaleModel &model, const char *suffix) const
    {
        return QDir(m_models).filePath(model.id + QLatin1String(suffix));
    }

    // The model picker's entry for a catalog model.
    QAction *entryFor(const UpscaleModel &model) const
    {
        // Matched by the stored id, since the visible text gains or loses the "not installed"
        // suffix.
        for (QAction *action : m_sidebar->modelCard()->modelMenu()->actions()) {
            if (action->data().toString() == model.id)
                return action;
        }
        return nullptr;
    }

    QTemporaryDir m_dataHome;
    QTemporaryDir m_downloads;
    QString m_models;
    QByteArray m_savedDataHome;
    // The queue and the options are declared before the side bar built from them, so they are
    // destroyed after it.
    ResizerQueue m_queue;
    ResizerOptions m_options;
    std::unique_ptr<ModelLibrary> m_library;
    std::unique_ptr<SettingsSidebar> m_sidebar;
};

} // namespace

// A plausible .param/.bin pair is copied into the user's models folder under the catalog name and
// is at once selectable and selected; an implausible one is refused with a warning naming the
// file, and nothing is copied.
TEST_F(ModelInstallFlowTest, InstallModelCopiesAPlausiblePairAndRefusesAnImplausibleOne)
{
    // Every case takes a different model, so the pair installed by the first one can't upset the
    // "not installed" precondition of the next two.
    const struct {
        const char *name;
        const UpscaleModel &model;
        QByteArray param;
        QByteArray bin;
        const char *warning; // nullptr: installs
    } cases[] = {
            {"plausible pair", UpscaleModel::digitalArt, kParam, QByteArray(4096, 'd'), nullptr},
            {"description without the ncnn header", UpscaleModel::remacri, "layers 3\n3 3\n", QByteArray(4096, 'r'),
             "is not an ncnn model description"},
            {"weights too small", UpscaleModel::ultraSharp, kParam, QByteArray(100, 'u'),
             "is too small to hold a model's weights"},
    };
    MessageBoxAnswerer boxes;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        boxes.titles.clear();
        boxes.texts.clear();
        // After the first case this is the model just installed, so a refusal has to leave that
        // selection alone.
        const QString before = m_options.selectedModelId();
        ASSERT_EQ(entryFor(c.model)->text(), c.model.name + ModelMenuCard::notInstalledSuffix());

        // A fatal assertion inside the helper returns only from the helper; the wrapper ends the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(installThroughMenu(c.model.id, c.param, c.bin));

        if (!c.warning) {
            EXPECT_TRUE(boxes.titles.isEmpty());
            EXPECT_EQ(readAll(installedFile(c.model, ".param")), c.param);
            EXPECT_EQ(readAll(installedFile(c.model, ".bin")), c.bin);
            EXPECT_EQ(m_options.selectedModelId(), c.model.id);
            EXPECT_EQ(entryFor(c.model)->text(), c.model.name);
            EXPECT_TRUE(entryFor(c.model)->isEnabled());
            EXPECT_FALSE(m_sidebar->modelCard()->missingModels().contains(c.model.id));
        } else {
            // Exactly one box, and fatal because the checks below read the first text.
            ASSERT_EQ(boxes.titles, QStringList{ModelInstallFlow::warningTitle()});
            EXPECT_TRUE(boxes.texts.constFirst().contains(QLatin1String(c.warning))) << qPrintable(boxes.texts.constFirst());
            EXPECT_TRUE(boxes.texts.constFirst().contains(c.model.id)) << qPrintable(boxes.texts.constFirst());
            // Both halves are checked: in the "weights too small" case the description is fine,
            // yet it must not be left behind alone.
            EXPECT_FALSE(QFile::exists(installedFile(c.model, ".param")));
            EXPECT_FALSE(QFile::exists(installedFile(c.model, ".bin")));
            EXPECT_EQ(m_options.selectedModelId(), before);
            EXPECT_EQ(entryFor(c.model)->text(), c.model.name + ModelMenuCard::notInstalledSuffix());
            EXPECT_FALSE(entryFor(c.model)->isEnabled());
        }
    }
}

// Installing over a model that is already there asks first: declining keeps the installed bytes,
// agreeing replaces them.
TEST_F(ModelInstallFlowTest, InstallingOverAnInstalledModelAsksBeforeReplacing)
{
    const UpscaleModel &model = UpscaleModel::standard;
    // The old and new weights differ in length and content, and the descriptions differ too, so
    // the bytes on disk tell which pair is there.
    const QByteArray oldBin(2048, 'o');
    const QByteArray newParam = kParam + "Convolution conv0 1 1 data out\n";
    const QByteArray newBin(4096, 'n');
    const struct {
        const char *name;
        QMessageBox::StandardButton answer;
        bool replaced;
    } cases[] = {{"declined", QMessageBox::Cancel, false}, {"agreed", QMessageBox::Yes, true}};
    MessageBoxAnswerer boxes;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The old pair is laid down again for each case, so the outcome of one answer can't leak
        // into the next. mkpath() also succeeds when the folder exists.
        ASSERT_TRUE(QDir().mkpath(m_models));
        ASSERT_TRUE(writeFile(installedFile(model, ".param"), kParam));
        ASSERT_TRUE(writeFile(installedFile(model, ".bin"), oldBin));
        // The files were written behind the library's back; it has to look again before it counts
        // the model as installed.
        m_library->refreshNow();
        ASSERT_TRUE(m_library->isInstalled(model.id));
        boxes.titles.clear();
        boxes.texts.clear();
        boxes.answer = c.answer;

        ASSERT_NO_FATAL_FAILURE(installThroughMenu(model.id, newParam, newBin));

        // One box in all: the question, with no warning or second prompt after it.
        ASSERT_EQ(boxes.titles, QStringList{QStringLiteral("Replace Model?")});
        EXPECT_TRUE(boxes.texts.constFirst().contains(QLatin1String("already installed")))
                << qPrintable(boxes.texts.constFirst());
        // The pair is replaced as a whole or kept as a whole; new weights beside an old
        // description would fail here.
        EXPECT_EQ(readAll(installedFile(model, ".param")), c.replaced ? newParam : kParam);
        EXPECT_EQ(readAll(installedFile(model, ".bin")), c.replaced ? newBin : oldBin);
        EXPECT_EQ(entryFor(model)->text(), model.name);
        EXPECT_TRUE(entryFor(model)->isEnabled());
    }
}
