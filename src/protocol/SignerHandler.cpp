/*
 * Answers the signing protocol's two commands, get_certificate_list and sign_hash, for one message
 * the caller has already parsed. ProcessCommand finds the command's row in a two-row table and
 * calls its handler. Each handler reads its members through JSONParserSigner, refuses bad values
 * through RespondInvalid, then asks CardSigning with the handler's modules and writes a success or
 * error response through JSONParser. SignHashesAnswer turns a failed signing result into the
 * status and comment sent back. Requests reach the log only through QuoteRequestForLog, so clear
 * credentials are masked and long texts are cut.
 */
#include "protocol/SignerHandler.h"

#include "protocol/CommandTable.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserSigner.h"
#include "protocol/MessageMask.h"
#include "protocol/TaviroComment.h"
#include "protocol/WireNames.h"
#include "token/CardSigning.h"
#include "util/Logger.h"

#include <utility>

// modules and owner are only stored here; closed may stay null, and the requester built in
// SignHashes passes it on unchanged.
SignerHandler::SignerHandler(const void* owner, CardAccess::ModuleList modules, std::string serverUrl,
                             const std::atomic<bool>* closed)
    : owner(owner)
    , modules(modules)
    , serverUrl(std::move(serverUrl))
    , closed(closed)
{
}

std::string SignerHandler::ProcessCommand(const ServerMessage& message)
{
    // The signing protocol answers an unknown command without a "command" member.
    static const std::array<Command, 2> commands {{
        {Wire::COMMAND_GET_CERTIFICATE_LIST, "KOVIASigner::GetCertificatesList()", &SignerHandler::GetCertificatesList},
        {Wire::COMMAND_SIGN_HASH, "KOVIASigner::SignHashes()", &SignerHandler::SignHashes},
    }};
    return DispatchCommand(commands, "KOVIASigner::ProcessCommand()", owner, UnknownCommandReply::WithoutCommand,
                           message.command, [&](const Command& command) {
                               // The scope object lives until the handler returns, so it spans
                               // every log line the handler writes.
                               const LogScope scope(command.logName);
                               // Each handler gets its own row's log name, which prefixes all of
                               // its log lines.
                               return (this->*command.handler)(command.logName, message);
                           });
}

void SignerHandler::RespondInvalid(const char* logName, const std::string& comment, const char* problem,
                                   const std::string& message, std::string& response) const
{
    // The response is filled before logging, so a failing log call still leaves an answer to send.
    JSONParser::CommandResponseError(Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    Logger_Log("(%p)%s.[ERROR].Command has structural errors ( %s).\nMessage is ->%s\n", owner, logName, problem,
               QuoteRequestForLog(message).c_str());
}

// Both members are optional: an empty text keeps the default, keyPresent false and
// CERTIFICATES_ALL. So {"key_present":"true"} asks for every certificate that has a key, while
// "True" or "yes" is refused.
std::string SignerHandler::GetCertificatesList(const char* logName, const ServerMessage& request)
{
    const std::string& message = request.text;
    std::string response, command;
    std::string keyPresentText;
    std::string filterText;
    bool keyPresent = false;
    CardRecords::CERTIFICATES_SEARCH_FILTER filter = CardRecords::CERTIFICATES_ALL;
    // On a failed read, command holds whatever name the parser got, and it is quoted in the
    // comment.
    if (JSONParserSigner::CommandRequestGetCertificatesList(request.root.get(), command, keyPresentText, filterText)
        != ReadStatus::Ok) {
        RespondInvalid(logName, "Not known paramters in command -> " + command, "not known paramters ", message,
                       response);
    } else if (!keyPresentText.empty() && keyPresentText != "true" && keyPresentText != "false") {
        RespondInvalid(logName,
                       "Paramter <key_present> has wrong value -> " + keyPresentText + " .Neiher true nor false",
                       "value for <key_present> is incorrect. Neither \"true\" nor \"false\" ", message, response);
    } else if (!filterText.empty() && filterText != "all" && filterText != "qualified"
               && filterText != "non-qualified") {
        RespondInvalid(
            logName,
            "Paramter <certificate_filter> has wrong value -> " + filterText
                + " .Neiher \"all\" nor \"qualified\" nor \"non-qualified\"",
            "value for <certificate_filter> is incorrect. Neither \"all\" nor \"qualified\" nor \"non-qualified\" ",
            message, response);
    } else {
        // Reached only with "true", "false" or empty text, so anything but "true" means false.
        keyPresent = keyPresentText == "true";
        // "all" and empty both fall through to CERTIFICATES_ALL.
        if (filterText == "qualified")
            filter = CardRecords::CERTIFICATES_QUALIFIED;
        else if (filterText == "non-qualified")
            filter = CardRecords::CERTIFICATES_NON_QUALIFIED;
        Logger_Log("(%p)%s.Correct get_certificate_list command arrived from server.\nMessage is ->%s\n", owner,
                   logName, QuoteRequestForLog(message).c_str());
        std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
        const TokenResult result = CardSigning::GetCertificatesList(modules, keyPresent, filter, certificates);
        if (result.ok()) {
            JSONParserSigner::CommandResponseGetCertificatesList(certificates, response);
            Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
        } else {
            // TaviroComment formats into a 512-byte buffer, so the comment is at most 511
            // characters.
            const std::string comment =
                TaviroComment("Failed to retrive certificates from tokens. Appropriate function  error - code %08X.",
                              static_cast<unsigned>(result.code()));
            JSONParser::CommandResponseError(Wire::ERROR_DEVICE_FAILED, comment.c_str(), response);
            // The same code is logged twice, as signed decimal and as its low 32 bits in hex.
            Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::GetCertificates() failed ( %ld - %08X ) . Sending response "
                       "-> %s.\n",
                       owner, logName, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
                       response.c_str());
        }
    }
    // Every branch above writes response exactly once: an error, the list, or a device failure.
    return response;
}

// Only a module failure looks at its PKCS#11 return value. A module value not listed here, and any
// failure kind not listed, ends at the device_failed answer below, which carries the code.
SignerHandler::Answer SignerHandler::SignHashesAnswer(const TokenResult& result)
{
    switch (result.failure()) {
    case TokenFailure::Module:
        switch (result.rv()) {
        case CKR_CANCEL:
            return {Wire::ERROR_USER_CANCELED, "User canceled entering PIN code."};
        case CKR_KEY_NEEDED:
            return {Wire::ERROR_KEY_NOT_FOUND, "Requested certificate found but private key not found."};
        case CKR_PIN_INCORRECT:
        case CKR_PIN_LOCKED:
            return {Wire::ERROR_AUTHENTICATION_FAILED, "User entered incorrect PIN code or PIN code is locked."};
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
            return {Wire::ERROR_INVALID_PARAMETER, "Entered PIN code has invalid format/length"};
        default:
            break;
        }
        // Leaving the inner switch this way, for example with CKR_DEVICE_ERROR, reaches the
        // generic device_failed answer below.
        break;
    case TokenFailure::NoToken:
    case TokenFailure::CertificateNotFound:
    // A card that went away is a card that is not present, never a wrong PIN.
    case TokenFailure::CardRemoved:
        return {Wire::ERROR_CERTIFICATE_NOT_FOUND, "Requested certificate not found on any available user's card."};
    // The request's values do not fit the signing buffers; no card was asked.
    case TokenFailure::CertificateTooLong:
        return {Wire::ERROR_INVALID_PARAMETER, "Paramter <certificate> is too long ( more than 4095 bytes )."};
    case TokenFailure::HashTooLong:
        return {Wire::ERROR_INVALID_PARAMETER,
                "Paramter <hashes> holds a hash that is too long ( more than 127 bytes )."};
    case TokenFailure::HashLengthMismatch:
        return {Wire::ERROR_INVALID_PARAMETER,
                "Paramter <hashes> holds a hash whose length does not match <hash_type>."};
    case TokenFailure::TooManyHashes:
        return {Wire::ERROR_INVALID_PARAMETER, "Paramter <hashes> holds more than 1000 hashes."};
    // Nobody reads this answer any more.
    case TokenFailure::ConnectionClosed:
        return {Wire::ERROR_USER_CANCELED, "Connection closed. Signing stopped."};
    default:
        break;
    }
    // This is the fallback for every failure not mapped above, with the code shown as eight hex
    // digits.
    return {Wire::ERROR_DEVICE_FAILED,
            TaviroComment("Error occured in appropriate function - code %08X", static_cast<unsigned>(result.code()))};
}

namespace {

// A sign_hash request as read, before any check.
struct SignRequest {
    // These are raw texts as the parser read them. Empty means absent, which kSignChecks relies
    // on.
    std::string command, certificate, hashType;
    std::vector<std::string> hashes;
};

// Names match exactly and are case sensitive: "SHA-256" is known, while "sha-256" and "SHA256" are
// not.
constexpr struct {
    const char* name;
    CardRecords::HASH_TYPE type;
} kHashTypes[] = {
    {"SHA1", CardRecords::HASH_SHA1},
    {"SHA-256", CardRecords::HASH_SHA256},
    {"SHA-384", CardRecords::HASH_SHA384},
    {"SHA-512", CardRecords::HASH_SHA512},
};

// Returns a pointer into kHashTypes that stays valid for the program's life, or null for an
// unknown name.
const CardRecords::HASH_TYPE* HashType(const std::string& name)
{
    for (const auto& known : kHashTypes) {
        if (name == known.name)
            return &known.type;
    }
    return nullptr;
}

// sign_hash's checks before any card is asked, in the order they are made: the first that fails
// is answered with its comment and logged with its problem.
struct SignCheck {
    bool (*fails)(const SignRequest& request);
    std::string (*comment)(const SignRequest& request);
    const char* problem;
};

// Order decides which fault is reported. A request with hash_type "MD5" and no certificate is
// answered "certificate absent", because the presence checks come before the value check. The
// hash_type value check comes last, so an empty hash_type is reported as absent, not as a wrong
// value.
const SignCheck kSignChecks[] = {
    {[](const SignRequest& r) { return r.hashType.empty(); },
     [](const SignRequest&) { return std::string("Paramter <hash_type> is absent."); },
     "parameter <hash_type> is absent "},
    {[](const SignRequest& r) { return r.certificate.empty(); },
     [](const SignRequest&) { return std::string("Paramter <certificate> is absent."); },
     "parameter <certificate> is absent "},
    {[](const SignRequest& r) { return r.hashes.empty(); },
     [](const SignRequest&) { return std::string("Paramter <hashes> is absent or is empty."); },
     "parameter <hashes> is absent or is empty"},
    {[](const SignRequest& r) { return r.hashes.size() > CardSigning::MAX_HASHES; },
     [](const SignRequest&) { return std::string("Paramter <hashes> holds more than 1000 hashes."); },
     "parameter <hashes> holds more than 1000 hashes "},
    {[](const SignRequest& r) { return HashType(r.hashType) == nullptr; },
     [](const SignRequest& r) {
         // The received hash_type is quoted back into the comment as it is.
         return "Paramter <hash_type> has wrong value -> " + r.hashType
                + " .Neiher SHA1 nor SHA-256 nor SHA-384 nor SHA-512";
     },
     "value for <hash_type> is incorrect. Neither \"SHA1\" nor \"SHA-256\" nor \"SHA-384\"  nor \"SHA-512\""},
};

} // namespace

// sign_hash: the request is read, then the checks run in order, and only a request that passes
// them all reaches the card.
std::string SignerHandler::SignHashes(const char* logName, const ServerMessage& message)
{
    std::string response;
    SignRequest request;
    if (JSONParserSigner::CommandRequestSignHashes(message.root.get(), request.command, request.certificate,
                                                   request.hashType, request.hashes)
        != ReadStatus::Ok) {
        RespondInvalid(logName, "Not known paramters in command -> " + request.command, "not known paramters ",
                       message.text, response);
        return response;
    }
    // The first failing check ends the command, so at most one problem is answered and logged.
    for (const SignCheck& check : kSignChecks) {
        if (check.fails(request)) {
            RespondInvalid(logName, check.comment(request), check.problem, message.text, response);
            return response;
        }
    }
    // The last check has already refused any name HashType does not know, so this pointer is never
    // null here.
    const CardRecords::HASH_TYPE hashType = *HashType(request.hashType);
    Logger_Log("(%p)%s.Correct sign_hash command arrived from server.\nMessage is ->%s\n", owner, logName,
               QuoteRequestForLog(message.text).c_str());
    std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
    // The requester gives the signing the connection for log lines, the server URL shown to the
    // user asked for a PIN, and the closed flag that stops it.
    CardSigning::Requester requester;
    requester.owner = owner;
    requester.server = serverUrl;
    requester.closed = closed;
    const TokenResult result =
        CardSigning::SignHashes(modules, request.certificate, hashType, request.hashes, signatures, requester);
    if (result.ok()) {
        JSONParserSigner::CommandResponseSignHashes(signatures, response);
        Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
    } else {
        // A failed result is mapped by SignHashesAnswer, for example CKR_PIN_LOCKED to
        // authentication_failed.
        const Answer answer = SignHashesAnswer(result);
        JSONParser::CommandResponseError(answer.status, answer.comment.c_str(), response);
        Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::SignHashes() failed ( %ld - %08X ). Sending response -> "
                   "%s.\n",
                   owner, logName, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
                   response.c_str());
    }
    return response;
}
