/*
 * Checks the error values an engine job reports and the token through which one thread cancels a
 * process that another has started. The token tests hand it a fake process and count the terminate
 * calls that reach it. Registration returns whether a cancel came first, and a cancel ends the
 * process held at that moment, so the tests vary the order of registering, clearing and
 * cancelling, and finally let two threads race.
 */
#include "engine/EngineJobToken.h"
#include "engine/UpscaylEngineError.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class FakeProcess : public TerminableProcess
{
public:
    // Stays true after terminate(), so a token that kept the process would signal it again on a
    // second cancel and the count would reach 2.
    bool isRunning() const override { return running; }
    void terminate() override { ++terminations; }

    bool running = true;
    std::atomic<int> terminations = 0;
};

} // namespace

TEST(UpscaylEngineError, DescriptionsAndEquality)
{
    EXPECT_EQ(UpscaylEngineError::cancelled().errorDescription(), "Cancelled by user");
    EXPECT_EQ(UpscaylEngineError::validationFailed("No folder").errorDescription(), "No folder");
    EXPECT_EQ(UpscaylEngineError::processFailed("Broken").errorDescription(), "Broken");
    EXPECT_EQ(UpscaylEngineError::binaryNotFound().errorDescription(), "upscayl-bin binary not found in app bundle");
    EXPECT_EQ(UpscaylEngineError::modelsNotFound().errorDescription(), "AI models folder not found in app bundle");
    EXPECT_STREQ(UpscaylEngineError::processFailed("Broken").what(), "Broken");

    EXPECT_TRUE(UpscaylEngineError::cancelled().isCancellation());
    // Same text as a real cancellation: the kind of error decides, not its message.
    EXPECT_FALSE(UpscaylEngineError::processFailed("Cancelled by user").isCancellation());

    EXPECT_EQ(UpscaylEngineError::processFailed("a"), UpscaylEngineError::processFailed("a"));
    EXPECT_FALSE(UpscaylEngineError::processFailed("a") == UpscaylEngineError::processFailed("b"));
    // Equality needs the same kind as well as the same text.
    EXPECT_FALSE(UpscaylEngineError::processFailed("a") == UpscaylEngineError::validationFailed("a"));
    EXPECT_EQ(UpscaylEngineError::cancelled(), UpscaylEngineError::cancelled());
}

TEST(EngineJobToken, CancelWithoutProcessOnlySetsTheFlag)
{
    EngineJobToken token;
    EXPECT_FALSE(token.isCancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    auto late = std::make_shared<FakeProcess>();
    // True tells the caller that the cancel came before its process was registered.
    EXPECT_TRUE(token.registerProcess(late));
}

TEST(EngineJobToken, CancelTerminatesTheRunningProcessOnceAndForgetsIt)
{
    EngineJobToken token;
    auto process = std::make_shared<FakeProcess>();
    EXPECT_FALSE(token.registerProcess(process));
    token.cancel();
    token.cancel();
    EXPECT_EQ(process->terminations, 1);

    // A process that already ended is not signalled.
    EngineJobToken other;
    auto finished = std::make_shared<FakeProcess>();
    finished->running = false;
    other.registerProcess(finished);
    other.cancel();
    EXPECT_EQ(finished->terminations, 0);
}

TEST(EngineJobToken, ClearOnlyTheSameProcess)
{
    EngineJobToken token;
    auto first = std::make_shared<FakeProcess>();
    auto second = std::make_shared<FakeProcess>();
    token.registerProcess(first);
    token.registerProcess(second);
    // The token now holds the second process, so this must change nothing; otherwise the cancel
    // below would find no process to end.
    token.clearProcessIfMatches(first.get()); // the older pass ends late
    token.cancel();
    EXPECT_EQ(first->terminations, 0);
    EXPECT_EQ(second->terminations, 1);

    EngineJobToken cleared;
    cleared.registerProcess(first);
    cleared.clearProcessIfMatches(first.get());
    cleared.cancel();
    EXPECT_EQ(first->terminations, 0);
}

TEST(EngineJobToken, CancelRacingRegistrationNeverLosesTheProcess)
{
    // Either the worker sees the cancel when it registers, or the cancel terminates what it registered.
    for (int round = 0; round < 200; ++round) {
        // A fresh token each round, because a cancelled one would make every later registration
        // return true without a race.
        EngineJobToken token;
        auto process = std::make_shared<FakeProcess>();
        bool sawCancel = false;
        std::thread worker([&] { sawCancel = token.registerProcess(process); });
        token.cancel();
        // The join makes the worker's write to the plain bool visible before it is read.
        worker.join();
        EXPECT_TRUE(sawCancel || process->terminations == 1);
    }
}
