#pragma once

#include "util/Logger.h"

// Logs a function's entry now and its exit when the scope ends, on every path, so the pair can
// neither be forgotten on an early return nor come out of order. The spellings are the log's own:
// most functions write "<name>.[ENTER].", some "<name>.[ENTER]" or "<name>. [ENTER]", some with
// their object's address "(<address>)" or an "[ERROR]" mark in front.
class LogScope {
public:
    enum class Mark {
        Dotted, // "<name>.[ENTER]."
        Bare,   // "<name>.[ENTER]"
        Spaced, // "<name>. [ENTER]"
    };

    explicit LogScope(const char* name, Mark mark = Mark::Dotted, const void* owner = nullptr,
                      const char* prefix = "") noexcept;
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

    const char* const name;

private:
    void Write(bool entering) const noexcept;

    const Mark mark;
    const void* const owner;
    const char* const prefix;
};

// An operation's outer and inner entry lines, and their exit lines in the opposite order.
struct NestedLogScope {
    NestedLogScope(const char* outer, const char* inner) noexcept
        : outer(outer)
        , inner(inner)
    {
    }
    const LogScope outer;
    const LogScope inner;
};
