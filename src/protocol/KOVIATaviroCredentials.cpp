#include "protocol/KOVIATaviro.h"

#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/KOVIA.h"
#include "protocol/TaviroComment.h"
#include "token/TokenToolsPKCS11Taviro.h"
#include "token/TokensToolsPKCS11.h"
#include "util/Logger.h"

#include <openssl/crypto.h>

// The credential commands. The handlers never see a clear PIN or PUK: the token operations
// decrypt them and report lengths and counters back.

using namespace TokenToolsPKCS11Taviro;

namespace {

// The answers of change_pin, change_puk and reset_pin beyond those every command shares: which
// status a wrong or locked credential gets and the texts of each failure.
// Overwrites a text that held a credential before its memory is given back.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text)
        : text(text)
    {
    }
    ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text;
};

struct TwoCredentialTexts {
    const char* wrongStatus;
    const char* counterName;
    const char* lockedStatus;
    const char* lengthStatus;
    const char* lengthComment; // both credentials' bytes and chars
    const char* decryptFirst;
    const char* decryptSecond;
    const char* decryptBoth;
    const char* tooLongFirst;  // the first's bytes
    const char* tooLongSecond; // the second's bytes
    const char* tooLongBoth;   // both byte counts
};

struct TwoCredentialOutputs {
    int32_t firstBytes = -1, firstChars = -1, secondBytes = -1, secondChars = -1, counter = -1;
};

KOVIATaviro::Answer TwoCredentialAnswer(const TokenResult& result, const TwoCredentialTexts& texts,
                                        const TwoCredentialOutputs& out)
{
    if (result == CKR_PIN_INCORRECT)
        return {texts.wrongStatus, "", texts.counterName, out.counter};
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {texts.lengthStatus, TaviroCommentWithNumbers(texts.lengthComment, {out.firstBytes, out.firstChars,
                                                                                   out.secondBytes, out.secondChars})};
    if (result == CKR_PIN_LOCKED)
        return {texts.lockedStatus, ""};
    switch (result.failure()) {
    case TokenFailure::DecryptFirst:
        return {KOVIATaviro::ERROR_DECRYPT_ERROR, texts.decryptFirst};
    case TokenFailure::DecryptOther:
        return {KOVIATaviro::ERROR_DECRYPT_ERROR, texts.decryptSecond};
    case TokenFailure::DecryptTwo:
        return {KOVIATaviro::ERROR_DECRYPT_ERROR, texts.decryptBoth};
    case TokenFailure::TooLongFirst:
        return {KOVIA::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongFirst, {out.firstBytes})};
    case TokenFailure::TooLongOther:
        return {KOVIA::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongSecond, {out.secondBytes})};
    case TokenFailure::TooLongTwo:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                TaviroCommentWithNumbers(texts.tooLongBoth, {out.firstBytes, out.secondBytes})};
    default:
        return KOVIATaviro::CommonAnswer(result);
    }
}

struct SetPukPinOutputs {
    int32_t pukBytes = -1, pukChars = -1, newPukBytes = -1, newPukChars = -1, newPinBytes = -1, newPinChars = -1,
            pukCounter = -1, pinCounter = -1;
};

// The answers of set_puk_pin beyond those every command shares.
KOVIATaviro::Answer SetPukPinAnswer(const TokenResult& result, const SetPukPinOutputs& out)
{
    if (result == CKR_PIN_INCORRECT)
        return {KOVIATaviro::ERROR_PUK_INCORRECT, "", "puk_counter", out.pukCounter};
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {KOVIATaviro::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed PUK or PIN codes have incorrect length (%d bytes-%d chars, %d bytes-%d "
                              "chars).",
                              out.pukBytes, out.pukChars, out.newPinBytes, out.newPinChars)};
    if (result == CKR_PIN_LOCKED)
        return {KOVIATaviro::ERROR_PUK_LOCKED, ""};
    switch (result.failure()) {
    case TokenFailure::DecryptFirst:
        return {KOVIATaviro::ERROR_DECRYPT_ERROR, "Current PUK code decryption error."};
    case TokenFailure::DecryptOther:
        return {KOVIATaviro::ERROR_DECRYPT_ERROR, "New PIN or new PUK code decryption error."};
    case TokenFailure::DecryptTwo:
        return {KOVIATaviro::ERROR_DECRYPT_ERROR, "Two of three passed credentials codes decryption error."};
    case TokenFailure::DecryptThree:
        return {KOVIATaviro::ERROR_DECRYPT_ERROR, "Current PUK and new PUK and new PIN codes decryption error."};
    case TokenFailure::TooLongFirst:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK code is too long (%d bytes).", out.pukBytes)};
    case TokenFailure::TooLongOther:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                out.newPukBytes == -1
                    ? TaviroComment("Passed encrypted new PIN code is too long (%d bytes).", out.newPinBytes)
                    : TaviroComment("Passed encrypted new PUK code is too long (%d bytes).", out.newPukBytes)};
    case TokenFailure::TooLongTwo:
        if (out.pukBytes != -1 && out.newPukBytes != -1)
            return {KOVIA::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted current PUK and new PUK codes are too long (%d bytes, %d "
                                  "bytes).",
                                  out.pukBytes, out.newPukBytes)};
        else if (out.pukBytes != -1 && out.newPinBytes != -1)
            return {KOVIA::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted current PUK and new PIN codes are too long (%d bytes, %d "
                                  "bytes ).",
                                  out.pukBytes, out.newPinBytes)};
        else
            return {KOVIA::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted new PUK and new PIN codes are too long (%d bytes, %d "
                                  "bytes ).",
                                  out.newPukBytes, out.newPinBytes)};
    case TokenFailure::TooLongThree:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK , new PUK and new PIN codes are too long (%d "
                              "bytes, %d bytes, %d bytes).",
                              out.pukBytes, out.newPukBytes, out.newPinBytes)};
    case TokenFailure::OneBelowLimit:
    case TokenFailure::BothBelowLimit:
    case TokenFailure::BothAboveLimit:
    case TokenFailure::BelowAndAboveLimit:
        return {KOVIATaviro::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed new PUK(PIN) codes have incorrect length (%d bytes-%d bytes).", out.newPukBytes,
                              out.newPinBytes)};
    default:
        return KOVIATaviro::CommonAnswer(result);
    }
}

} // namespace

KOVIATaviro::Answer KOVIATaviro::CommonAnswer(const TokenResult& result)
{
    if (result == TokenFailure::CardNotPresent || result == TokenFailure::NoCard)
        return {ERROR_CARD_NOT_FOUND, "Requested card not present in user's system."};
    return {ERROR_PKCS_ERROR,
            TaviroComment("Error occured in appropriate function - code %08X", static_cast<unsigned>(result.code()))};
}

void KOVIATaviro::ChangePin(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::ChangePin()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, currentPin, newPin;
    if (JSONParserTaviro::CommandRequestChangePin(message, command, cardNumber, currentPin, newPin) != 0) {
        RespondStructuralError(logName, COMMAND_CHANGE_PIN, command, message, response);
    } else if (CheckRequired(logName, COMMAND_CHANGE_PIN,
                             {Parameter(cardNumber, "card_number"), Parameter(currentPin, "old_pin_encrypted"),
                              Parameter(newPin, "new_pin_encrypted")},
                             message, response)) {
        LogCorrect(logName, COMMAND_CHANGE_PIN, message);
        TwoCredentialOutputs out;
        const TokenResult result =
            TokenToolsPKCS11Taviro::ChangePin(cardNumber.c_str(), currentPin.c_str(), newPin.c_str(), Connection(),
                                              &out.firstBytes, &out.firstChars, &out.secondBytes, &out.secondChars,
                                              &out.counter);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseChangePin(out.counter, response);
            LogOk(logName, response);
        } else {
            static const TwoCredentialTexts texts {
                ERROR_PIN_INCORRECT,
                "pin_counter",
                ERROR_PIN_LOCKED,
                ERROR_PIN_LENGTH_INVALID,
                "At least one of passed PIN codes has incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
                "Current PIN code decryption error.",
                "New PIN code decryption error.",
                "Both PIN codes decryption error.",
                "Passed encrypted current PIN code is too long ( %d bytes).",
                "Passed encrypted new PIN code is too long (%d bytes).",
                "Both passed encrypted PIN codes are too long (%d bytes, %d bytes).",
            };
            RespondFailure(logName, COMMAND_CHANGE_PIN, TwoCredentialAnswer(result, texts, out), "ChangePin", result,
                           response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::ChangePuk(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::ChangePuk()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, currentPuk, newPuk;
    bool currentPukEncrypted = true;
    const WipeOnExit wipe(currentPuk); // may be the PUK itself, only Base64-encoded
    if (JSONParserTaviro::CommandRequestChangePuk(message, command, cardNumber, currentPuk, &currentPukEncrypted,
                                                  newPuk)
        != 0) {
        RespondStructuralError(logName, COMMAND_CHANGE_PUK, command, message, response, false);
    } else if (CheckRequired(logName, COMMAND_CHANGE_PUK,
                             {Parameter(cardNumber, "card_number"),
                              {currentPuk, "Paramters <old_puk_encrypted> or <old_puk> are absent.",
                               "parameter <old_puk_encrypted> or <old_puk> are absent"},
                              Parameter(newPuk, "new_puk_encrypted")},
                             message, response)) {
        LogCorrect(logName, COMMAND_CHANGE_PUK, message);
        TwoCredentialOutputs out;
        const TokenResult result =
            TokenToolsPKCS11Taviro::ChangePuk(cardNumber.c_str(), currentPuk.c_str(), currentPukEncrypted,
                                              newPuk.c_str(), Connection(), &out.firstBytes, &out.firstChars,
                                              &out.secondBytes, &out.secondChars, &out.counter);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseChangePuk(out.counter, response);
            LogOk(logName, response);
        } else {
            static const TwoCredentialTexts texts {
                ERROR_PUK_INCORRECT,
                "puk_counter",
                ERROR_PUK_LOCKED,
                ERROR_PUK_LENGTH_INVALID,
                "At least one of passed PUK codes has incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
                "Current PUK code decryption error.",
                "New PUK code decryption error.",
                "Both PUK codes decryption error.",
                "Passed encrypted current PUK code is too long (%d bytes).",
                "Passed encrypted new PUK code is too long (%d bytes).",
                "Both passed encrypted PUK codes are too long (%d bytes, %d bytes).",
            };
            RespondFailure(logName, COMMAND_CHANGE_PUK, TwoCredentialAnswer(result, texts, out), "ChangePuk", result,
                           response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::ResetPin(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::ResetPin()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, puk, newPin;
    bool pukEncrypted = true;
    const WipeOnExit wipe(puk); // may be the PUK itself, only Base64-encoded
    if (JSONParserTaviro::CommandRequestResetPin(message, command, cardNumber, puk, &pukEncrypted, newPin) != 0) {
        RespondStructuralError(logName, COMMAND_RESET_PIN, command, message, response);
    } else if (CheckRequired(logName, COMMAND_RESET_PIN,
                             {Parameter(cardNumber, "card_number"),
                              {puk, "Paramters <puk_encrypted> or <puk> are absent.",
                               "parameter <puk_encrypted> or <puk> are absent"},
                              Parameter(newPin, "new_pin_encrypted")},
                             message, response)) {
        LogCorrect(logName, COMMAND_RESET_PIN, message);
        TwoCredentialOutputs out;
        int32_t pinCounter = -1;
        const TokenResult result =
            TokenToolsPKCS11Taviro::ResetPin(cardNumber.c_str(), puk.c_str(), pukEncrypted, newPin.c_str(),
                                             Connection(), &out.firstBytes, &out.firstChars, &out.secondBytes,
                                             &out.secondChars, &out.counter, &pinCounter);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseResetPin(pinCounter, out.counter, response);
            LogOk(logName, response);
        } else {
            static const TwoCredentialTexts texts {
                ERROR_PUK_INCORRECT,
                "puk_counter",
                ERROR_PUK_LOCKED,
                ERROR_PIN_LENGTH_INVALID,
                "Passed PUK or PIN codes have incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
                "Current PUK code decryption error.",
                "New PIN code decryption error.",
                "Both PUK cand PIN codes decryption error.",
                "Passed encrypted current PUK code is too long (%d bytes).",
                "Passed encrypted new PIN code is too long (%d bytes).",
                "Both passed encrypted PUK and PIN codes are too long.",
            };
            RespondFailure(logName, COMMAND_RESET_PIN, TwoCredentialAnswer(result, texts, out), "ResetPin", result,
                           response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::SetPukPin(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::SetPukPin()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command, cardNumber, puk, newPuk, newPin;
    if (JSONParserTaviro::CommandRequestSetPukPin(message, command, cardNumber, puk, newPuk, newPin) != 0) {
        RespondStructuralError(logName, COMMAND_SET_PUK_PIN, command, message, response);
    } else if (CheckRequired(logName, COMMAND_SET_PUK_PIN,
                             {Parameter(cardNumber, "card_number"),
                              Parameter(puk, "puk_encrypted"),
                              {newPuk, "Paramters <new_puk_encrypted> is absent.",
                               "parameter <new_puk_encrypted> is absent"},
                              Parameter(newPin, "new_pin_encrypted")},
                             message, response)) {
        LogCorrect(logName, COMMAND_SET_PUK_PIN, message);
        SetPukPinOutputs out;
        const TokenResult result =
            TokenToolsPKCS11Taviro::SetPukPin(cardNumber.c_str(), puk.c_str(), newPuk.c_str(), newPin.c_str(),
                                              Connection(), &out.pukBytes, &out.pukChars, &out.newPukBytes,
                                              &out.newPukChars, &out.newPinBytes, &out.newPinChars, &out.pukCounter,
                                              &out.pinCounter);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseSetPukPin(out.pinCounter, out.pukCounter, response);
            LogOk(logName, response);
        } else {
            RespondFailure(logName, COMMAND_SET_PUK_PIN, SetPukPinAnswer(result, out), "SetPukPin", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::RespondFailure(const char* logName, const char* commandName, const Answer& answer,
                                 const char* operation, const TokenResult& result, std::string& response) const
{
    JSONParser::CommandResponseError(commandName, answer.status, answer.counterName, answer.counter,
                                     answer.comment.c_str(), response);
    LogFailure(logName, operation, result, response);
}
