#pragma once

#include "protocol/JSONParser.h"
#include "token/TokenResult.h"

#include <atomic>
#include <cstdint>
#include <string>

// Handler object of the signing protocol: made for one server message and discarded after it.
class KOVIASigner {
public:
    static constexpr char COMMAND_GET_CERTIFICATE_LIST[] = "get_certificate_list";
    static constexpr char COMMAND_SIGN_HASH[] = "sign_hash";

    static constexpr char ERROR_CERTIFICATE_NOT_FOUND[] = "certificate_not_found";
    static constexpr char ERROR_KEY_NOT_FOUND[] = "key_not_found";
    // One L in the name, two in the text.
    static constexpr char ERROR_USER_CANCELED[] = "user_cancelled";
    static constexpr char ERROR_AUTHENTICATION_FAILED[] = "authentication_failed";
    static constexpr char ERROR_DEVICE_FAILED[] = "device_failed";

    // owner: the connection, only quoted in log lines. serverUrl: the server that sent the
    // message as the agent is connected to it, shown to the user who is asked for a PIN. closed:
    // the connection's closed flag (null: never closes); signing stops once it is set.
    KOVIASigner(const void* owner, std::string serverUrl, const std::atomic<bool>* closed = nullptr);

    // The response to one message, parsed once by the caller: its command's handler's, or
    // "invalid_command".
    std::string ProcessCommand(const ServerMessage& message);

    // The status and comment of a failed sign_hash.
    struct Answer {
        const char* status;
        std::string comment;
    };
    static Answer SignHashesAnswer(const TokenResult& result);

private:
    struct Command {
        const char* name;
        const char* logName;
        std::string (KOVIASigner::*handler)(const char* logName, const ServerMessage& message);
    };
    std::string GetCertificatesList(const char* logName, const ServerMessage& message);
    std::string SignHashes(const char* logName, const ServerMessage& message);

    // Answers "invalid_parameter" with comment and logs logText (owner, log name, request).
    void RespondInvalid(const char* logName, const std::string& comment, const char* problem,
                        const std::string& message, std::string& response) const;

    const void* owner;
    std::string serverUrl;
    const std::atomic<bool>* closed;
};
