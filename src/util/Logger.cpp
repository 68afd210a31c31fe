#include "util/Logger.h"

#include "util/LogFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <paths.h>
#include <pthread.h>
#include <syslog.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Deferred records wait at most about this long for the writer.
constexpr std::chrono::milliseconds kWriterDelay {1};
// More than this waiting is written by the thread that logs, so a burst cannot take memory.
constexpr size_t kMaxPendingBytes = 1024 * 1024;
constexpr size_t kMaxPendingSystemLines = 1024;
constexpr size_t kRunReserve = 4096;
// Deferred, the day file's path is looked at again at most this often rather than before every
// write: a flush on the way to the server then costs a single write. Records are written late
// by design in that mode; for at most this long they may go on to a file moved or opened to
// others after its last check.
constexpr std::chrono::milliseconds kDeferredPathRecheck {100};

// Records of one local day, in the order they were logged.
struct Run {
    int year;
    int month;
    int day;
    std::string text;
};

// The logger's state. Lock order: fileMutex before queueMutex. Records enter the queue under
// queueMutex alone, so a thread that logs never waits for a file write in deferred mode; whoever
// writes takes fileMutex first, so runs reach the file in queue order.
class LoggerState {
public:
    ~LoggerState() { SetDeferred(false); }

    // The number of this record: a thread remembers it so that it can flush through its own
    // records alone.
    uint64_t Add(int year, int month, int day, const char* data, size_t size)
    {
        bool writeNow = true;
        uint64_t number = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (queue.empty() || queue.back().year != year || queue.back().month != month || queue.back().day != day) {
                queue.push_back({year, month, day, {}});
                // A request's records fit without growing the text again and again.
                queue.back().text.reserve(kRunReserve);
            }
            queue.back().text.append(data, size);
            pendingBytes += size;
            number = ++added;
            if (deferred && pendingBytes <= kMaxPendingBytes) {
                writeNow = false;
                WakeWriterLocked();
            }
        }
        if (writeNow)
            Drain();
        return number;
    }

    void AddSystemLine(int priority, std::string text)
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (deferred && systemLines.size() < kMaxPendingSystemLines) {
                systemLines.push_back({priority, std::move(text)});
                WakeWriterLocked();
                return;
            }
        }
        syslog(priority, "%s", text.c_str());
    }

    void Drain()
    {
        std::lock_guard<std::mutex> file(fileMutex);
        DrainLocked();
    }

    uint64_t Added()
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        return added;
    }

    void DrainThrough(uint64_t count)
    {
        // Usually another thread has written them already: no lock to wait for then.
        if (written.load(std::memory_order_acquire) >= count)
            return;
        std::lock_guard<std::mutex> file(fileMutex);
        if (written.load(std::memory_order_relaxed) < count)
            DrainLocked();
    }

    // A setting of the file takes effect from the next record on.
    template <class Change>
    void ChangeFile(Change change)
    {
        std::lock_guard<std::mutex> file(fileMutex);
        DrainLocked();
        change(dayFile);
    }

    std::string Directory()
    {
        std::lock_guard<std::mutex> file(fileMutex);
        return dayFile.Directory();
    }

    void SetDeferred(bool value)
    {
        std::thread stopped;
        bool started = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (value == deferred)
                return;
            deferred = value;
            if (value) {
                stopping = false;
                writerAsleep = false;
                try {
                    writer = std::thread([this] { RunWriter(); });
                    started = true;
                } catch (const std::system_error&) {
                    deferred = false; // no writer: every record is written at once, as before
                }
            } else {
                stopping = true;
                wake.notify_one();
                stopped = std::move(writer);
            }
        }
        if (stopped.joinable())
            stopped.join();
        {
            std::lock_guard<std::mutex> file(fileMutex);
            DrainLocked();
            dayFile.SetRecheckInterval(started ? std::chrono::steady_clock::duration(kDeferredPathRecheck)
                                               : std::chrono::steady_clock::duration::zero());
        }
        SendSystemLines();
    }

private:
    void DrainLocked()
    {
        std::vector<Run> taken;
        uint64_t through = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            taken.swap(queue);
            pendingBytes = 0;
            through = added;
        }
        for (const Run& run : taken)
            dayFile.Write(run.year, run.month, run.day, run.text.data(), run.text.size());
        written.store(through, std::memory_order_release);
    }

    // The system log gets its lines from the writer only: a flush on the way to the server must
    // not wait for the system logger.
    void SendSystemLines()
    {
        std::vector<SystemLine> taken;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            taken.swap(systemLines);
        }
        if (taken.empty() || !SystemLoggerListens())
            return;
        for (const SystemLine& line : taken)
            syslog(line.priority, "%s", line.text.c_str());
    }

    // With nobody listening at the system logger's socket, syslog(3) opens a socket, fails to
    // connect it and closes it again for every line, and the line is lost all the same. So the
    // writer looks for the socket at most once a second while it is missing.
    bool SystemLoggerListens()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLoggerLook) {
            loggerListens = ::access(_PATH_LOG, F_OK) == 0;
            nextLoggerLook = loggerListens ? now : now + std::chrono::seconds(1);
        }
        return loggerListens;
    }

    // Called under queueMutex for each record. A writer that ticks sees the record on its next
    // tick by itself; only one that sleeps for good is woken, so a busy agent costs the writer a
    // wake-up per tick rather than one per request.
    void WakeWriterLocked()
    {
        ++activity;
        if (writerAsleep) {
            writerAsleep = false;
            wake.notify_one();
        }
    }

    void RunWriter()
    {
        pthread_setname_np(pthread_self(), "quorvane-log");
        std::unique_lock<std::mutex> lock(queueMutex);
        uint64_t seen = activity;
        for (;;) {
            // What is logged meanwhile goes out with the same write; what other threads flushed
            // meanwhile leaves nothing to do.
            wake.wait_for(lock, kWriterDelay, [this] { return stopping; });
            if (stopping)
                return;
            if (!queue.empty() || !systemLines.empty()) {
                lock.unlock();
                try {
                    Drain();
                    SendSystemLines();
                } catch (...) {
                    // A record that cannot be written is lost; the writer goes on.
                }
                lock.lock();
            }
            // A whole tick without a record: the writer sleeps until the next one wakes it.
            if (activity == seen && queue.empty() && systemLines.empty()) {
                writerAsleep = true;
                wake.wait(lock, [this] { return stopping || !writerAsleep; });
                if (stopping)
                    return;
            }
            seen = activity;
        }
    }

    std::mutex fileMutex; // guards dayFile; written changes under it alone
    DayFile dayFile;
    std::atomic<uint64_t> written {0}; // records handed to the file so far

    // Used by whoever sends the system log lines: the writer, or once it has ended, the thread
    // that stopped it.
    std::chrono::steady_clock::time_point nextLoggerLook {};
    bool loggerListens = true;

    std::mutex queueMutex; // guards everything below
    std::condition_variable wake;
    std::vector<Run> queue;
    size_t pendingBytes = 0;
    uint64_t added = 0; // records logged so far
    struct SystemLine {
        int priority;
        std::string text;
    };
    std::vector<SystemLine> systemLines;
    uint64_t activity = 0; // records and system log lines logged so far, for the writer's ticks
    bool deferred = false;
    bool writerAsleep = false; // waits for a wake-up rather than its next tick
    bool stopping = false;
    std::thread writer;
};

LoggerState state;
std::atomic<LoggerClock> clockOverride {nullptr};

} // namespace

void Logger_SetDirectory(const std::string& directory)
{
    state.ChangeFile([&directory](DayFile& file) { file.SetDirectory(directory); });
}

std::string Logger_Directory()
{
    return state.Directory();
}

void Logger_SetFallbackDirectory(const std::string& directory)
{
    state.ChangeFile([&directory](DayFile& file) { file.SetFallbackDirectory(directory); });
}

std::string Logger_FileName(int year, int month, int day)
{
    return LogFile_NameIn(Logger_Directory(), year, month, day);
}

void Logger_SetDeferred(bool deferred)
{
    state.SetDeferred(deferred);
}

void Logger_Flush() noexcept
{
    try {
        state.Drain();
    } catch (...) {
        // What cannot be written is lost, as with any record.
    }
}

uint64_t Logger_Logged() noexcept
{
    try {
        return state.Added();
    } catch (...) {
        return 0;
    }
}

void Logger_FlushThrough(uint64_t count) noexcept
{
    try {
        state.DrainThrough(count);
    } catch (...) {
        // What cannot be written is lost, as with any record.
    }
}

namespace {

// Writes "[YYYY-MM-DD hh:mm:ss.ffff]-" for this time to buffer and returns its length; local is
// the local time of its second. The local time of a second, and the stamp up to its fraction, are
// worked out once per thread: a record adds its four digits of the fraction by hand.
size_t WriteStamp(const timeval& now, char* buffer, size_t capacity, tm& local)
{
    thread_local time_t stampedSecond = -1;
    thread_local tm stampedLocal {};
    thread_local char stampedText[64];
    thread_local size_t stampedLength = 0;
    if (now.tv_sec != stampedSecond) {
        localtime_r(&now.tv_sec, &stampedLocal);
        const int length = std::snprintf(stampedText, sizeof stampedText, "[%04d-%02d-%02d %02d:%02d:%02d.",
                                         stampedLocal.tm_year + 1900, stampedLocal.tm_mon + 1, stampedLocal.tm_mday,
                                         stampedLocal.tm_hour, stampedLocal.tm_min, stampedLocal.tm_sec);
        stampedLength = static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof stampedText) - 1));
        stampedSecond = now.tv_sec;
    }
    local = stampedLocal;
    const long fraction = static_cast<long>(now.tv_usec / 100);
    if (fraction < 0 || fraction > 9999 || stampedLength + 6 >= capacity) {
        // Only a clock of the tests gives such a fraction: printed as it is.
        const int length = std::snprintf(buffer, capacity, "%s%04ld]-", stampedText, fraction);
        return std::min(static_cast<size_t>(std::max(length, 0)), capacity - 1);
    }
    std::memcpy(buffer, stampedText, stampedLength);
    char* digits = buffer + stampedLength;
    digits[0] = static_cast<char>('0' + fraction / 1000);
    digits[1] = static_cast<char>('0' + fraction / 100 % 10);
    digits[2] = static_cast<char>('0' + fraction / 10 % 10);
    digits[3] = static_cast<char>('0' + fraction % 10);
    digits[4] = ']';
    digits[5] = '-';
    return stampedLength + 6;
}

thread_local bool handedOn = false;
// The number of the last record this thread logged.
thread_local uint64_t ownLast = 0;
} // namespace

void Logger_HandedOn() noexcept
{
    handedOn = true;
}

void Logger_FlushWhenIdle() noexcept
{
    if (handedOn) {
        handedOn = false;
        return;
    }
    // Records of other threads are theirs to flush, or the writer's: a thread that has written
    // its own already waits for its next event without a system call.
    Logger_FlushThrough(ownLast);
}

void Logger_SetClock(LoggerClock clock)
{
    clockOverride = clock;
}

void Logger_SystemLog(int priority, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    try {
        char buffer[1024];
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
        std::string text;
        if (length > 0 && static_cast<size_t>(length) >= sizeof buffer) {
            text.resize(static_cast<size_t>(length) + 1);
            const int written = std::vsnprintf(text.data(), text.size(), format, again);
            text.resize(static_cast<size_t>(std::clamp(written, 0, length)));
        } else if (length > 0) {
            text.assign(buffer, static_cast<size_t>(length));
        }
        va_end(again);
        state.AddSystemLine(priority, std::move(text));
    } catch (...) {
        // The system log is told nothing rather than the thread taken down.
    }
    va_end(args);
}

int Logger_Log(const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    try {
        timeval now {};
        if (const LoggerClock clock = clockOverride.load(std::memory_order_relaxed))
            now = clock();
        else
            gettimeofday(&now, nullptr);
        // Most records fit the stack buffer and are formatted once; a longer one is formatted
        // again into a buffer of its size.
        char buffer[4096];
        tm local {};
        const size_t prefix = WriteStamp(now, buffer, sizeof buffer, local);
        va_list again;
        va_copy(again, args);
        const int bodyLength = std::vsnprintf(buffer + prefix, sizeof buffer - prefix, format, args);
        const char* record = buffer;
        size_t used = prefix;
        std::string large;
        if (bodyLength > 0 && static_cast<size_t>(bodyLength) < sizeof buffer - prefix) {
            used = prefix + static_cast<size_t>(bodyLength);
        } else if (bodyLength > 0) {
            large.resize(prefix + static_cast<size_t>(bodyLength) + 1);
            std::memcpy(large.data(), buffer, prefix);
            const int written = std::vsnprintf(large.data() + prefix, large.size() - prefix, format, again);
            used = prefix + static_cast<size_t>(std::clamp(written, 0, bodyLength));
            record = large.data();
        }
        va_end(again);

        ownLast = state.Add(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, record, used);
    } catch (...) {
        // Logging must never take down the thread that logs.
    }
    va_end(args);
    return 0;
}
