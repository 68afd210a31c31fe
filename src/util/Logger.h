#pragma once

#include <string>

// Appends one time-stamped record to the day's log file, "<dir>/Quorvane-YYYY-MM-DD.log".
// The caller supplies the line end. Always returns 0; a file that cannot be opened loses the record.
int Logger_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The directory of the log files; "/tmp" unless changed. Tests and the QUORVANE_LOG_DIR
// variable of the agent point it elsewhere.
void Logger_SetDirectory(const std::string& directory);
std::string Logger_Directory();

// Path of the log file for the given local date.
std::string Logger_FileName(int year, int month, int day);
