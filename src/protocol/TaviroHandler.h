#pragma once

#include "protocol/ConnectionCredentials.h"
#include "protocol/FailureAnswer.h"
#include "protocol/JSONParser.h"
#include "protocol/TaviroRequest.h"
#include "token/ModuleList.h"
#include "token/TokenResult.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class IvTurn;

// Handler object of the card-management protocol: made for one server message and discarded
// after it. The modules, key and IV belong to the connection; the handlers only refer to them.
class TaviroHandler {
public:
    // modules: the protocol's, in configuration order. turn is this message's place in the
    // connection's order of IV steps.
    TaviroHandler(const void* owner, CardAccess::ModuleList modules, const unsigned char (&encryptionKey)[32],
                  unsigned char (&iv)[16], IvTurn& turn);

    // The response to one message, parsed once by the caller: its command's handler's, or
    // "invalid_command".
    std::string ProcessCommand(const ServerMessage& message);

    // An error answer to a token operation's failure: status, an optional counter member, comment.
    using Answer = FailureAnswer;
    // The answers every card-changing command shares: card not found, and anything unnamed.
    static Answer CommonAnswer(const TokenResult& result);

    // One command of the protocol, everything about it in one row (TaviroCommand.h).
    struct Command;
    struct CardCommand;
    struct CredentialTexts;
    // Every command: the inventory ones, then those of the credentials, then of keys and
    // certificates.
    static std::span<const Command> Commands();
    // The command of that name, or null.
    static const Command* Find(std::string_view name);

private:
    // Each group's rows, written beside the group's handlers.
    static std::span<const Command> InventoryCommands();
    static std::span<const Command> CredentialCommands();
    static std::span<const Command> KeyCommands();

    std::string Run(const Command& command, const ServerMessage& message);

    // Inventory commands.
    std::string GetReadersList(const Command& command, const TaviroRequest& request);
    std::string GetCardsList(const Command& command, const TaviroRequest& request);
    std::string GetPublicKeysList(const Command& command, const TaviroRequest& request);
    std::string GetCertificates(const Command& command, const TaviroRequest& request);
    // A list of everything attached: what it lists, its token operation and its response.
    template <class Record>
    struct WholeList {
        const char* what;
        const char* operation; // as the failure line names it
        TokenResult (*read)(CardAccess::ModuleList modules, std::vector<Record>& records);
        void (*respond)(const std::vector<Record>& records, std::string& response);
    };
    template <class Record>
    std::string ListAll(const Command& command, const TaviroRequest& request, const WholeList<Record>& list);
    // A list of one card's objects: its token operation and its response.
    template <class Record>
    struct CardList {
        const char* operation;
        TokenResult (*read)(CardAccess::ModuleList modules, const char* cardNumber, std::vector<Record>& records);
        void (*respond)(const std::vector<Record>& records, std::string& response);
    };
    template <class Record>
    std::string ListCardObjects(const Command& command, const TaviroRequest& request, const CardList<Record>& list);

    // The course of every card-changing command: its place in the connection's order, the card
    // found, the request's credentials decrypted under the connection key, the token operation
    // with them in clear, the answer.
    std::string RunCardCommand(const Command& command, const TaviroRequest& request);
    // generate_key_pair's type: "RSA" or "EC".
    bool CheckKeyType(const Command& command, const TaviroRequest& request, std::string& response) const;

    // The steps every handler shares; each logs as the handler's own.
    std::string RespondStructuralError(const Command& command, const std::string& parsedCommand,
                                       const std::string& message) const;
    // Answers "invalid_parameter" for the first required member that is empty, in the order of the
    // command's members (the key type is checked before its length or curve); false then.
    bool CheckRequired(const Command& command, const TaviroRequest& request, std::string& response) const;
    void LogCorrect(const Command& command, const std::string& message) const;
    void LogOk(const char* logName, const std::string& response) const;
    // "TokensToolsPKCS11::<operation>() failed" with the result's logged code and the response.
    void LogFailure(const char* logName, const char* operation, int64_t code, const std::string& response) const;
    void RespondFailure(const Command& command, const Answer& answer, int64_t code, std::string& response) const;

    // The connection's key and IV with this message's turn, for the credentials.
    ConnectionKey Connection() const;

    const void* owner;
    CardAccess::ModuleList modules;
    const unsigned char (&encryptionKey)[32];
    unsigned char (&iv)[16];
    IvTurn& turn;
};
