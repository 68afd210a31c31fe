#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// A response comment, formatted printf-style into the protocol's 512-byte comment buffer.
inline std::string TaviroComment(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline std::string TaviroComment(const char* format, ...)
{
    char comment[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(comment, sizeof comment, format, args);
    va_end(args);
    return comment;
}
