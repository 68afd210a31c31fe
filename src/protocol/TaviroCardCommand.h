#pragma once

#include "protocol/TaviroHandler.h"
#include "token/Credentials.h"

// What makes one card-changing command: how many credentials it reads, its token operation and
// how its failures are answered. The course around it is the same for all
// (TaviroHandler::RunCardCommand).
struct TaviroHandler::CardCommand {
    using Outcome = CardManagement::CredentialOutcome;

    const char* operation; // the token operation, as the failure line names it
    size_t credentials;
    // The token operation; on success it writes the response.
    TokenResult (*run)(const TaviroRequest& request, CardManagement::Credentials& credentials, Outcome& out,
                       std::string& response);
    Answer (*answer)(const TokenResult& result, const Outcome& out);
};
