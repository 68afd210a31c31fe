/*
 * Handles the four commands that change keys and certificates on a card: generating and deleting a
 * key pair, and storing and deleting a certificate. Each handler parses the message and checks its
 * required values in order. It then calls the token operation with the still-encrypted PIN and the
 * connection's key, IV and turn. The operation reports the PIN's bytes, chars and counter through
 * out-parameters. Success sends a response with the counter. On failure the result is mapped first
 * to the command's own object errors, then through PinAnswer and finally CommonAnswer, and
 * RespondFailure sends the answer.
 */
#include "protocol/KOVIATaviro.h"

#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/KOVIA.h"
#include "protocol/MessageMask.h"
#include "protocol/TaviroComment.h"
#include "token/KeyObjects.h"
#include "token/TokenToolsPKCS11Taviro.h"
#include "util/Logger.h"

// The key and certificate commands; each change on the card is authorised by the user's PIN.

using namespace TokenToolsPKCS11Taviro;

// Tests the PKCS#11 PIN codes first, then the token's failure kinds for the single PIN. Example:
// CKR_PIN_LEN_RANGE with pinBytes 16 and pinChars 6 gives pin_length_invalid with "Passed PIN code
// has incorrect length (16 bytes-6 chars)."; counts the operation left unset appear as -1.
KOVIATaviro::Answer KOVIATaviro::PinAnswer(const TokenResult& result, int32_t pinBytes, int32_t pinChars,
                                           int32_t pinCounter)
{
    // Within PinAnswer, a wrong PIN is the only answer that carries pin_counter.
    if (result == CKR_PIN_INCORRECT)
        return {ERROR_PIN_INCORRECT, "", "pin_counter", pinCounter};
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed PIN code has incorrect length (%d bytes-%d chars).", pinBytes, pinChars)};
    if (result == CKR_PIN_LOCKED)
        return {ERROR_PIN_LOCKED, ""};
    if (result == TokenFailure::DecryptFirst)
        return {ERROR_DECRYPT_ERROR, "Current PIN code decryption error."};
    if (result == TokenFailure::TooLongFirst)
        return {KOVIA::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PIN code is too long (%d bytes ).", pinBytes)};
    // Any other result, a missing card among them, gets the answer every card-changing command
    // shares.
    return CommonAnswer(result);
}

void KOVIATaviro::GenerateKeyPair(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::GenerateKeyPair()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, pin, keyType, sizeOrCurve;
    if (JSONParserTaviro::CommandRequestGenerateKeyPair(message, command, cardNumber, pin, keyType, sizeOrCurve) != 0) {
        RespondStructuralError(logName, COMMAND_GENERATE_KEY_PAIR, command, message, response);
    } else if (!CheckRequired(logName, COMMAND_GENERATE_KEY_PAIR,
                              {Parameter(cardNumber, "card_number"), Parameter(pin, "pin_encrypted"),
                               Parameter(keyType, "type")},
                              message, response)) {
    } else if (keyType != "RSA" && keyType != "EC") {
        // The empty branch above ends the chain where CheckRequired has already answered. The type
        // is checked before size or curve, so a wrong type is reported even when sizeOrCurve is
        // empty; for example, "DSA" gives invalid_parameter with "... -> DSA .Neiher RSA nor EC".
        const std::string comment = "Paramter <value> for type has wrong value -> " + keyType + " .Neiher RSA nor EC";
        JSONParser::CommandResponseError(COMMAND_GENERATE_KEY_PAIR, KOVIA::ERROR_INVALID_PARAMETER, comment.c_str(),
                                         response);
        Logger_Log(
            "(%p)%s.[ERROR].Command has structural errors ( value for key type is incorrect. Neither \"RSA\" nor "
            "\"EC\").\nMessage is ->%s\n",
            owner, logName, QuoteRequestForLog(message).c_str());
    } else if (CheckRequired(logName, COMMAND_GENERATE_KEY_PAIR,
                             {{sizeOrCurve, "Paramters <length> or <curve> are absent.",
                               "parameters <length> or <curve> are absent"}},
                             message, response)) {
        // sizeOrCurve is checked last with its own texts, since one value serves for both <length>
        // and <curve>.
        LogCorrect(logName, COMMAND_GENERATE_KEY_PAIR, message);
        // -1 is what PinAnswer reports for any count the operation did not fill before failing.
        int32_t pinBytes = -1, pinChars = -1, pinCounter = -1;
        TokensTools::PUBLIC_KEY_TO_RETURN publicKey;
        // The PIN goes to the operation still encrypted, together with Connection(), the
        // connection's key and IV at this message's turn.
        const TokenResult result =
            TokenToolsPKCS11Taviro::GenerateKeyPair(cardNumber.c_str(), pin.c_str(), Connection(), &pinBytes, &pinChars,
                                                    keyType.c_str(), sizeOrCurve.c_str(), &pinCounter, publicKey);
        if (result.ok()) {
            // The response echoes the requested type and size or curve alongside the new public
            // key, its proof of generation and the PIN counter.
            JSONParserTaviro::CommandResponseGenerateKeyPair(keyType, sizeOrCurve, publicKey.value,
                                                             publicKey.proof_of_generation, pinCounter, response);
            LogOk(logName, response);
        } else {
            RespondFailure(logName, COMMAND_GENERATE_KEY_PAIR, PinAnswer(result, pinBytes, pinChars, pinCounter),
                           "GenerateKeyPair", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::DeleteKeyPair(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::DeleteKeyPair()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, pin, value;
    bool deleteCertificate = false;
    if (JSONParserTaviro::CommandRequestDeleteKeyPair(message, command, cardNumber, pin, value, &deleteCertificate)
        != 0) {
        RespondStructuralError(logName, COMMAND_DELETE_KEY_PAIR, command, message, response);
    } else if (CheckRequired(logName, COMMAND_DELETE_KEY_PAIR,
                             {Parameter(cardNumber, "card_number"), Parameter(pin, "pin_encrypted"),
                              Parameter(value, "value")},
                             message, response)) {
        LogCorrect(logName, COMMAND_DELETE_KEY_PAIR, message);
        // The operation may write to deleteCertificate through its pointer, so the request's value
        // is kept first.
        const bool asked = deleteCertificate;
        int32_t pinBytes = -1, pinChars = -1, pinCounter = -1;
        const TokenResult result =
            TokenToolsPKCS11Taviro::DeleteKeyPair(cardNumber.c_str(), pin.c_str(), Connection(), &pinBytes, &pinChars,
                                                  &pinCounter, value.c_str(), &deleteCertificate);
        if (result.ok()) {
            // When the request did not set the flag to true, a null pointer is passed instead of
            // the flag.
            JSONParserTaviro::CommandResponseDeleteKeyPair(asked ? &deleteCertificate : nullptr, pinCounter, response);
            LogOk(logName, response);
        } else {
            // KeyNotFound is tested before PinAnswer, which would otherwise hand it to
            // CommonAnswer.
            Answer answer = result == TokenFailure::KeyNotFound
                                ? Answer {ERROR_OBJECT_NOT_FOUND, "Requested key not found on given card."}
                                : PinAnswer(result, pinBytes, pinChars, pinCounter);
            RespondFailure(logName, COMMAND_DELETE_KEY_PAIR, answer, "DeleteKeyPair", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::StoreCertificate(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::StoreCertificate()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, pin, value;
    if (JSONParserTaviro::CommandRequestStoreCertificate(message, command, cardNumber, pin, value) != 0) {
        RespondStructuralError(logName, COMMAND_STORE_CERTIFICATE, command, message, response);
    } else if (CheckRequired(logName, COMMAND_STORE_CERTIFICATE,
                             {Parameter(cardNumber, "card_number"), Parameter(pin, "pin_encrypted"),
                              Parameter(value, "value")},
                             message, response)) {
        LogCorrect(logName, COMMAND_STORE_CERTIFICATE, message);
        int32_t pinBytes = -1, pinChars = -1, pinCounter = -1;
        const TokenResult result =
            TokenToolsPKCS11Taviro::StoreCertificate(cardNumber.c_str(), pin.c_str(), Connection(), &pinBytes,
                                                     &pinChars, &pinCounter, value.c_str());
        if (result.ok()) {
            JSONParserTaviro::CommandResponseStoreCertificate(pinCounter, response);
            LogOk(logName, response);
        } else {
            // This command's own object errors come first: no key for the given certificate, or a
            // certificate already stored for that key; everything else goes through PinAnswer.
            Answer answer;
            if (result == TokenFailure::KeyNotFound)
                answer = {ERROR_OBJECT_NOT_FOUND, "Key for given certificate not found on given card."};
            else if (result == TokenFailure::CertificateExists)
                answer = {ERROR_ALREADY_EXIST, "Certificate for given key already exists on given card."};
            else
                answer = PinAnswer(result, pinBytes, pinChars, pinCounter);
            RespondFailure(logName, COMMAND_STORE_CERTIFICATE, answer, "StoreCertificate", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::DeleteCertificate(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::DeleteCertificate()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, pin, value;
    bool deleteKeyPair = false;
    if (JSONParserTaviro::CommandRequestDeleteCertificate(message, command, cardNumber, pin, value, &deleteKeyPair)
        != 0) {
        RespondStructuralError(logName, COMMAND_DELETE_CERTIFICATE, command, message, response);
    } else if (CheckRequired(logName, COMMAND_DELETE_CERTIFICATE,
                             {Parameter(cardNumber, "card_number"), Parameter(pin, "pin_encrypted"),
                              Parameter(value, "value")},
                             message, response)) {
        LogCorrect(logName, COMMAND_DELETE_CERTIFICATE, message);
        // As in DeleteKeyPair, the request's flag is saved before the operation can overwrite it,
        // and a request without it set to true passes a null pointer to the response.
        const bool asked = deleteKeyPair;
        int32_t pinBytes = -1, pinChars = -1, pinCounter = -1;
        const TokenResult result =
            TokenToolsPKCS11Taviro::DeleteCertificate(cardNumber.c_str(), pin.c_str(), Connection(), &pinBytes,
                                                      &pinChars, &pinCounter, value.c_str(), &deleteKeyPair);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseDeleteCertificate(asked ? &deleteKeyPair : nullptr, pinCounter, response);
            LogOk(logName, response);
        } else {
            // CertificateNotFound gets object_not_found; other failures go through PinAnswer.
            Answer answer = result == TokenFailure::CertificateNotFound
                                ? Answer {ERROR_OBJECT_NOT_FOUND, "Requested certificate not found on given card."}
                                : PinAnswer(result, pinBytes, pinChars, pinCounter);
            RespondFailure(logName, COMMAND_DELETE_CERTIFICATE, answer, "DeleteCertificate", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}
