#include "TestSupport.h"
#include "util/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using TestSupport::LogCapture;

namespace {

timeval stampClock {};
timeval StampClock()
{
    return stampClock;
}

// Waits for the writer to put this many records in today's file; false if it never does.
bool WaitForRecords(const LogCapture& log, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log.records().size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return log.records().size() == count;
}

// Turns deferred mode off again even when an assertion leaves the test early.
struct DeferredLogging {
    DeferredLogging() { Logger_SetDeferred(true); }
    ~DeferredLogging() { Logger_SetDeferred(false); }
};

} // namespace

TEST(Logger, TheFractionOfTheSecondIsStampedOnEveryRecordOfASecond)
{
    LogCapture log;
    const time_t noon = 1893499200; // 2030-01-01 12:00:00 UTC
    const struct {
        timeval now;
        const char* fraction;
    } cases[] = {
        {{noon, 0}, ".0000]-"},         {{noon, 99}, ".0000]-"},     {{noon, 100}, ".0001]-"},
        {{noon, 12345}, ".0123]-"},     {{noon, 999999}, ".9999]-"}, {{noon + 1, 500000}, ".5000]-"},
        {{noon + 1, 70000}, ".0700]-"}, {{noon + 61, 1}, ".0000]-"},
    };
    Logger_SetClock(StampClock);
    for (const auto& c : cases) {
        stampClock = c.now;
        Logger_Log("stamped\n");
    }
    Logger_SetClock(nullptr);

    const std::string contents = TestSupport::ReadFile(TestSupport::LogFileAt(noon));
    size_t at = 0;
    for (const auto& c : cases) {
        tm local {};
        localtime_r(&c.now.tv_sec, &local);
        char expected[64];
        std::snprintf(expected, sizeof expected, "[%04d-%02d-%02d %02d:%02d:%02d%sstamped\n", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, c.fraction);
        ASSERT_EQ(contents.compare(at, std::string(expected).size(), expected), 0)
            << "expected " << expected << "at " << contents.substr(at);
        at += std::string(expected).size();
    }
    EXPECT_EQ(at, contents.size());
}

TEST(LoggerDeferred, AnEventLoopThreadFindsItsOwnRecordsInTheFileOnceIdle)
{
    LogCapture log;
    DeferredLogging deferred;
    // A worker's record stays with the worker; the idle thread writes its own at once.
    std::thread([] { Logger_Log("worker before\n"); }).join();
    Logger_Log("own\n");
    Logger_FlushWhenIdle();
    const std::vector<std::string> records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "own\n");

    // Handed on: the records go out with the flush of the thread that answers, through the count
    // it was handed.
    Logger_Log("handed on\n");
    Logger_HandedOn();
    Logger_FlushWhenIdle();
    const uint64_t handed = Logger_Logged();
    std::thread([handed] {
        Logger_Log("answer\n");
        Logger_FlushThrough(handed);
    }).join();
    // Through the count: the answer's own record may still wait for the writer.
    std::vector<std::string> through = log.records();
    through.resize(std::min<size_t>(through.size(), 3));
    EXPECT_EQ(through, (std::vector<std::string> {"worker before\n", "own\n", "handed on\n"}));
}

TEST(LoggerDeferred, RecordsReachTheFileWithoutAFlushAfterTheWriterFellAsleep)
{
    LogCapture log;
    DeferredLogging deferred;
    for (int i = 0; i < 3; ++i) {
        Logger_Log("alone %d\n", i);
        ASSERT_TRUE(WaitForRecords(log, static_cast<size_t>(i + 1))) << "record " << i << " never written";
        // Long enough for the writer to find nothing new and sleep until woken.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(log.records(), (std::vector<std::string> {"alone 0\n", "alone 1\n", "alone 2\n"}));
}

TEST(LoggerDeferred, AFileMovedAwayLosesNoRecordAndIsLeftOnceItsPathIsLookedAtAgain)
{
    LogCapture log;
    DeferredLogging deferred;
    Logger_Log("before the move\n");
    Logger_Flush();
    const time_t now = time(nullptr);
    const std::string file = TestSupport::LogFileAt(now);
    const std::string moved = log.directory().str() + "/moved.log";
    ASSERT_EQ(std::rename(file.c_str(), moved.c_str()), 0);
    Logger_Log("right after the move\n");
    Logger_Flush();
    // The path is looked at again a tenth of a second after its last look at the latest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Logger_Log("later\n");
    Logger_Flush();
    ASSERT_EQ(TestSupport::LogFileAt(time(nullptr)), file) << "crossed midnight; run again";

    std::vector<std::string> all = TestSupport::LogRecords(TestSupport::ReadFile(moved));
    const std::vector<std::string> fresh = TestSupport::LogRecords(TestSupport::ReadFile(file));
    all.insert(all.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(all, (std::vector<std::string> {"before the move\n", "right after the move\n", "later\n"}));
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.back(), "later\n");
}
