#pragma once

#include "util/Logger.h"

#include <exception>

// Runs body and keeps any exception from leaving it: thread entries, Qt slots and callbacks must
// never end the process. Returns false, after a log line naming where, when body threw.
template <class Body>
bool RunGuarded(const char* where, Body&& body) noexcept
{
    try {
        body();
        return true;
    } catch (const std::exception& error) {
        Logger_Log("[ERROR]%s. Unexpected failure: %s\n", where, error.what());
    } catch (...) {
        Logger_Log("[ERROR]%s. Unexpected failure.\n", where);
    }
    return false;
}
