#pragma once

#include <string>

// Appends one time-stamped record to the day's log file, "<dir>/Quorvane-YYYY-MM-DD.log".
// The caller supplies the line end. Always returns 0 and never throws; a record that cannot be
// written is lost.
int Logger_Log(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// The directory of the log files; "/tmp" unless changed. Tests and the QUORVANE_LOG_DIR
// variable of the agent point it elsewhere.
void Logger_SetDirectory(const std::string& directory);
std::string Logger_Directory();

// Where records go when the day's file in the log directory is not safely ours (another user's
// file, or one that others may read or write): the same file name in this directory, which must
// be private to the user. Empty (the default): such records are lost.
void Logger_SetFallbackDirectory(const std::string& directory);

// Path of the log file for the given local date.
std::string Logger_FileName(int year, int month, int day);
