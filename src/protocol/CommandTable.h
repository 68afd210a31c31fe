#pragma once

#include "protocol/JSONParser.h"
#include "protocol/KOVIA.h"
#include "util/LogScope.h"
#include "util/Logger.h"

#include <array>
#include <cstring>
#include <string>

// A protocol's command table: names compared byte by byte in table order, first match wins.
template <class HandlerObject>
struct CommandEntry {
    const char* name;
    void (HandlerObject::*handler)(const char* message, std::string& response);
    bool stepsIv = false; // the command's token operation advances the connection's IV
};

// The first entry named command, or null.
template <class HandlerObject, size_t N>
const CommandEntry<HandlerObject>* FindCommand(const std::array<CommandEntry<HandlerObject>, N>& table,
                                               const char* command)
{
    for (const auto& entry : table) {
        if (std::strcmp(entry.name, command) == 0)
            return &entry;
    }
    return nullptr;
}

enum class UnknownCommandReply { WithCommand, WithoutCommand };

// Calls the handler of command, or answers "invalid_command" itself. 0 when a handler ran, -1
// otherwise; response always holds the text to send.
template <class HandlerObject, size_t N>
int DispatchCommand(HandlerObject& object, const std::array<CommandEntry<HandlerObject>, N>& table, const char* logName,
                    const void* owner, UnknownCommandReply reply, const char* command, const char* message,
                    std::string& response)
{
    const LogScope scope(logName);
    int result = -1;
    if (const auto* entry = FindCommand(table, command)) {
        (object.*entry->handler)(message, response);
        result = 0;
    } else {
        const std::string comment = std::string("Not known command -> ") + command;
        if (reply == UnknownCommandReply::WithCommand)
            JSONParser::CommandResponseError(command, KOVIA::ERROR_INVALID_COMMAND, comment.c_str(), response);
        else
            JSONParser::CommandResponseError(KOVIA::ERROR_INVALID_COMMAND, comment.c_str(), response);
        // The name is the server's text, of any length: quoted cut, like every request.
        Logger_Log("(%p)%s.[ERROR].Command ( %.4096s ) not known. Sending response -> %.4096s.\n", owner, logName,
                   command, response.c_str());
    }
    return result;
}
