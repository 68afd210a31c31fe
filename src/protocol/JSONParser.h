#pragma once

#include "protocol/JsonObject.h"

#include <cstdint>
#include <string>

// What reading a message or a request found: everything read, or why not.
enum class ReadStatus {
    Ok,
    NotJson,       // not a JSON object
    UnknownMember, // a name the command does not take for that type
    NoCommand,     // no string member "command"
    WrongType,     // a JSON type the command takes for no member
};

// The message envelope: the command name of a request and the error responses. Every text
// argument may be null; its member is then left out.
namespace JSONParser {

void CommandResponseError(const char* status, const char* comment, std::string& response);
void CommandResponseError(const char* command, const char* status, const char* comment, std::string& response);
void CommandResponseError(const char* command, const char* status, const char* name, int32_t value, const char* comment,
                          std::string& response);

// The hello that introduces the agent to a server: compact, members in fixed order, every value
// escaped as a JSON string. key may be null (protocols without a connection key).
std::string BuildHello(const std::string& name, const std::string& version, const std::string& system,
                       const std::string& task, const char* key);

} // namespace JSONParser

// A server message, parsed once where it arrives and handed as it is to the protocol's handler.
struct ServerMessage {
    // status: Ok with the (possibly empty) name of the first string member "command"; NotJson or
    // NoCommand when the text is not an object or has no such member.
    explicit ServerMessage(const std::string& text);

    const std::string& text; // as received, for the log
    JsonObjectPtr root;
    std::string command;
    ReadStatus status = ReadStatus::Ok;
};
