#pragma once

#include "protocol/TaviroHandler.h"
#include "protocol/TaviroRequest.h"
#include "token/Credentials.h"

#include <span>

// What makes one card-changing command: its token operation and how its failures are answered.
// The course around it is the same for all (TaviroHandler::RunCardCommand).
struct TaviroHandler::CardCommand {
    using Outcome = CardManagement::CredentialOutcome;

    const char* operation = nullptr; // the token operation, as the failure line names it
    // The token operation; on success it writes the response.
    TokenResult (*run)(const TaviroRequest& request, CardManagement::Credentials& credentials, Outcome& out,
                       std::string& response) = nullptr;
    Answer (*answer)(const TokenResult& result, const Outcome& out) = nullptr;
};

// Everything about one command of the card-management protocol, in one row beside its handlers
// (TaviroHandlerInventory.cpp, TaviroHandlerCredentials.cpp, TaviroHandlerKeys.cpp): its name,
// its members, how it runs and how its failures are answered, and the name its log lines use.
// The request reader, the required check, the log's mask, the fuzzers and the test servers read
// the rows through TaviroHandler::Commands().
struct TaviroHandler::Command {
    const char* name;
    const char* logName;
    std::span<const TaviroMember> members;
    // An inventory command's handler; a card-changing command has its card part instead (and
    // steps the connection's IV).
    std::string (TaviroHandler::*handler)(const Command& command, const TaviroRequest& request) = nullptr;
    CardCommand card {};
    bool markStructuralError = true; // "[ERROR]" in the log line of an unreadable request

    bool ChangesCard() const { return card.run != nullptr; }
    // How many credentials the command reads: the highest credential member it takes.
    size_t CredentialCount() const;
};
