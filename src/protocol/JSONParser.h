#pragma once

#include "protocol/JsonObject.h"

#include <cstdint>
#include <string>

// The message envelope: the command name of a request and the error responses. Every text
// argument may be null; its member is then left out.
namespace JSONParser {

inline constexpr int ERROR_NOT_JSON = -1000;
inline constexpr int ERROR_UNKNOWN_MEMBER = -1001;
inline constexpr int ERROR_NO_COMMAND = -1002;
inline constexpr int ERROR_WRONG_TYPE = -1003;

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
    // status: 0 with the (possibly empty) name of the first string member "command";
    // JSONParser::ERROR_NOT_JSON, or JSONParser::ERROR_NO_COMMAND when the text is not an object or has no such member.
    explicit ServerMessage(const std::string& text);

    const std::string& text; // as received, for the log
    JsonObjectPtr root;
    std::string command;
    int status = 0;
};
