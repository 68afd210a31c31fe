/*
 * Test helpers for files and logs: a temporary directory that deletes itself, whole-file writes
 * and reads, splitting log text into records by their time-stamp prefix, pointing the logger at a
 * private directory for one test, and writing a scripted pinentry shell program. LogCapture
 * restores the logger's previous directory when it is destroyed, so captures nest in reverse order
 * of creation.
 */
#include "TestSupport.h"

#include "util/Logger.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace TestSupport {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is a mutable string
    // whose buffer is passed. If it fails, the constructor throws, so no object exists and no
    // destructor runs.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps remove_all from throwing inside a destructor; a directory that
    // cannot be removed is left behind without notice.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void WriteFile(const std::filesystem::path& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> LogRecords(const std::string& fileContents)
{
    static const std::regex prefix(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4}\]-)");
    std::vector<std::string> records;
    auto begin = std::sregex_iterator(fileContents.begin(), fileContents.end(), prefix);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // A record's body starts right after its prefix and runs to the start of the next prefix,
        // or to the end of the text. For example, two prefixed lines "a\n" and "b\n" give the
        // records "a\n" and "b\n". Any text before the first prefix is dropped.
        const auto start = static_cast<size_t>(it->position() + it->length());
        auto next = std::next(it);
        const size_t end = next == std::sregex_iterator() ? fileContents.size() : static_cast<size_t>(next->position());
        records.push_back(fileContents.substr(start, end - start));
    }
    return records;
}

LogCapture::LogCapture()
    : previous(Logger_Directory())
{
    // The old directory was saved in the initializer list before this switch, so the destructor
    // can put it back.
    Logger_SetDirectory(dir.str());
}

LogCapture::~LogCapture()
{
    Logger_SetDirectory(previous);
}

std::vector<std::string> LogCapture::records() const
{
    std::string all;
    // Every file in the capture directory is appended, in the order the directory iterator yields
    // them.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        all += ReadFile(entry.path());
    return LogRecords(all);
}

std::string LogCapture::text() const
{
    std::string joined;
    for (const std::string& record : records())
        joined += record;
    return joined;
}

std::string WritePinEntryProgram(const std::filesystem::path& path, const std::string& arms, const std::string& before,
                                 const std::string& start)
{
    WriteFile(path, "#!/bin/sh\n" + start
                        + "echo 'OK Pleased to meet you'\n"
                          "while IFS= read -r line; do\n"
                        + before + "  case \"$line\" in\n" + arms
                        + "    BYE) echo OK; exit 0 ;;\n"
                          "    *) echo OK ;;\n"
                          "  esac\n"
                          "done\n");
    ::chmod(path.c_str(), 0700);
    return path.string();
}

std::string LogFileAt(time_t when)
{
    tm day {};
    localtime_r(&when, &day);
    // tm_year counts from 1900 and tm_mon from zero, so both are shifted to give the calendar year
    // and month that Logger_FileName takes.
    return Logger_FileName(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

} // namespace TestSupport
