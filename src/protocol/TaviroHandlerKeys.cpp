/*
 * Defines the four key and certificate commands (generate key pair, delete key pair, store
 * certificate, delete certificate) as TaviroHandler::CardCommand values. Each value gives its log
 * names, the shared PIN fault texts, an optional ValueLimit, a lambda that runs the CardManagement
 * operation on the card session, a lambda that writes the success response, and a function that
 * turns a failed TokenResult into an Answer. PinAnswer holds the PIN failures all four share, and
 * each command's own function checks its object-not-found cases before falling back to it.
 * KeyCommands binds each value to its wire command name and to the request members it reads.
 */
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

using Outcome = TaviroHandler::CardCommand::Outcome;

// The answers the key and certificate commands share for a PIN-authorised operation.
Answer PinAnswer(const TokenResult& result, const Outcome& out)
{
    // out.lengths[0] holds the PIN's byte and character counts; only the length-invalid comment
    // uses them.
    const int32_t pinBytes = out.lengths[0].bytes;
    const int32_t pinChars = out.lengths[0].chars;
    // A wrong PIN is answered with an extra "pin_counter" member that carries out.pinCounter.
    if (result == CKR_PIN_INCORRECT)
        return {Wire::ERROR_PIN_INCORRECT, "", "pin_counter", out.pinCounter};
    // Both the invalid-PIN and the out-of-range-length results from the card become the same
    // pin_length_invalid status.
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {Wire::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed PIN code has incorrect length (%d bytes-%d chars).", pinBytes, pinChars)};
    if (result == CKR_PIN_LOCKED)
        return {Wire::ERROR_PIN_LOCKED, ""};
    // Any result that is not a PIN failure gets the handler's common mapping.
    return TaviroHandler::CommonAnswer(result);
}

// The PIN, the only credential of these commands, too long or not decryptable.
const TaviroHandler::CredentialTexts kPinFaults {
    [](const char* inner, const CredentialFault& fault) {
        // The fault's lengths[0] is the byte count of the encrypted PIN as received.
        Logger_Log("%s.[ERROR]. Encrypted PIN code is too long - %d bytes.\n", inner, fault.lengths[0]);
    },
    [](size_t, unsigned) { return "Current PIN code decryption error."; },
    [](const CredentialFault& fault) {
        // A Decrypt fault is answered decrypt_error; any other kind, which here is the too-long
        // PIN, is answered invalid_parameter with that byte count in the comment.
        return fault.kind == CredentialFault::Decrypt
                   ? Answer {Wire::ERROR_DECRYPT_ERROR, "Current PIN code decryption error."}
                   : Answer {Wire::ERROR_INVALID_PARAMETER,
                             TaviroComment("Passed encrypted current PIN code is too long (%d bytes ).",
                                           fault.lengths[0])};
    }};

} // namespace

// Accepts exactly "RSA" or "EC", compared case-sensitively. Any other text, including an empty
// one, writes an invalid_parameter response into response, logs the quoted request and returns
// false.
bool TaviroHandler::CheckKeyType(const Command& command, const TaviroRequest& request, std::string& response) const
{
    if (request.keyType == "RSA" || request.keyType == "EC")
        return true;
    const std::string comment =
        "Paramter <value> for type has wrong value -> " + request.keyType + " .Neiher RSA nor EC";
    JSONParser::CommandResponseError(command.name, Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    // The request text is passed through QuoteRequestForLog before it reaches the log.
    Logger_Log("(%p)%s.[ERROR].Command has structural errors ( value for key type is incorrect. Neither \"RSA\" nor "
               "\"EC\").\nMessage is ->%s\n",
               owner, command.logName, QuoteRequestForLog(*request.text).c_str());
    return false;
}

// Generation passes null for the value limit because its members include no "value".
const TaviroHandler::CardCommand kGenerateKeyPair {
    "GenerateKeyPair",
    {"TokenToolsPKCS11Taviro::GenerateKeyPair()", "TokensToolsPKCS11Taviro::_GenerateKeyPair()"},
    &kPinFaults,
    nullptr,
    [](const TaviroRequest& request, CardSession& card, Outcome& out) {
        // sizeOrCurve holds either the decimal "length" or the "curve" name, and the card's new
        // public key is written into out.publicKey.
        return GenerateKeyPair(card, request.keyType, request.sizeOrCurve, out.publicKey);
    },
    [](const TaviroRequest& request, const Outcome& out, std::string& response) {
        // The response echoes the requested type and size or curve, then adds the key value, its
        // proof of generation and the PIN counter.
        JSONParserTaviro::CommandResponseGenerateKeyPair(request.keyType, request.sizeOrCurve, out.publicKey.value,
                                                         out.publicKey.proof_of_generation, out.pinCounter, response);
    },
    PinAnswer};

// The limit paired with the name "subject public key info" is given to delete_key_pair, which
// carries a public key as its value.
const TaviroHandler::CardCommand::ValueLimit kPublicKeyLimit {2048, "subject public key info"};
// Both certificate commands share this limit of 4096.
const TaviroHandler::CardCommand::ValueLimit kCertificateLimit {4096, "certificate"};

const TaviroHandler::CardCommand kDeleteKeyPair {
    "DeleteKeyPair",
    {"TokenToolsPKCS11Taviro::DeletePair()", "TokensToolsPKCS11Taviro::_DeleteKeyPair()"},
    &kPinFaults,
    &kPublicKeyLimit,
    [](const TaviroRequest& request, CardSession& card, Outcome& out) {
        // certificateDeleted starts out as the request's delete_certificate flag before
        // DeleteKeyPair receives it.
        out.certificateDeleted = request.alsoDelete;
        // The Base64 value is decoded to raw bytes before the card sees it.
        return DeleteKeyPair(card, Base64Utils::Decode(request.value.c_str()), out.certificateDeleted);
    },
    [](const TaviroRequest& request, const Outcome& out, std::string& response) {
        // The certificate result is reported only when the request asked for it; a null pointer
        // leaves it out of the response.
        JSONParserTaviro::CommandResponseDeleteKeyPair(request.alsoDelete ? &out.certificateDeleted : nullptr,
                                                       out.pinCounter, response);
    },
    [](const TokenResult& result, const Outcome& out) {
        // A missing key is answered object_not_found; every other failure goes to PinAnswer.
        return result == TokenFailure::KeyNotFound
                   ? Answer {Wire::ERROR_OBJECT_NOT_FOUND, "Requested key not found on given card."}
                   : PinAnswer(result, out);
    }};

const TaviroHandler::CardCommand kStoreCertificate {
    "StoreCertificate",
    {"TokenToolsPKCS11Taviro::StoreCertificate()", "TokensToolsPKCS11Taviro::_StoreCertificate()"},
    &kPinFaults,
    &kCertificateLimit,
    [](const TaviroRequest& request, CardSession& card, Outcome&) {
        // The request's Base64 value becomes the certificate's bytes; this command writes nothing
        // into the Outcome.
        return StoreCertificate(card, Base64Utils::Decode(request.value.c_str()));
    },
    [](const TaviroRequest&, const Outcome& out, std::string& response) {
        JSONParserTaviro::CommandResponseStoreCertificate(out.pinCounter, response);
    },
    [](const TokenResult& result, const Outcome& out) {
        // A missing matching key and an existing certificate are the two store-specific failures;
        // both are checked before the PIN cases.
        if (result == TokenFailure::KeyNotFound)
            return Answer {Wire::ERROR_OBJECT_NOT_FOUND, "Key for given certificate not found on given card."};
        if (result == TokenFailure::CertificateExists)
            return Answer {Wire::ERROR_ALREADY_EXIST, "Certificate for given key already exists on given card."};
        return PinAnswer(result, out);
    }};

const TaviroHandler::CardCommand kDeleteCertificate {
    "DeleteCertificate",
    {"TokenToolsPKCS11Taviro::DeleteCertificate()", "TokensToolsPKCS11Taviro::_DeleteCertificate()"},
    &kPinFaults,
    &kCertificateLimit,
    [](const TaviroRequest& request, CardSession& card, Outcome&) {
        // Here alsoDelete carries the "delete_key_pair" flag.
        return DeleteCertificate(card, Base64Utils::Decode(request.value.c_str()), request.alsoDelete);
    },
    [](const TaviroRequest& request, const Outcome& out, std::string& response) {
        // A local copy gives the response a pointer, which is passed only when the flag is true,
        // so the response either reports true or leaves the member out.
        const bool withKeyPair = request.alsoDelete;
        JSONParserTaviro::CommandResponseDeleteCertificate(withKeyPair ? &withKeyPair : nullptr, out.pinCounter,
                                                           response);
    },
    [](const TokenResult& result, const Outcome& out) {
        // Only a missing certificate has its own answer here.
        return result == TokenFailure::CertificateNotFound
                   ? Answer {Wire::ERROR_OBJECT_NOT_FOUND, "Requested certificate not found on given card."}
                   : PinAnswer(result, out);
    }};

// The member and command tables are function-local statics, built once and shared by every call;
// the returned span covers the four rows.
std::span<const TaviroHandler::Command> TaviroHandler::KeyCommands()
{
    using F = TaviroField;
    // Both "length" and "curve" fill sizeOrCurve. Only "length" is marked required, and its
    // absence texts name both members.
    static constexpr TaviroMember kGenerateMembers[] = {
        {"card_number", F::CardNumber},
        {"pin_encrypted", F::Credential1},
        {"type", F::KeyType},
        // An RSA key's length or an EC key's curve, whichever the type needs.
        {"length", F::Length, true, "Paramters <length> or <curve> are absent.",
         "parameters <length> or <curve> are absent"},
        {"curve", F::Curve, false},
    };
    // The flag is optional and defaults to false in TaviroRequest.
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
    // Each row holds the wire name, the log name, its member table, null and its card command.
    static const Command commands[] = {
        {Wire::COMMAND_GENERATE_KEY_PAIR, "KOVIATaviro::GenerateKeyPair()", kGenerateMembers, nullptr,
         kGenerateKeyPair},
        {Wire::COMMAND_DELETE_KEY_PAIR, "KOVIATaviro::DeleteKeyPair()", kDeleteKeyPairMembers, nullptr, kDeleteKeyPair},
        {Wire::COMMAND_STORE_CERTIFICATE, "KOVIATaviro::StoreCertificate()", kStoreCertificateMembers, nullptr,
         kStoreCertificate},
        {Wire::COMMAND_DELETE_CERTIFICATE, "KOVIATaviro::DeleteCertificate()", kDeleteCertificateMembers, nullptr,
         kDeleteCertificate},
    };
    // The static array converts to a span over all four rows.
    return commands;
}
