/*
 * Writes one log line when constructed and one when destroyed, each built from the prefix, an
 * optional owner address, the name and the chosen mark spelling.
 */
#include "util/LogScope.h"

#include <cstdio>

LogScope::LogScope(const char* name, Mark mark, const void* owner, const char* prefix) noexcept
    : name(name)
    , mark(mark)
    , owner(owner)
    , prefix(prefix)
{
    Write(true);
}

LogScope::~LogScope()
{
    Write(false);
}

void LogScope::Write(bool entering) const noexcept
{
    // Stays empty without an owner, so the line then has no address part.
    char address[32] = "";
    if (owner != nullptr)
        std::snprintf(address, sizeof address, "(%p)", owner);
    const char* text = nullptr;
    switch (mark) {
    case Mark::Dotted:
        text = entering ? ".[ENTER]." : ".[EXIT].";
        break;
    case Mark::Bare:
        text = entering ? ".[ENTER]" : ".[EXIT]";
        break;
    case Mark::Spaced:
        text = entering ? ". [ENTER]" : ". [EXIT]";
        break;
    }
    // Example: prefix "[ERROR]", name "Open" and Mark::Bare give "[ERROR]Open.[ENTER]" on entry.
    Logger_Log("%s%s%s%s\n", prefix, address, name, text);
}
