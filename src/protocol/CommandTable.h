#pragma once

#include "protocol/JSONParser.h"
#include "protocol/WireNames.h"
#include "util/LogScope.h"
#include "util/Logger.h"

#include <array>
#include <cstring>
#include <string>

// The entry named command in a protocol's command table (names compared byte by byte up to the
// first zero byte, first match wins), or null.
template <class Entry, size_t N>
const Entry* FindCommand(const std::array<Entry, N>& table, const std::string& command)
{
    for (const auto& entry : table) {
        if (std::strcmp(entry.name, command.c_str()) == 0)
            return &entry;
    }
    return nullptr;
}

enum class UnknownCommandReply { WithCommand, WithoutCommand };

// The response to a message: what run answers for its command's entry, or "invalid_command"
// for a command the table does not have.
template <class Entry, size_t N, class Run>
std::string DispatchCommand(const std::array<Entry, N>& table, const char* logName, const void* owner,
                            UnknownCommandReply reply, const std::string& command, Run run)
{
    const LogScope scope(logName);
    if (const Entry* entry = FindCommand(table, command))
        return run(*entry);
    std::string response;
    const std::string comment = "Not known command -> " + command;
    if (reply == UnknownCommandReply::WithCommand)
        JSONParser::CommandResponseError(command.c_str(), Wire::ERROR_INVALID_COMMAND, comment.c_str(), response);
    else
        JSONParser::CommandResponseError(Wire::ERROR_INVALID_COMMAND, comment.c_str(), response);
    // The name is the server's text, of any length: quoted cut, like every request.
    Logger_Log("(%p)%s.[ERROR].Command ( %.4096s ) not known. Sending response -> %.4096s.\n", owner, logName,
               command.c_str(), response.c_str());
    return response;
}
