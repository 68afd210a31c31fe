#include "protocol/TaviroHandler.h"

#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/MessageMask.h"
#include "protocol/TaviroCommand.h"
#include "protocol/TaviroComment.h"
#include "protocol/WireNames.h"
#include "token/CardManagement.h"
#include "util/Base64Utils.h"
#include "util/Logger.h"

// The key and certificate commands; each change on the card is authorised by the user's PIN.

using namespace CardManagement;
using Answer = TaviroHandler::Answer;

namespace {

// The answers the key and certificate commands share for a PIN-authorised operation.
TaviroHandler::Answer PinAnswer(const TokenResult& result, const CredentialOutcome& out)
{
    const int32_t pinBytes = out.lengths[0].bytes;
    const int32_t pinChars = out.lengths[0].chars;
    const int32_t pinCounter = out.pinCounter;
    if (result == CKR_PIN_INCORRECT)
        return {Wire::ERROR_PIN_INCORRECT, "", "pin_counter", pinCounter};
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {Wire::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed PIN code has incorrect length (%d bytes-%d chars).", pinBytes, pinChars)};
    if (result == CKR_PIN_LOCKED)
        return {Wire::ERROR_PIN_LOCKED, ""};
    if (result == TokenFailure::DecryptFirst)
        return {Wire::ERROR_DECRYPT_ERROR, "Current PIN code decryption error."};
    if (result == TokenFailure::TooLongFirst)
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PIN code is too long (%d bytes ).", pinBytes)};
    return TaviroHandler::CommonAnswer(result);
}

// The object a request names, decoded unless its text declares more than any operation takes.
EncodedValue Decode(const std::string& text)
{
    EncodedValue value;
    value.declaredLength = Base64Utils::DecodedLen(text.c_str());
    if (value.declaredLength <= EncodedValue::MAX_DECODED)
        value.bytes = Base64Utils::Decode(text.c_str());
    return value;
}

} // namespace

bool TaviroHandler::CheckKeyType(const Command& command, const TaviroRequest& request, std::string& response) const
{
    if (request.keyType == "RSA" || request.keyType == "EC")
        return true;
    const std::string comment =
        "Paramter <value> for type has wrong value -> " + request.keyType + " .Neiher RSA nor EC";
    JSONParser::CommandResponseError(command.name, Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    Logger_Log("(%p)%s.[ERROR].Command has structural errors ( value for key type is incorrect. Neither \"RSA\" nor "
               "\"EC\").\nMessage is ->%s\n",
               owner, command.logName, QuoteRequestForLog(*request.text).c_str());
    return false;
}

const TaviroHandler::CardCommand kGenerateKeyPair {
    "GenerateKeyPair",
    [](const TaviroRequest& request, Credentials& pin, CredentialOutcome& out, std::string& response) {
        CardRecords::PUBLIC_KEY_TO_RETURN publicKey;
        const TokenResult result =
            GenerateKeyPair(request.cardNumber, pin, request.keyType, request.sizeOrCurve, out, publicKey);
        if (result.ok())
            JSONParserTaviro::CommandResponseGenerateKeyPair(request.keyType, request.sizeOrCurve, publicKey.value,
                                                             publicKey.proof_of_generation, out.pinCounter, response);
        return result;
    },
    PinAnswer};

const TaviroHandler::CardCommand kDeleteKeyPair {
    "DeleteKeyPair",
    [](const TaviroRequest& request, Credentials& pin, CredentialOutcome& out, std::string& response) {
        bool certificateDeleted = request.alsoDelete;
        const TokenResult result =
            DeleteKeyPair(request.cardNumber, pin, Decode(request.value), certificateDeleted, out);
        if (result.ok())
            JSONParserTaviro::CommandResponseDeleteKeyPair(request.alsoDelete ? &certificateDeleted : nullptr,
                                                           out.pinCounter, response);
        return result;
    },
    [](const TokenResult& result, const CredentialOutcome& out) {
        return result == TokenFailure::KeyNotFound
                   ? Answer {Wire::ERROR_OBJECT_NOT_FOUND, "Requested key not found on given card."}
                   : PinAnswer(result, out);
    }};

const TaviroHandler::CardCommand kStoreCertificate {
    "StoreCertificate",
    [](const TaviroRequest& request, Credentials& pin, CredentialOutcome& out, std::string& response) {
        const TokenResult result = StoreCertificate(request.cardNumber, pin, Decode(request.value), out);
        if (result.ok())
            JSONParserTaviro::CommandResponseStoreCertificate(out.pinCounter, response);
        return result;
    },
    [](const TokenResult& result, const CredentialOutcome& out) {
        if (result == TokenFailure::KeyNotFound)
            return Answer {Wire::ERROR_OBJECT_NOT_FOUND, "Key for given certificate not found on given card."};
        if (result == TokenFailure::CertificateExists)
            return Answer {Wire::ERROR_ALREADY_EXIST, "Certificate for given key already exists on given card."};
        return PinAnswer(result, out);
    }};

const TaviroHandler::CardCommand kDeleteCertificate {
    "DeleteCertificate",
    [](const TaviroRequest& request, Credentials& pin, CredentialOutcome& out, std::string& response) {
        const bool withKeyPair = request.alsoDelete;
        const TokenResult result = DeleteCertificate(request.cardNumber, pin, Decode(request.value), withKeyPair, out);
        if (result.ok())
            JSONParserTaviro::CommandResponseDeleteCertificate(withKeyPair ? &withKeyPair : nullptr, out.pinCounter,
                                                               response);
        return result;
    },
    [](const TokenResult& result, const CredentialOutcome& out) {
        return result == TokenFailure::CertificateNotFound
                   ? Answer {Wire::ERROR_OBJECT_NOT_FOUND, "Requested certificate not found on given card."}
                   : PinAnswer(result, out);
    }};

std::span<const TaviroHandler::Command> TaviroHandler::KeyCommands()
{
    using F = TaviroField;
    static constexpr TaviroMember kGenerateMembers[] = {
        {"card_number", F::CardNumber},
        {"pin_encrypted", F::Credential1},
        {"type", F::KeyType},
        // An RSA key's length or an EC key's curve, whichever the type needs.
        {"length", F::Length, true, "Paramters <length> or <curve> are absent.",
         "parameters <length> or <curve> are absent"},
        {"curve", F::Curve, false},
    };
    static constexpr TaviroMember kDeleteKeyPairMembers[] = {
        {"card_number", F::CardNumber},
        {"pin_encrypted", F::Credential1},
        {"value", F::Value},
        {"delete_certificate", F::AlsoDelete, false},
    };
    static constexpr TaviroMember kStoreCertificateMembers[] = {
        {"card_number", F::CardNumber},
        {"pin_encrypted", F::Credential1},
        {"value", F::Value},
    };
    static constexpr TaviroMember kDeleteCertificateMembers[] = {
        {"card_number", F::CardNumber},
        {"pin_encrypted", F::Credential1},
        {"value", F::Value},
        {"delete_key_pair", F::AlsoDelete, false},
    };
    static const Command commands[] = {
        {Wire::COMMAND_GENERATE_KEY_PAIR, "KOVIATaviro::GenerateKeyPair()", kGenerateMembers, nullptr,
         kGenerateKeyPair},
        {Wire::COMMAND_DELETE_KEY_PAIR, "KOVIATaviro::DeleteKeyPair()", kDeleteKeyPairMembers, nullptr, kDeleteKeyPair},
        {Wire::COMMAND_STORE_CERTIFICATE, "KOVIATaviro::StoreCertificate()", kStoreCertificateMembers, nullptr,
         kStoreCertificate},
        {Wire::COMMAND_DELETE_CERTIFICATE, "KOVIATaviro::DeleteCertificate()", kDeleteCertificateMembers, nullptr,
         kDeleteCertificate},
    };
    return commands;
}
