#include "util/LogFile.h"

#include "util/FileIo.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char* kLogPrefix = "Quorvane";

// A plain file of the given user that nobody else may read or write, with no second name: in a
// shared directory such as /tmp another user may have created the day's file first, or a hard
// link to one of ours that we must not write through.
bool SafelyOurs(const struct stat& info, uid_t user)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == user
           && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Append-only, never through a symbolic link, created readable by the user alone; and an
// existing file is used only when it is safely ours. Non-blocking, so that a FIFO put in its
// place cannot hold the open (a regular file ignores the flag).
int OpenOwnFile(const std::string& path, uid_t user, struct stat& info)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0 || !SafelyOurs(info, user)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string LogFile_NameIn(const std::string& directory, int year, int month, int day)
{
    char name[64];
    std::snprintf(name, sizeof name, "-%04d-%02d-%02d.log", year, month, day);
    return directory + "/" + kLogPrefix + name;
}

void DayFile::Write(int year, int month, int day, const char* data, size_t size)
{
    if (fd < 0 || year != openYear || month != openMonth || day != openDay || (CheckDue() && !StillValid()))
        Open(year, month, day);
    if (fd >= 0)
        FileIo::WriteAll(fd, std::string_view(data, size));
}

void DayFile::SetDirectory(const std::string& value)
{
    directory = value;
    Close();
}

void DayFile::SetFallbackDirectory(const std::string& value)
{
    fallbackDirectory = value;
    fallbackAnnounced = false;
    Close();
}

void DayFile::SetRecheckInterval(std::chrono::steady_clock::duration value)
{
    recheckInterval = value;
    nextCheck = {};
}

// The monotonic clock is read without a system call; the lstat it spares is one.
bool DayFile::CheckDue()
{
    if (recheckInterval <= std::chrono::steady_clock::duration::zero())
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck)
        return false;
    nextCheck = now + recheckInterval;
    return true;
}

void DayFile::Close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    onFallback = false;
}

void DayFile::Open(int year, int month, int day)
{
    Close();
    user = ::geteuid();
    openYear = year;
    openMonth = month;
    openDay = day;
    path = LogFile_NameIn(directory, year, month, day);
    // Freshly checked: the next look at the path is due an interval from now.
    nextCheck = recheckInterval > std::chrono::steady_clock::duration::zero()
                    ? std::chrono::steady_clock::now() + recheckInterval
                    : std::chrono::steady_clock::time_point {};
    fd = OpenOwnFile(path, user, opened);
    if (fd >= 0 || fallbackDirectory.empty())
        return;
    // What stands in the way is remembered, so that a change to it sends records back.
    primaryKnown = ::lstat(path.c_str(), &primaryRefused) == 0 && !SafelyOurs(primaryRefused, user);
    fallbackPath = LogFile_NameIn(fallbackDirectory, year, month, day);
    fd = OpenOwnFile(fallbackPath, user, opened);
    onFallback = fd >= 0;
    if (!fallbackAnnounced) {
        fallbackAnnounced = true;
        syslog(LOG_WARNING, "Log file %s is not safely ours (owner, mode, type or links); logging to %s instead",
               path.c_str(), fallbackPath.c_str());
    }
}

bool DayFile::StillValid() const
{
    struct stat now {};
    if (!onFallback)
        return ::lstat(path.c_str(), &now) == 0 && SameFile(now, opened) && SafelyOurs(now, user);
    // The refused file must still be there and still not ours to use, and the fallback as
    // opened; a log directory file that could not even be looked at is tried every time.
    if (!primaryKnown || ::lstat(path.c_str(), &now) != 0 || !SameFile(now, primaryRefused) || SafelyOurs(now, user))
        return false;
    return ::lstat(fallbackPath.c_str(), &now) == 0 && SameFile(now, opened) && SafelyOurs(now, user);
}
