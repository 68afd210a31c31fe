#pragma once

#include "protocol/JSONParser.h"
#include "protocol/WireNames.h"
#include "util/LogScope.h"
#include "util/Logger.h"

#include <ranges>
#include <string>
#include <string_view>

// The entry named command in a protocol's command table (names compared byte by byte up to the
// first zero byte, first match wins), or null.
template <class Table, class Entry = std::ranges::range_value_t<Table>>
const Entry* FindCommand(const Table& table, std::string_view command)
{
    // The text up to its first zero byte, as a C string compares.
    command = command.substr(0, command.find('\0'));
    for (const Entry& entry : table) {
        if (command == entry.name)
            return &entry;
    }
    return nullptr;
}

enum class UnknownCommandReply { WithCommand, WithoutCommand };

// The response to a message: what run answers for its command's entry, or "invalid_command"
// for a command the table does not have.
template <class Table, class Run, class Entry = std::ranges::range_value_t<Table>>
std::string DispatchCommand(const Table& table, const char* logName, const void* owner, UnknownCommandReply reply,
                            const std::string& command, Run run)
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
