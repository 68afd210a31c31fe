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

    void Add(int year, int month, int day, const char* data, size_t size)
    {
        bool writeNow = true;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (queue.empty() || queue.back().year != year || queue.back().month != month || queue.back().day != day)
                queue.push_back({year, month, day, {}});
            queue.back().text.append(data, size);
            pendingBytes += size;
            ++added;
            if (deferred && pendingBytes <= kMaxPendingBytes) {
                writeNow = false;
                if (!writerBusy) {
                    writerBusy = true;
                    wake.notify_one();
                }
            }
        }
        if (writeNow)
            Drain();
    }

    void AddSystemLine(int priority, std::string text)
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (deferred && systemLines.size() < kMaxPendingSystemLines) {
                systemLines.push_back({priority, std::move(text)});
                if (!writerBusy) {
                    writerBusy = true;
                    wake.notify_one();
                }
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
        std::lock_guard<std::mutex> file(fileMutex);
        if (written < count)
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
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (value == deferred)
                return;
            deferred = value;
            if (value) {
                stopping = false;
                try {
                    writer = std::thread([this] { RunWriter(); });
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
        Drain();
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
        written = through;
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

    void RunWriter()
    {
        pthread_setname_np(pthread_self(), "quorvane-log");
        std::unique_lock<std::mutex> lock(queueMutex);
        for (;;) {
            // Records that came while the last write went on are seen here, without a wake-up. A
            // wake-up whose records another thread has written meanwhile finds nothing to do: the
            // writer says again that it sleeps, or the next record would not wake it.
            while (!stopping && queue.empty() && systemLines.empty()) {
                writerBusy = false;
                wake.wait(lock);
            }
            if (stopping)
                return;
            writerBusy = true;
            // What else is logged meanwhile goes out with the same write.
            wake.wait_for(lock, kWriterDelay, [this] { return stopping; });
            lock.unlock();
            try {
                Drain();
                SendSystemLines();
            } catch (...) {
                // A record that cannot be written is lost; the writer goes on.
            }
            lock.lock();
        }
    }

    std::mutex fileMutex; // guards dayFile and written
    DayFile dayFile;
    uint64_t written = 0; // records handed to the file so far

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
    bool deferred = false;
    bool writerBusy = false; // awake, or about to be: a new record needs no wake-up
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
thread_local bool handedOn = false;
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
    Logger_Flush();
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
        // The local time of a second is worked out once per thread.
        thread_local time_t stampedSecond = -1;
        thread_local tm stampedLocal {};
        if (now.tv_sec != stampedSecond) {
            localtime_r(&now.tv_sec, &stampedLocal);
            stampedSecond = now.tv_sec;
        }
        const tm& local = stampedLocal;

        // Most records fit the stack buffer and are formatted once; a longer one is formatted
        // again into a buffer of its size.
        char buffer[4096];
        int prefixLength = std::snprintf(buffer, sizeof buffer, "[%04d-%02d-%02d %02d:%02d:%02d.%04d]-",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 100));
        if (prefixLength < 0)
            prefixLength = 0;
        const size_t prefix = std::min(static_cast<size_t>(prefixLength), sizeof buffer - 1);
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

        state.Add(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, record, used);
    } catch (...) {
        // Logging must never take down the thread that logs.
    }
    va_end(args);
    return 0;
}
