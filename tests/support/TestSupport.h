#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

// A fresh directory under the system's temp dir, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::string str() const { return dir.string(); }

private:
    std::filesystem::path dir;
};

void WriteFile(const std::filesystem::path& path, const std::string& contents);

// A scripted pinentry program (mode 0700) at path: it greets, runs `before` (shell, run first) for
// every command it reads, answers by the given case arms (`PATTERN) commands ;;` lines), ends at
// BYE and answers OK to anything else. Returns the path.
std::string WritePinEntryProgram(const std::filesystem::path& path, const std::string& arms,
                                 const std::string& before = {}, const std::string& start = {});
std::string ReadFile(const std::filesystem::path& path);

// The log file a record stamped at this time goes to (in the log directory of the moment).
std::string LogFileAt(time_t when);

// Points the agent's log into its own directory for one test; the text logged since.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Every record of today's file with its time-stamp prefix removed, in order.
    std::vector<std::string> records() const;
    // The record bodies joined, for substring checks across records.
    std::string text() const;
    const TempDir& directory() const { return dir; }

private:
    TempDir dir;
    std::string previous;
};

// Strips the "[YYYY-MM-DD hh:mm:ss.ffff]-" prefix of every record of a log file.
std::vector<std::string> LogRecords(const std::string& fileContents);

} // namespace TestSupport
