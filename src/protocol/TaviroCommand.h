#pragma once

#include "protocol/TaviroHandler.h"
#include "protocol/TaviroRequest.h"
#include "token/CardRecords.h"
#include "token/CardSession.h"

#include <array>
#include <cstdint>
#include <span>

// What was wrong with a request's credentials before any reached the card: too long, or not
// decryptable under the connection key.
struct CredentialFault {
    enum Kind : uint8_t { None, TooLong, Decrypt };
    Kind kind = None;
    unsigned mask = 0;                           // bit i: credential i
    std::array<int32_t, 3> lengths {-1, -1, -1}; // a too-long credential's refused length
    // The code the failure line shows for it.
    int64_t Code() const;
};

// How one command's credential faults are logged (under its token operation's name) and answered.
struct TaviroHandler::CredentialTexts {
    void (*logTooLong)(const char* inner, const CredentialFault& fault);
    // The log text of credential index's decryption failure, knowing the earlier failures.
    const char* (*decryptLog)(size_t index, unsigned earlier);
    Answer (*answer)(const CredentialFault& fault);
};

// What makes one card-changing command: its token operation, its response and how its failures
// are answered. The course around it is the same for all (TaviroHandler::RunCardCommand).
struct TaviroHandler::CardCommand {
    // What the token operation leaves for the response and for a failure's answer.
    struct Outcome : CardManagement::CredentialOutcome {
        CardRecords::PUBLIC_KEY_TO_RETURN publicKey;
        bool certificateDeleted = false;
    };
    // A value the command acts on (a DER SubjectPublicKeyInfo or certificate): refused, once the
    // card is found, when its text declares more than bytes.
    struct ValueLimit {
        int bytes;
        const char* what; // for the log line
    };

    const char* operation = nullptr;             // the token operation, as the failure line names it
    CardManagement::CardSession::Names names {}; // the token operation's log names
    const CredentialTexts* credentials = nullptr;
    const ValueLimit* value = nullptr;
    // The token operation on the found card, its clear credentials in hand.
    TokenResult (*run)(const TaviroRequest& request, CardManagement::CardSession& card, Outcome& out) = nullptr;
    // The response to success, written once the card's session has ended.
    void (*respond)(const TaviroRequest& request, const Outcome& out, std::string& response) = nullptr;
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
