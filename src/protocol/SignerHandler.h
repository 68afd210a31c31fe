#pragma once

#include "protocol/FailureAnswer.h"
#include "protocol/JSONParser.h"
#include "token/ModuleList.h"
#include "token/TokenResult.h"

#include <atomic>
#include <cstdint>
#include <string>

// Handler object of the signing protocol: made for one server message and discarded after it.
class SignerHandler {
public:
    // owner: the connection, only quoted in log lines. modules: the protocol's, in configuration
    // order. serverUrl: the server that sent the message as the agent is connected to it, shown
    // to the user who is asked for a PIN. closed: the connection's closed flag (null: never
    // closes); signing stops once it is set.
    SignerHandler(const void* owner, CardAccess::ModuleList modules, std::string serverUrl,
                  const std::atomic<bool>* closed = nullptr);

    // The response to one message, parsed once by the caller: its command's handler's, or
    // "invalid_command".
    std::string ProcessCommand(const ServerMessage& message);

    // The status and comment of a failed sign_hash.
    using Answer = FailureAnswer;
    static Answer SignHashesAnswer(const TokenResult& result);

private:
    struct Command {
        const char* name;
        const char* logName;
        std::string (SignerHandler::*handler)(const char* logName, const ServerMessage& message);
    };
    std::string GetCertificatesList(const char* logName, const ServerMessage& request);
    std::string SignHashes(const char* logName, const ServerMessage& message);

    // Answers "invalid_parameter" with comment and logs logText (owner, log name, request).
    void RespondInvalid(const char* logName, const std::string& comment, const char* problem,
                        const std::string& message, std::string& response) const;

    const void* owner;
    CardAccess::ModuleList modules;
    std::string serverUrl;
    const std::atomic<bool>* closed;
};
