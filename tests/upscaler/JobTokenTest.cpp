/*
 * Checks the two types that carry the end of a job: JobError with its texts and equality, and
 * JobToken, which links a cancel request to the process running at that moment. The token tests
 * register a FakeProcess, cancel, and count how often it was told to terminate. Registering
 * returns whether the token was already cancelled, so a worker that comes late learns of the
 * cancel from that result. The last test runs both sides on separate threads.
 */
#include "upscaler/JobToken.h"
#include "engine/JobError.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace quorel;

namespace {

class FakeProcess : public TerminableProcess
{
public:
    bool isRunning() const override { return running; }
    // Counts only and leaves running true, so a token that still held the process would signal it
    // again on a second cancel().
    void terminate() override { ++terminations; }

    bool running = true;
    std::atomic<int> terminations = 0;
};

} // namespace

TEST(JobError, DescriptionsAndEquality)
{
    EXPECT_EQ(JobError::cancelled().errorDescription(), "Cancelled by user");
    EXPECT_EQ(JobError::validationFailed("No folder").errorDescription(), "No folder");
    EXPECT_EQ(JobError::processFailed("Broken").errorDescription(), "Broken");
    EXPECT_EQ(JobError::binaryNotFound().errorDescription(), "upscayl-bin binary not found in app bundle");
    EXPECT_EQ(JobError::modelsNotFound().errorDescription(), "AI models folder not found in app bundle");
    EXPECT_STREQ(JobError::processFailed("Broken").what(), "Broken");

    EXPECT_TRUE(JobError::cancelled().isCancellation());
    // The kind decides, not the text: this message equals the one of cancelled().
    EXPECT_FALSE(JobError::processFailed("Cancelled by user").isCancellation());

    EXPECT_EQ(JobError::processFailed("a"), JobError::processFailed("a"));
    EXPECT_FALSE(JobError::processFailed("a") == JobError::processFailed("b"));
    EXPECT_FALSE(JobError::processFailed("a") == JobError::validationFailed("a"));
    EXPECT_EQ(JobError::cancelled(), JobError::cancelled());
}

TEST(JobToken, CancelWithoutProcessOnlySetsTheFlag)
{
    JobToken token;
    EXPECT_FALSE(token.isCancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    auto late = std::make_shared<FakeProcess>();
    EXPECT_TRUE(token.registerProcess(late));
}

TEST(JobToken, CancelTerminatesTheRunningProcessOnceAndForgetsIt)
{
    JobToken token;
    auto process = std::make_shared<FakeProcess>();
    EXPECT_FALSE(token.registerProcess(process));
    token.cancel();
    token.cancel();
    // One call after two cancels, although the fake still claims to run, shows that the first
    // cancel dropped it.
    EXPECT_EQ(process->terminations, 1);

    // A process that already ended is not signalled.
    JobToken other;
    auto finished = std::make_shared<FakeProcess>();
    finished->running = false;
    other.registerProcess(finished);
    other.cancel();
    EXPECT_EQ(finished->terminations, 0);
}

TEST(JobToken, ClearOnlyTheSameProcess)
{
    JobToken token;
    auto first = std::make_shared<FakeProcess>();
    auto second = std::make_shared<FakeProcess>();
    token.registerProcess(first);
    token.registerProcess(second);
    // The second registration took the place of the first, so this pointer no longer matches and
    // second must stay registered.
    token.clearProcessIfMatches(first.get()); // the older pass ends late
    token.cancel();
    EXPECT_EQ(first->terminations, 0);
    EXPECT_EQ(second->terminations, 1);

    JobToken cleared;
    cleared.registerProcess(first);
    cleared.clearProcessIfMatches(first.get());
    cleared.cancel();
    EXPECT_EQ(first->terminations, 0);
}

TEST(JobToken, CancelRacingRegistrationNeverLosesTheProcess)
{
    // Either the worker sees the cancel when it registers, or the cancel terminates what it registered.
    for (int round = 0; round < 200; ++round) {
        JobToken token;
        auto process = std::make_shared<FakeProcess>();
        // A plain bool is enough: the worker writes it and it is read only after join().
        bool sawCancel = false;
        std::thread worker([&] { sawCancel = token.registerProcess(process); });
        token.cancel();
        worker.join();
        EXPECT_TRUE(sawCancel || process->terminations == 1);
    }
}
