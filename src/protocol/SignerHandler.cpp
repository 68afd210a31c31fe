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

SignerHandler::SignerHandler(const void* owner, std::string serverUrl, const std::atomic<bool>* closed)
    : owner(owner)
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
                               const LogScope scope(command.logName);
                               return (this->*command.handler)(command.logName, message);
                           });
}

void SignerHandler::RespondInvalid(const char* logName, const std::string& comment, const char* problem,
                                   const std::string& message, std::string& response) const
{
    JSONParser::CommandResponseError(Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    Logger_Log("(%p)%s.[ERROR].Command has structural errors ( %s).\nMessage is ->%s\n", owner, logName, problem,
               QuoteRequestForLog(message).c_str());
}

std::string SignerHandler::GetCertificatesList(const char* logName, const ServerMessage& request)
{
    const std::string& message = request.text;
    std::string response, command;
    std::string keyPresentText;
    std::string filterText;
    bool keyPresent = false;
    CardRecords::CERTIFICATES_SEARCH_FILTER filter = CardRecords::CERTIFICATES_ALL;
    if (JSONParserSigner::CommandRequestGetCertificatesList(request.root.get(), command, keyPresentText, filterText)
        != 0) {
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
        keyPresent = keyPresentText == "true";
        if (filterText == "qualified")
            filter = CardRecords::CERTIFICATES_QUALIFIED;
        else if (filterText == "non-qualified")
            filter = CardRecords::CERTIFICATES_NON_QUALIFIED;
        Logger_Log("(%p)%s.Correct get_certificate_list command arrived from server.\nMessage is ->%s\n", owner,
                   logName, QuoteRequestForLog(message).c_str());
        std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
        const TokenResult result = CardSigning::GetCertificatesList(keyPresent, filter, certificates);
        if (result.ok()) {
            JSONParserSigner::CommandResponseGetCertificatesList(certificates, response);
            Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
        } else {
            const std::string comment =
                TaviroComment("Failed to retrive certificates from tokens. Appropriate function  error - code %08X.",
                              static_cast<unsigned>(result.code()));
            JSONParser::CommandResponseError(Wire::ERROR_DEVICE_FAILED, comment.c_str(), response);
            Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::GetCertificates() failed ( %ld - %08X ) . Sending response "
                       "-> %s.\n",
                       owner, logName, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
                       response.c_str());
        }
    }
    return response;
}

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
    return {Wire::ERROR_DEVICE_FAILED,
            TaviroComment("Error occured in appropriate function - code %08X", static_cast<unsigned>(result.code()))};
}

std::string SignerHandler::SignHashes(const char* logName, const ServerMessage& request)
{
    std::string response, command, certificate, hashTypeText;
    std::vector<std::string> hashes;
    const std::string& message = request.text;
    if (JSONParserSigner::CommandRequestSignHashes(request.root.get(), command, certificate, hashTypeText, hashes)
        != 0) {
        RespondInvalid(logName, "Not known paramters in command -> " + command, "not known paramters ", message,
                       response);
    } else if (hashTypeText.empty()) {
        RespondInvalid(logName, "Paramter <hash_type> is absent.", "parameter <hash_type> is absent ", message,
                       response);
    } else if (certificate.empty()) {
        RespondInvalid(logName, "Paramter <certificate> is absent.", "parameter <certificate> is absent ", message,
                       response);
    } else if (hashes.empty()) {
        RespondInvalid(logName, "Paramter <hashes> is absent or is empty.", "parameter <hashes> is absent or is empty",
                       message, response);
    } else if (hashes.size() > CardSigning::MAX_HASHES) {
        RespondInvalid(logName, "Paramter <hashes> holds more than 1000 hashes.",
                       "parameter <hashes> holds more than 1000 hashes ", message, response);
    } else if (hashTypeText != "SHA1" && hashTypeText != "SHA-256" && hashTypeText != "SHA-384"
               && hashTypeText != "SHA-512") {
        RespondInvalid(
            logName,
            "Paramter <hash_type> has wrong value -> " + hashTypeText
                + " .Neiher SHA1 nor SHA-256 nor SHA-384 nor SHA-512",
            "value for <hash_type> is incorrect. Neither \"SHA1\" nor \"SHA-256\" nor \"SHA-384\"  nor \"SHA-512\"",
            message, response);
    } else {
        const CardRecords::HASH_TYPE hashType = hashTypeText == "SHA1"      ? CardRecords::HASH_SHA1
                                                : hashTypeText == "SHA-256" ? CardRecords::HASH_SHA256
                                                : hashTypeText == "SHA-384" ? CardRecords::HASH_SHA384
                                                                            : CardRecords::HASH_SHA512;
        Logger_Log("(%p)%s.Correct sign_hash command arrived from server.\nMessage is ->%s\n", owner, logName,
                   QuoteRequestForLog(message).c_str());
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        CardSigning::Requester requester;
        requester.owner = owner;
        requester.server = serverUrl;
        requester.closed = closed;
        const TokenResult result = CardSigning::SignHashes(certificate, hashType, hashes, signatures, requester);
        if (result.ok()) {
            JSONParserSigner::CommandResponseSignHashes(signatures, response);
            Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
        } else {
            const Answer answer = SignHashesAnswer(result);
            JSONParser::CommandResponseError(answer.status, answer.comment.c_str(), response);
            Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::SignHashes() failed ( %ld - %08X ). Sending response -> "
                       "%s.\n",
                       owner, logName, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
                       response.c_str());
        }
    }
    return response;
}
