#include "util/Logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace {

std::mutex logMutex;
std::string logDirectory = "/tmp";
std::string fallbackDirectory;
bool fallbackAnnounced = false;
constexpr const char* kLogPrefix = "Quorvane";

void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

std::string FileNameIn(const std::string& directory, int year, int month, int day)
{
    char name[64];
    std::snprintf(name, sizeof name, "-%04d-%02d-%02d.log", year, month, day);
    return directory + "/" + kLogPrefix + name;
}

// Append-only, never through a symbolic link, created readable by the user alone; and an
// existing file is used only when it is a plain file of ours that nobody else may read or write:
// in a shared directory such as /tmp another user may have created it first.
int OpenOwnFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Called with logMutex held.
int OpenDayFile(int year, int month, int day)
{
    const std::string path = FileNameIn(logDirectory, year, month, day);
    int fd = OpenOwnFile(path);
    if (fd >= 0 || fallbackDirectory.empty())
        return fd;
    const std::string fallback = FileNameIn(fallbackDirectory, year, month, day);
    fd = OpenOwnFile(fallback);
    if (!fallbackAnnounced) {
        fallbackAnnounced = true;
        syslog(LOG_WARNING, "Log file %s is not safely ours (owner or mode); logging to %s instead", path.c_str(),
               fallback.c_str());
    }
    return fd;
}

} // namespace

void Logger_SetDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(logMutex);
    logDirectory = directory;
}

std::string Logger_Directory()
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logDirectory;
}

void Logger_SetFallbackDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(logMutex);
    fallbackDirectory = directory;
    fallbackAnnounced = false;
}

std::string Logger_FileName(int year, int month, int day)
{
    return FileNameIn(Logger_Directory(), year, month, day);
}

int Logger_Log(const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    try {
        va_list measure;
        va_copy(measure, args);
        int messageLength = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (messageLength < 0)
            messageLength = 0;
        std::string record(static_cast<size_t>(messageLength) + 128, '\0');

        timeval now {};
        gettimeofday(&now, nullptr);
        tm local {};
        localtime_r(&now.tv_sec, &local);

        int prefixLength = std::snprintf(record.data(), record.size(), "[%04d-%02d-%02d %02d:%02d:%02d.%04d]-",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 100));
        if (prefixLength < 0)
            prefixLength = 0;
        size_t used = std::min(static_cast<size_t>(prefixLength), record.size() - 1);
        const int bodyLength = std::vsnprintf(record.data() + used, record.size() - used, format, args);
        if (bodyLength > 0)
            used = std::min(used + static_cast<size_t>(bodyLength), record.size() - 1);

        std::lock_guard<std::mutex> lock(logMutex);
        const int fd = OpenDayFile(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        if (fd >= 0) {
            WriteAll(fd, record.data(), used);
            ::close(fd);
        }
    } catch (...) {
        // Logging must never take down the thread that logs.
    }
    va_end(args);
    return 0;
}
