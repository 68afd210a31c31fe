#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A response comment with the token layer's result in it: "%08X" takes its low 32 bits.
inline std::string TaviroComment(const char* format, int64_t result)
{
    char comment[512];
    std::snprintf(comment, sizeof comment, format, static_cast<unsigned>(result));
    return comment;
}
