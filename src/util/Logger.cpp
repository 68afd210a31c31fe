#include "util/Logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::mutex logMutex;
std::string logDirectory = "/tmp";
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

static std::string FileNameIn(const std::string& directory, int year, int month, int day)
{
    char name[64];
    std::snprintf(name, sizeof name, "-%04d-%02d-%02d.log", year, month, day);
    return directory + "/" + kLogPrefix + name;
}

std::string Logger_FileName(int year, int month, int day)
{
    return FileNameIn(Logger_Directory(), year, month, day);
}

int Logger_Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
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
    int bodyLength = std::vsnprintf(record.data() + used, record.size() - used, format, args);
    va_end(args);
    if (bodyLength > 0)
        used = std::min(used + static_cast<size_t>(bodyLength), record.size() - 1);

    std::lock_guard<std::mutex> lock(logMutex);
    const std::string path = FileNameIn(logDirectory, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // Append-only, never through a symbolic link, readable by the user alone: the log may name
    // cards and servers.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    WriteAll(fd, record.data(), used);
    ::close(fd);
    return 0;
}
