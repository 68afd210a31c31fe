#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// The failure log line of a card-changing command, named after its token operation.
inline std::string FailureFormat(const char* operation)
{
    return std::string("(%p)%s.[ERROR].TokensToolsPKCS11::") + operation
           + "() failed ( %ld - %08X ) . Sending response -> %s.\n";
}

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
