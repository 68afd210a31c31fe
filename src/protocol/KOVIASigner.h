#pragma once

#include <string>

// Handler object of the signing protocol: made for one server message and discarded after it.
class KOVIASigner {
public:
    explicit KOVIASigner(const void* owner);

    // Runs the command's handler; 0 when one ran, -1 for an unknown command. The response is
    // always filled.
    int ProcessCommand(const char* command, const char* message, std::string& response);

private:
    const void* owner;
};
