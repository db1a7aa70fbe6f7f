/*
 * Exercises ModelLibrary on temporary folders filled with tiny made-up model pairs, then lets a
 * ResizerQueue consult it. The library asks a callback for its folders and knows nothing until it
 * has looked, through refresh, which reports by the changed signal, or refreshNow. Installing
 * takes two steps: ModelFiles::pairFromSelection turns the picked paths into one .param and .bin
 * pair or a reason, and install copies that pair under a catalog id and answers with
 * installFinished.
 */
#include "engine/ModelFiles.h"
#include "models/ModelLibrary.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include "support/QtPrinters.h"
#include "support/StandInProcessors.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quorel;

using quorel::test::ScriptedProcessor;
using quorel::test::waitUntil;
using quorel::test::writeFile;

namespace {

// Enough of an ncnn description to pass the install checks: the magic number, a line with two
// counts and one layer line. The broken descriptions below spoil one of the first two lines.
const QByteArray kParam = "7767517\n3 3\nInput data 0 1 data\n";

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened reads as an empty array, so a file absent both before and after
    // an install compares equal.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writePair(const QString &folder, const QString &name, const QByteArray &param = kParam,
               const QByteArray &weights = QByteArray(4096, 'w'))
{
    // Null weights, as from QByteArray(), mean that no .bin is written. The default of 4096 bytes
    // is large enough for the installer's size check.
    return writeFile(QDir(folder).filePath(name + ".param"), param)
           && (weights.isNull() || writeFile(QDir(folder).filePath(name + ".bin"), weights));
}

} // namespace

// A model counts as installed only with both files, and the user's folder wins over the bundled one.
TEST(ModelLibrary, FindsInstalledModelsInTheirFolders)
{
    QTemporaryDir dir;
    const QString user = dir.filePath("user");
    const QString bundled = dir.filePath("bundled");
    ASSERT_TRUE(writePair(bundled, "upscayl-standard-4x"));
    ASSERT_TRUE(writePair(bundled, "remacri-4x"));
    ASSERT_TRUE(writePair(user, "remacri-4x"));
    ASSERT_TRUE(writePair(bundled, "ultrasharp-4x", kParam, QByteArray())); // no weights
    ASSERT_TRUE(writePair(user, "not-in-the-catalog"));

    // The library is given nothing but this list, so its order ranks the folders: remacri-4x lies
    // in both and is found in the first.
    ModelLibrary library([&] { return QStringList{user, bundled}; });
    EXPECT_FALSE(library.isKnown());
    EXPECT_FALSE(library.isMissing("ultrasharp-4x")) << "nothing is missing before the first look";
    // Attached before refresh, since changed announces the end of the look. One signal covers the
    // whole look, not one per model.
    QSignalSpy changed(&library, &ModelLibrary::changed);
    library.refresh();
    ASSERT_TRUE(waitUntil([&] { return changed.count() == 1; }));

    EXPECT_EQ(library.folderOf("upscayl-standard-4x"), QDir::cleanPath(bundled));
    EXPECT_EQ(library.folderOf("remacri-4x"), QDir::cleanPath(user));
    // A .param without its .bin counts as missing, just like a model with no files at all.
    EXPECT_TRUE(library.isMissing("ultrasharp-4x"));
    EXPECT_TRUE(library.isMissing("upscayl-lite-4x"));
    EXPECT_FALSE(library.isInstalled("not-in-the-catalog"));
}

// From what the user picks to files in the models folder, with the reason when it cannot be done.
TEST(ModelLibrary, InstallsAPlausiblePairAndNothingElse)
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath("chosen");
    const QString user = dir.filePath("user/quorel-resizer/models");
    ASSERT_TRUE(writePair(chosen, "remacri-4x"));
    // Each broken pair aims at one check: wrong magic number, a word in place of the counts, 100
    // bytes of weights, no weights.
    ASSERT_TRUE(writePair(chosen, "badmagic", "7767518\n3 3\n"));
    ASSERT_TRUE(writePair(chosen, "nocounts", "7767517\nlayers\n"));
    ASSERT_TRUE(writePair(chosen, "tiny", kParam, QByteArray(100, 'w')));
    ASSERT_TRUE(writePair(chosen, "lonely", kParam, QByteArray()));
    ASSERT_TRUE(writePair(dir.filePath("one-model"), "4x_Custom", kParam, QByteArray(2048, 'c')));
    ASSERT_TRUE(writePair(dir.filePath("several"), "a"));
    ASSERT_TRUE(writePair(dir.filePath("several"), "b"));
    // Present before the cases run and with weights of its own, so an overwrite without replace
    // would show.
    ASSERT_TRUE(writePair(user, "digital-art-4x", kParam, "the installed weights"));

    struct Case {
        const char *name;
        QStringList selection;
        QString asId;
        bool replace;
        // Empty when the selection names a pair; otherwise a part of the reason it does not.
        QString selectionError;
        // Read only when the selection names a pair; rows with a selectionError leave this and
        // installError blank.
        ModelFiles::InstallResult result;
        QString installError;
    };
    const auto in = [&](const char *name) { return QDir(chosen).filePath(name); };
    // Rows share the user folder and run in order, so an install without replace needs an id that
    // is not there yet. The ultrasharp-4x rows can share one because each of them fails.
    const Case cases[] = {
            {"both files", {in("remacri-4x.param"), in("remacri-4x.bin")}, "remacri-4x", false, {},
             ModelFiles::InstallResult::installed, {}},
            {"a folder with one pair, under another name", {dir.filePath("one-model")}, "ultramix-balanced-4x", false,
             {}, ModelFiles::InstallResult::installed, {}},
            {"the .param alone brings its .bin", {in("remacri-4x.param")}, "high-fidelity-4x", false, {},
             ModelFiles::InstallResult::installed, {}},
            {"bad magic", {in("badmagic.param"), in("badmagic.bin")}, "ultrasharp-4x", false, {},
             ModelFiles::InstallResult::failed, "\u201Cbadmagic.param\u201D is not an ncnn model description"},
            {"no layer counts", {in("nocounts.param")}, "ultrasharp-4x", false, {},
             ModelFiles::InstallResult::failed, "\u201Cnocounts.param\u201D is damaged"},
            {"weights too small", {in("tiny.param")}, "ultrasharp-4x", false, {}, ModelFiles::InstallResult::failed,
             "\u201Ctiny.bin\u201D is too small"},
            {"missing .bin", {in("lonely.param")}, {}, false, "\u201Clonely.bin\u201D is missing", {}, {}},
            {"files of two models", {in("remacri-4x.param"), in("tiny.bin")}, {}, false, "are not one model", {}, {}},
            {"a folder of several models", {dir.filePath("several")}, {}, false, "holds 2 models", {}, {}},
            {"already present", {in("remacri-4x.param")}, "digital-art-4x", false, {},
             ModelFiles::InstallResult::alreadyPresent, "already installed"},
            {"already present, replaced when asked", {in("remacri-4x.param")}, "digital-art-4x", true, {},
             ModelFiles::InstallResult::installed, {}},
    };
    // No refresh is called in this test: install itself has to bring the library up to date for
    // the isInstalled check.
    ModelLibrary library([&] { return QStringList{user}; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        // Accepts both files, a .param whose .bin lies beside it, or a folder with one pair.
        // Otherwise it returns nothing and puts the reason in error.
        const std::optional<ModelFiles::ModelPair> pair = ModelFiles::pairFromSelection(c.selection, error);
        if (!c.selectionError.isEmpty()) {
            EXPECT_FALSE(pair);
            EXPECT_TRUE(error.contains(c.selectionError)) << error.toStdString();
            continue;
        }
        ASSERT_TRUE(pair) << error.toStdString();
        // Has to be read before install. It is empty for an id not yet present, so the comparison
        // after a refusal also notices weights that were newly written.
        const QByteArray weightsBefore = readAll(QDir(user).filePath(c.asId + ".bin"));

        // A new spy per row starts at zero, so its first signal is this row's outcome.
        QSignalSpy finished(&library, &ModelLibrary::installFinished);
        library.install(*pair, c.asId, c.replace);
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        const auto outcome = finished.first().first().value<ModelLibrary::InstallOutcome>();
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_TRUE(outcome.error.contains(c.installError)) << outcome.error.toStdString();

        const QString installedWeights = QDir(user).filePath(c.asId + ".bin");
        if (c.result == ModelFiles::InstallResult::installed) {
            // Usable at once, under the catalog's name.
            EXPECT_TRUE(library.isInstalled(c.asId));
            // Compared with the picked files, which an install has to leave in place: later rows
            // install from remacri-4x again.
            EXPECT_EQ(readAll(installedWeights), readAll(pair->binPath));
            EXPECT_EQ(readAll(QDir(user).filePath(c.asId + ".param")), readAll(pair->paramPath));
        } else {
            EXPECT_EQ(readAll(installedWeights), weightsBefore) << "a refused install changed the files";
        }
    }
    // The installed pairs and nothing half-written beside them.
    EXPECT_EQ(QDir(user).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({"digital-art-4x.bin", "digital-art-4x.param", "high-fidelity-4x.bin",
                           "high-fidelity-4x.param", "remacri-4x.bin", "remacri-4x.param", "ultramix-balanced-4x.bin",
                           "ultramix-balanced-4x.param"}));
}

// Starting an AI batch whose model is not installed is refused before any item runs, naming it.
TEST(ModelLibrary, QueueRefusesABatchWithAMissingModel)
{
    QTemporaryDir dir;
    const QString models = dir.filePath("models");
    ASSERT_TRUE(writePair(models, "upscayl-standard-4x"));
    ModelLibrary library([&] { return QStringList{models}; });
    // Must come before startProcessing: until the library has looked it reports no model as
    // missing, which would give the queue no reason to refuse.
    library.refreshNow();

    ResizerQueue queue;
    ScriptedProcessor processor;
    queue.setItemProcessor(&processor);
    queue.setModelLibrary(&library);
    ASSERT_TRUE(writeFile(dir.filePath("photo.png"), "x"));
    QSignalSpy intake(&queue, &ResizerQueue::intakeFinished);
    queue.addURLs({QUrl::fromLocalFile(dir.filePath("photo.png"))});
    ASSERT_TRUE(waitUntil([&] { return intake.count() == 1; }));

    ResizerOptions options;
    options.setMode(ProcessingMode::hybrid);
    options.setSelectedModelId(UpscaleModel::remacri.id);
    queue.startProcessing(options);
    EXPECT_FALSE(queue.isProcessing());
    EXPECT_TRUE(processor.jobs.isEmpty());
    EXPECT_TRUE(queue.isShowingValidationAlert());
    EXPECT_EQ(queue.validationAlertMessage(),
              "The AI model \u201CRemacri 4x\u201D is not installed. Add its files with Install Model\u2026 in the "
              "model menu, or choose another model.");
    EXPECT_EQ(queue.items().first()->status().kind(), ItemProcessingStatus::Kind::idle);

    // The precision resize needs no model, and an installed model runs.
    for (ProcessingMode mode : {ProcessingMode::precisionResize, ProcessingMode::aiUpscale}) {
        // The refusal above left the alert up. It is lowered by hand so that the check below
        // speaks for this start alone.
        queue.setIsShowingValidationAlert(false);
        options.setMode(mode);
        options.setSelectedModelId(UpscaleModel::standard.id);
        // Selects the model that is not installed, to show that the mode decides whether this
        // matters.
        if (mode == ProcessingMode::precisionResize)
            options.setSelectedModelId(UpscaleModel::remacri.id);
        queue.startProcessing(options);
        EXPECT_TRUE(queue.isProcessing());
        EXPECT_FALSE(queue.isShowingValidationAlert());
        // Ends the only item and with it the batch. The second pass can run it again because a
        // start with nothing but completed items repeats them.
        processor.succeedLast();
        EXPECT_FALSE(queue.isProcessing());
    }
    EXPECT_EQ(processor.jobs.size(), 2);
}
