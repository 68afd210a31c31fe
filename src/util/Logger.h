#pragma once

#include <cstdint>
#include <string>
#include <sys/time.h>

// Appends one time-stamped record to the day's log file, "<dir>/Quorvane-YYYY-MM-DD.log".
// The caller supplies the line end. Always returns 0 and never throws; a record that cannot be
// written is lost.
int Logger_Log(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The directory of the log files; "/tmp" unless changed. Tests and the QUORVANE_LOG_DIR
// variable of the agent point it elsewhere. Records logged before the call go to the old place.
void Logger_SetDirectory(const std::string& directory);
std::string Logger_Directory();

// Where records go when the day's file in the log directory is not safely ours (another user's
// file, or one that others may read or write): the same file name in this directory, which must
// be private to the user. Empty (the default): such records are lost.
void Logger_SetFallbackDirectory(const std::string& directory);

// Path of the log file for the given local date.
std::string Logger_FileName(int year, int month, int day);

// By default every record is in its file when Logger_Log returns. Deferred, records are kept in
// order in memory and a writer thread appends them within about a millisecond, many with one
// write; Logger_Flush (and switching back) writes everything logged so far at once. The agent
// defers: a record costs a file write only every so often, not every time. While records keep
// coming the writer looks for them once a millisecond by itself, so logging wakes no thread; it
// sleeps for good after a millisecond without one. A record in memory is lost if the process
// dies.
void Logger_SetDeferred(bool deferred);
void Logger_Flush() noexcept;
// The number of records logged so far, and a flush that returns at once when that many are
// already in their file: a thread that hands work to another can pass the count along.
uint64_t Logger_Logged() noexcept;
void Logger_FlushThrough(uint64_t count) noexcept;
// For a thread with an event loop: Logger_FlushWhenIdle writes the thread's own records before it
// waits for its next event (those of other threads are left to them and the writer), unless
// Logger_HandedOn said since the last time that the thread passed work on to another thread that
// flushes before it answers (the records then go out with that flush).
void Logger_HandedOn() noexcept;
void Logger_FlushWhenIdle() noexcept;

// A line for the system log, as syslog(3) with this priority would send it. Deferred, the writer
// thread sends the lines in order, so the thread that logs never waits for the system logger.
void Logger_SystemLog(int priority, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// Tests only: the clock that stamps records and picks the day's file; null restores the system
// clock.
using LoggerClock = timeval (*)();
void Logger_SetClock(LoggerClock clock);
