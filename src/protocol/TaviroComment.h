#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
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

// A comment from a table of texts: each "%d" in text takes the next number, in order. No printf
// format that is not a literal: the tables hold plain texts.
inline std::string TaviroCommentWithNumbers(const char* text, std::initializer_list<int32_t> numbers)
{
    std::string comment;
    auto next = numbers.begin();
    for (const char* at = text; *at != '\0'; ++at) {
        if (at[0] == '%' && at[1] == 'd' && next != numbers.end()) {
            comment += std::to_string(*next++);
            ++at;
        } else {
            comment += *at;
        }
    }
    // The protocol's 512-byte comment buffer, as TaviroComment fills it.
    if (comment.size() > 511)
        comment.resize(511);
    return comment;
}
