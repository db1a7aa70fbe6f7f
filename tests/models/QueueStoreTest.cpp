#include "models/QueueStore.h"
#include "engine/PathNames.h"
#include "models/ResizerOptions.h"
#include "models/ResizerQueue.h"

#include "support/QueueSupport.h"
#include "support/QtPrinters.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

using namespace quorel;
using namespace quorel::test;

namespace {

using Kind = ItemProcessingStatus::Kind;

// A queue of four, each in another state, with non-default settings, is saved after a change
// and comes back whole in a fresh window: statuses, results, settings. A source deleted in
// between comes back as failed, naming the file.
TEST(QueueStore, SavedQueueComesBackAfterARestart)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("state/quorel-resizer/queue.json"));
    QStringList sources;
    for (const char *name : {"done.png", "failed.png", "waiting.png", "gone.png"}) {
        sources << dir.filePath(QLatin1String(name));
        ASSERT_TRUE(writeTestImage(sources.last(), 8, 6));
    }
    const QString output = dir.filePath(QStringLiteral("done_enhanced.png"));
    ASSERT_TRUE(writeTestImage(output, 32, 24));
    {
        ResizerQueue queue;
        ResizerOptions options;
        QueueStore saver(queue, options, store);
        saver.startSaving();
        QSignalSpy saved(&saver, &QueueStore::saved);
        QList<QUrl> urls;
        for (const QString &source : sources)
            urls << QUrl::fromLocalFile(source);
        queue.addURLs(urls);
        ASSERT_TRUE(settleIntake(queue));
        ASSERT_EQ(queue.items().size(), 4);
        ResizerItemPtr done = queue.items()[0];
        done->setStatus(ItemProcessingStatus::completed());
        done->setOutputURL(QUrl::fromLocalFile(output));
        done->setOutputDimensions(QSizeF(32, 24));
        done->setOutputFileSize(QFile(output).size());
        done->setExecutionDuration(1.25);
        done->setStageDescription(QStringLiteral("Done (1.2s)"));
        queue.items()[1]->setStatus(ItemProcessingStatus::failed(QStringLiteral("Could not read image")));
        options.setMode(ProcessingMode::precisionResize);
        options.setTargetWidth(640);
        options.setResampleFilter(ResizeFilter::catmullrom);
        options.setFileSuffix(QStringLiteral("_small"));
        options.setAIEngine(AIEngine::processor);
        // Saved on its own after the quiet spell, with nothing reported wrong.
        ASSERT_TRUE(waitUntil([&] { return !saved.isEmpty(); }));
        EXPECT_EQ(saved.last().first().toString(), QString());
        saver.flush();
    }
    ASSERT_TRUE(QFile::remove(sources[3]));

    ResizerQueue queue;
    ResizerOptions options;
    QueueStore loader(queue, options, store);
    QString problem;
    const std::optional<QueueSnapshot> snapshot = loader.load(&problem);
    ASSERT_TRUE(snapshot) << problem.toStdString();
    loader.restore(*snapshot);
    ASSERT_TRUE(settleIntake(queue));
    ASSERT_EQ(queue.items().size(), 4);
    EXPECT_EQ(options.mode(), ProcessingMode::precisionResize);
    EXPECT_EQ(options.targetWidth(), 640);
    EXPECT_EQ(options.resampleFilter(), ResizeFilter::catmullrom);
    EXPECT_EQ(options.fileSuffix(), "_small");
    EXPECT_EQ(options.aiEngine(), AIEngine::processor);

    const ResizerItemPtr done = queue.items()[0];
    EXPECT_EQ(done->sourcePath(), sources[0]);
    EXPECT_EQ(done->status().kind(), Kind::completed);
    ASSERT_TRUE(done->outputURL());
    EXPECT_EQ(done->outputURL()->toLocalFile(), output);
    EXPECT_EQ(done->outputDimensions(), QSizeF(32, 24));
    EXPECT_EQ(done->executionDuration(), 1.25);
    EXPECT_EQ(queue.items()[1]->status(), ItemProcessingStatus::failed(QStringLiteral("Could not read image")));
    EXPECT_EQ(queue.items()[2]->status().kind(), Kind::idle);
    EXPECT_EQ(queue.items()[3]->status().kind(), Kind::failed);
    EXPECT_TRUE(queue.items()[3]->status().message().contains(sources[3])) << queue.items()[3]->status().message().toStdString();
}

// Saves `queue` through a store at `store` and restores it into a fresh queue and options.
void saveAndRestore(ResizerQueue &queue, ResizerOptions &options, const QString &store, ResizerQueue &restored,
                    ResizerOptions &restoredOptions)
{
    {
        QueueStore saver(queue, options, store);
        saver.saveNow();
        saver.flush();
    }
    QueueStore loader(restored, restoredOptions, store);
    QString problem;
    const std::optional<QueueSnapshot> snapshot = loader.load(&problem);
    ASSERT_TRUE(snapshot) << problem.toStdString();
    loader.restore(*snapshot);
    ASSERT_TRUE(settleIntake(restored));
}

// Linux names are bytes: a source and an output whose names are not UTF-8 come back naming the
// same files, still there, not as sources that have gone.
TEST(QueueStore, NamesThatAreNotUtf8ComeBackAsTheSameFiles)
{
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray sourceBytes = folder + "/\xff\xfe photo.png";
    const QByteArray outputBytes = folder + "/\xff\xfe photo_enhanced\xe9.png";
    for (const QByteArray &bytes : {sourceBytes, outputBytes}) {
        // libvips writes through a plain name; the file then takes the name Qt could not open.
        ASSERT_TRUE(writeTestImage(dir.filePath("plain.png"), 8, 6));
        ASSERT_EQ(::rename(QFile::encodeName(dir.filePath("plain.png")).constData(), bytes.constData()), 0);
    }
    const QString source = PathNames::pathFromNative(sourceBytes);
    const QString output = PathNames::pathFromNative(outputBytes);

    ResizerQueue queue;
    ResizerOptions options;
    queue.addURLs({QUrl::fromLocalFile(source)});
    ASSERT_TRUE(settleIntake(queue));
    ASSERT_EQ(queue.items().size(), 1);
    queue.items()[0]->setStatus(ItemProcessingStatus::completed());
    queue.items()[0]->setOutputURL(QUrl::fromLocalFile(output));

    ResizerQueue restored;
    ResizerOptions restoredOptions;
    saveAndRestore(queue, options, dir.filePath("queue.json"), restored, restoredOptions);
    ASSERT_EQ(restored.items().size(), 1);
    const ResizerItemPtr item = restored.items()[0];
    EXPECT_EQ(item->status(), ItemProcessingStatus::completed()) << item->status().message().toStdString();
    EXPECT_EQ(PathNames::nativePath(item->sourcePath()), sourceBytes);
    ASSERT_TRUE(item->outputURL());
    EXPECT_EQ(PathNames::nativePath(item->outputURL()->toLocalFile()), outputBytes);
}

// A copy taken while a batch runs (the one a crash or a power cut leaves) brings back what had not
// finished as not run, ready for the next start: after a restart no batch is running, so an item
// can be neither processing nor queued, and what it had of a result is gone.
TEST(QueueStore, ItemsSavedWhileRunningComeBackNotRun)
{
    QTemporaryDir dir;
    QStringList sources;
    for (const char *name : {"running.png", "queued.png", "done.png"}) {
        sources << dir.filePath(QLatin1String(name));
        ASSERT_TRUE(writeTestImage(sources.last(), 8, 6));
    }
    ResizerQueue queue;
    ResizerOptions options;
    queue.addURLs({QUrl::fromLocalFile(sources[0]), QUrl::fromLocalFile(sources[1]), QUrl::fromLocalFile(sources[2])});
    ASSERT_TRUE(settleIntake(queue));
    ASSERT_EQ(queue.items().size(), 3);
    const ResizerItemPtr running = queue.items()[0];
    running->setStatus(ItemProcessingStatus::processing());
    running->setStageDescription(QStringLiteral("Resizing"));
    running->setProgress(0.4);
    queue.items()[1]->setStatus(ItemProcessingStatus::queued());
    queue.items()[1]->setStageDescription(QStringLiteral("Queued"));
    queue.items()[2]->setStatus(ItemProcessingStatus::completed());
    queue.items()[2]->setStageDescription(QStringLiteral("Done (0.1s)"));

    ResizerQueue restored;
    ResizerOptions restoredOptions;
    saveAndRestore(queue, options, dir.filePath("queue.json"), restored, restoredOptions);
    ASSERT_EQ(restored.items().size(), 3);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sources[i].toStdString());
        const ResizerItemPtr item = restored.items()[i];
        EXPECT_EQ(item->sourcePath(), sources[i]);
        EXPECT_EQ(item->status().kind(), Kind::idle);
        EXPECT_EQ(item->stageDescription(), "Ready");
        EXPECT_EQ(item->progress(), 0.0);
        EXPECT_FALSE(item->outputURL());
    }
    EXPECT_EQ(restored.items()[2]->status().kind(), Kind::completed);
    EXPECT_EQ(restored.items()[2]->stageDescription(), "Done (0.1s)");
}

// What is not a queue this program saved is left alone and named, never a crash or a half restore.
TEST(QueueStore, ForeignOrBrokenFilesAreIgnoredWithANote)
{
    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("queue.json"));
    // One row per file content. restorable says whether load() has to produce a snapshot; if not,
    // the note has to name the file instead.
    const struct {
        const char *name;
        QByteArray bytes;
        bool restorable;
    } cases[] = {
            {"cut short", R"({"format":"quorel-resizer-queue","version":1,"items":[{"source":"/a.png")", false},
            {"not JSON", "\x89PNG\r\n\x1a\n", false},
            {"another program's", R"({"format":"other","version":1,"items":[{"source":"/a.png"}]})", false},
            {"a later version", R"({"format":"quorel-resizer-queue","version":99,"items":[{"source":"/a.png"}]})", false},
            {"an array", "[1,2,3]", false},
            {"wrong types kept at defaults",
             R"({"format":"quorel-resizer-queue","version":1,"settings":{"mode":"x","targetWidth":"big","resampleFilter":99},)"
             R"("items":[{"source":"/nowhere/a.png","status":7},{"status":"done"}]})",
             true},
    };
    // The same path is overwritten for each case, and queue, options and loader are built anew, so
    // nothing from one case reaches the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(store, c.bytes));
        ResizerQueue queue;
        ResizerOptions options;
        QueueStore loader(queue, options, store);
        QString problem;
        const std::optional<QueueSnapshot> snapshot = loader.load(&problem);
        EXPECT_EQ(snapshot.has_value(), c.restorable);
        if (!c.restorable) {
            EXPECT_TRUE(problem.contains(store)) << problem.toStdString();
            continue;
        }
        // Settings are judged value by value: the mode "x", the width "big" and the filter 99 are
        // unusable, so each stays at its default and the result equals a fresh JobSettings.
        EXPECT_EQ(snapshot->settings, JobSettings());
        // The file lists two items, but the second has no source and is dropped, which leaves one.
        ASSERT_EQ(snapshot->items.size(), 1);
        loader.restore(*snapshot);
        ASSERT_TRUE(settleIntake(queue));
        ASSERT_EQ(queue.items().size(), 1);
        // The status 7 does not stop the item from being read; the row ends as failed because
        // /nowhere/a.png does not exist.
        EXPECT_EQ(queue.items()[0]->status().kind(), Kind::failed);
    }
}

} // namespace
