#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Path of the day's log file in the given directory, "<dir>/Quorvane-YYYY-MM-DD.log".
std::string LogFile_NameIn(const std::string& directory, int year, int month, int day);

// The day's file stays open between writes. Before each write one lstat of its path shows
// whether the path still names that very file, still safely ours; a file moved away, removed,
// replaced or opened to others, a new day, or a new directory makes the next write open the file
// again with every check. With a recheck interval, the lstat is done only once the interval has
// passed since the last one: writes in between go on to the file as checked then (a new day or
// directory is still seen at once). Not thread-safe: the logger guards it with its file mutex.
class DayFile {
public:
    DayFile() = default;
    DayFile(const DayFile&) = delete;
    DayFile& operator=(const DayFile&) = delete;
    ~DayFile() { Close(); }

    void Write(int year, int month, int day, const char* data, size_t size);

    void SetDirectory(const std::string& value);
    const std::string& Directory() const { return directory; }
    void SetFallbackDirectory(const std::string& value);
    // Zero (the default): the path is looked at before every write.
    void SetRecheckInterval(std::chrono::steady_clock::duration value);

private:
    void Close();
    void Open(int year, int month, int day);
    bool StillValid() const;
    bool CheckDue();

    std::string directory = "/tmp";
    std::string fallbackDirectory;
    bool fallbackAnnounced = false;
    std::chrono::steady_clock::duration recheckInterval {};
    std::chrono::steady_clock::time_point nextCheck {}; // of the open file's path

    int fd = -1;
    uid_t user = 0;
    int openYear = 0;
    int openMonth = 0;
    int openDay = 0;
    std::string path;      // the log directory's file of the open day
    struct stat opened {}; // the file fd refers to
    bool onFallback = false;
    bool primaryKnown = false; // primaryRefused is what stood at path when it was refused
    struct stat primaryRefused {};
    std::string fallbackPath;
};
