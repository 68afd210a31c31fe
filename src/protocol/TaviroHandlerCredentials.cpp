#include "protocol/TaviroHandler.h"

#include "protocol/JSONParserTaviro.h"
#include "protocol/TaviroCommand.h"
#include "protocol/TaviroComment.h"
#include "protocol/WireNames.h"
#include "token/CardManagement.h"

// The credential commands. The handlers never see a clear PIN or PUK: the token operations
// decrypt them and report lengths and counters back.

using namespace CardManagement;

namespace {

// The answers of change_pin, change_puk and reset_pin beyond those every command shares: which
// status a wrong or locked credential gets and the texts of each failure.
struct TwoCredentialTexts {
    const char* wrongStatus;
    const char* counterName;
    int32_t CredentialOutcome::*counter;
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

TaviroHandler::Answer TwoCredentialAnswer(const TokenResult& result, const TwoCredentialTexts& texts,
                                          const CredentialOutcome& outcome)
{
    const auto& first = outcome.lengths[0];
    const auto& second = outcome.lengths[1];
    if (result == CKR_PIN_INCORRECT)
        return {texts.wrongStatus, "", texts.counterName, outcome.*texts.counter};
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {texts.lengthStatus,
                TaviroCommentWithNumbers(texts.lengthComment, {first.bytes, first.chars, second.bytes, second.chars})};
    if (result == CKR_PIN_LOCKED)
        return {texts.lockedStatus, ""};
    switch (result.failure()) {
    case TokenFailure::DecryptFirst:
        return {Wire::ERROR_DECRYPT_ERROR, texts.decryptFirst};
    case TokenFailure::DecryptOther:
        return {Wire::ERROR_DECRYPT_ERROR, texts.decryptSecond};
    case TokenFailure::DecryptTwo:
        return {Wire::ERROR_DECRYPT_ERROR, texts.decryptBoth};
    case TokenFailure::TooLongFirst:
        return {Wire::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongFirst, {first.bytes})};
    case TokenFailure::TooLongOther:
        return {Wire::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongSecond, {second.bytes})};
    case TokenFailure::TooLongTwo:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroCommentWithNumbers(texts.tooLongBoth, {first.bytes, second.bytes})};
    default:
        return TaviroHandler::CommonAnswer(result);
    }
}

// The answers of set_puk_pin beyond those every command shares.
TaviroHandler::Answer SetPukPinAnswer(const TokenResult& result, const CredentialOutcome& outcome)
{
    const auto& puk = outcome.lengths[0];
    const auto& newPuk = outcome.lengths[1];
    const auto& newPin = outcome.lengths[2];
    if (result == CKR_PIN_INCORRECT)
        return {Wire::ERROR_PUK_INCORRECT, "", "puk_counter", outcome.pukCounter};
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {Wire::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed PUK or PIN codes have incorrect length (%d bytes-%d chars, %d bytes-%d "
                              "chars).",
                              puk.bytes, puk.chars, newPin.bytes, newPin.chars)};
    if (result == CKR_PIN_LOCKED)
        return {Wire::ERROR_PUK_LOCKED, ""};
    switch (result.failure()) {
    case TokenFailure::DecryptFirst:
        return {Wire::ERROR_DECRYPT_ERROR, "Current PUK code decryption error."};
    case TokenFailure::DecryptOther:
        return {Wire::ERROR_DECRYPT_ERROR, "New PIN or new PUK code decryption error."};
    case TokenFailure::DecryptTwo:
        return {Wire::ERROR_DECRYPT_ERROR, "Two of three passed credentials codes decryption error."};
    case TokenFailure::DecryptThree:
        return {Wire::ERROR_DECRYPT_ERROR, "Current PUK and new PUK and new PIN codes decryption error."};
    case TokenFailure::TooLongFirst:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK code is too long (%d bytes).", puk.bytes)};
    case TokenFailure::TooLongOther:
        return {Wire::ERROR_INVALID_PARAMETER,
                newPuk.bytes == -1
                    ? TaviroComment("Passed encrypted new PIN code is too long (%d bytes).", newPin.bytes)
                    : TaviroComment("Passed encrypted new PUK code is too long (%d bytes).", newPuk.bytes)};
    case TokenFailure::TooLongTwo:
        if (puk.bytes != -1 && newPuk.bytes != -1)
            return {Wire::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted current PUK and new PUK codes are too long (%d bytes, %d "
                                  "bytes).",
                                  puk.bytes, newPuk.bytes)};
        else if (puk.bytes != -1 && newPin.bytes != -1)
            return {Wire::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted current PUK and new PIN codes are too long (%d bytes, %d "
                                  "bytes ).",
                                  puk.bytes, newPin.bytes)};
        else
            return {Wire::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted new PUK and new PIN codes are too long (%d bytes, %d "
                                  "bytes ).",
                                  newPuk.bytes, newPin.bytes)};
    case TokenFailure::TooLongThree:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK , new PUK and new PIN codes are too long (%d "
                              "bytes, %d bytes, %d bytes).",
                              puk.bytes, newPuk.bytes, newPin.bytes)};
    case TokenFailure::OneBelowLimit:
    case TokenFailure::BothBelowLimit:
    case TokenFailure::BothAboveLimit:
    case TokenFailure::BelowAndAboveLimit:
        return {Wire::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed new PUK(PIN) codes have incorrect length (%d bytes-%d bytes).", newPuk.bytes,
                              newPin.bytes)};
    default:
        return TaviroHandler::CommonAnswer(result);
    }
}

const TwoCredentialTexts kChangePinTexts {
    Wire::ERROR_PIN_INCORRECT,
    "pin_counter",
    &CredentialOutcome::pinCounter,
    Wire::ERROR_PIN_LOCKED,
    Wire::ERROR_PIN_LENGTH_INVALID,
    "At least one of passed PIN codes has incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
    "Current PIN code decryption error.",
    "New PIN code decryption error.",
    "Both PIN codes decryption error.",
    "Passed encrypted current PIN code is too long ( %d bytes).",
    "Passed encrypted new PIN code is too long (%d bytes).",
    "Both passed encrypted PIN codes are too long (%d bytes, %d bytes).",
};

const TwoCredentialTexts kChangePukTexts {
    Wire::ERROR_PUK_INCORRECT,
    "puk_counter",
    &CredentialOutcome::pukCounter,
    Wire::ERROR_PUK_LOCKED,
    Wire::ERROR_PUK_LENGTH_INVALID,
    "At least one of passed PUK codes has incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
    "Current PUK code decryption error.",
    "New PUK code decryption error.",
    "Both PUK codes decryption error.",
    "Passed encrypted current PUK code is too long (%d bytes).",
    "Passed encrypted new PUK code is too long (%d bytes).",
    "Both passed encrypted PUK codes are too long (%d bytes, %d bytes).",
};

const TwoCredentialTexts kResetPinTexts {
    Wire::ERROR_PUK_INCORRECT,
    "puk_counter",
    &CredentialOutcome::pukCounter,
    Wire::ERROR_PUK_LOCKED,
    Wire::ERROR_PIN_LENGTH_INVALID,
    "Passed PUK or PIN codes have incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
    "Current PUK code decryption error.",
    "New PIN code decryption error.",
    "Both PUK cand PIN codes decryption error.",
    "Passed encrypted current PUK code is too long (%d bytes).",
    "Passed encrypted new PIN code is too long (%d bytes).",
    "Both passed encrypted PUK and PIN codes are too long.",
};

// A credential operation run, and on success its response written from the outcome.
template <TokenResult (*Operation)(const std::string&, Credentials&, CredentialOutcome&),
          void (*Respond)(const CredentialOutcome&, std::string&)>
TokenResult RunOperation(const TaviroRequest& request, Credentials& credentials, CredentialOutcome& out,
                         std::string& response)
{
    const TokenResult result = Operation(request.cardNumber, credentials, out);
    if (result.ok())
        Respond(out, response);
    return result;
}

template <const TwoCredentialTexts& texts>
TaviroHandler::Answer TwoAnswer(const TokenResult& result, const CredentialOutcome& out)
{
    return TwoCredentialAnswer(result, texts, out);
}

void RespondChangePin(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseChangePin(out.pinCounter, response);
}

void RespondChangePuk(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseChangePuk(out.pukCounter, response);
}

void RespondResetPin(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseResetPin(out.pinCounter, out.pukCounter, response);
}

void RespondSetPukPin(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseSetPukPin(out.pinCounter, out.pukCounter, response);
}

} // namespace

std::span<const TaviroHandler::Command> TaviroHandler::CredentialCommands()
{
    using F = TaviroField;
    static constexpr TaviroMember kChangePin[] = {
        {"card_number", F::CardNumber},
        {"old_pin_encrypted", F::Credential1},
        {"new_pin_encrypted", F::Credential2},
    };
    // The current PUK may come encrypted or, as "old_puk", in clear Base64 (masked in the log).
    static constexpr TaviroMember kChangePuk[] = {
        {"card_number", F::CardNumber},
        {"old_puk_encrypted", F::Credential1, true, "Paramters <old_puk_encrypted> or <old_puk> are absent.",
         "parameter <old_puk_encrypted> or <old_puk> are absent"},
        {"old_puk", F::ClearCredential1, false},
        {"new_puk_encrypted", F::Credential2},
    };
    static constexpr TaviroMember kResetPin[] = {
        {"card_number", F::CardNumber},
        {"puk_encrypted", F::Credential1, true, "Paramters <puk_encrypted> or <puk> are absent.",
         "parameter <puk_encrypted> or <puk> are absent"},
        {"puk", F::ClearCredential1, false},
        {"new_pin_encrypted", F::Credential2},
    };
    static constexpr TaviroMember kSetPukPin[] = {
        {"card_number", F::CardNumber},
        {"puk_encrypted", F::Credential1},
        {"new_puk_encrypted", F::Credential2, true, "Paramters <new_puk_encrypted> is absent."},
        {"new_pin_encrypted", F::Credential3},
    };
    static const Command commands[] = {
        {Wire::COMMAND_CHANGE_PIN,
         "KOVIATaviro::ChangePin()",
         kChangePin,
         nullptr,
         {"ChangePin", RunOperation<ChangePin, RespondChangePin>, TwoAnswer<kChangePinTexts>}},
        {Wire::COMMAND_CHANGE_PUK,
         "KOVIATaviro::ChangePuk()",
         kChangePuk,
         nullptr,
         {"ChangePuk", RunOperation<ChangePuk, RespondChangePuk>, TwoAnswer<kChangePukTexts>},
         false},
        {Wire::COMMAND_RESET_PIN,
         "KOVIATaviro::ResetPin()",
         kResetPin,
         nullptr,
         {"ResetPin", RunOperation<ResetPin, RespondResetPin>, TwoAnswer<kResetPinTexts>}},
        {Wire::COMMAND_SET_PUK_PIN,
         "KOVIATaviro::SetPukPin()",
         kSetPukPin,
         nullptr,
         {"SetPukPin", RunOperation<SetPukPin, RespondSetPukPin>, SetPukPinAnswer}},
    };
    return commands;
}
