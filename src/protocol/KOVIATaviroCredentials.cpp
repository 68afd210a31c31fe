/*
 * Maps the outcomes of the four credential operations (change PIN, change PUK, reset PIN, and set
 * PUK and PIN) to protocol answers, and binds each operation into a card command. A command runs
 * its token operation through RunOperation, which writes the success response from the counters in
 * CredentialOutcome. On failure, the command's answer function turns the result and the outcome's
 * reported lengths into a status, a comment and an optional counter. change_pin, change_puk and
 * reset_pin share one answer routine driven by a table of texts, while set_puk_pin, with three
 * credentials, has its own. Results not specific to credentials fall through to
 * KOVIATaviro::CommonAnswer.
 */
#include "protocol/KOVIATaviro.h"

#include "protocol/JSONParserTaviro.h"
#include "protocol/KOVIA.h"
#include "protocol/TaviroCardCommand.h"
#include "protocol/TaviroComment.h"
#include "token/TokenToolsPKCS11Taviro.h"

// The credential commands. The handlers never see a clear PIN or PUK: the token operations
// decrypt them and report lengths and counters back.

using namespace TokenToolsPKCS11Taviro;

namespace {

// The answers of change_pin, change_puk and reset_pin beyond those every command shares: which
// status a wrong or locked credential gets and the texts of each failure.
struct TwoCredentialTexts {
    // Status for CKR_PIN_INCORRECT, sent together with the counter member named by counterName.
    const char* wrongStatus;
    const char* counterName;
    // Points at the CredentialOutcome member holding the checked credential's counter, so one
    // routine can report either pinCounter or pukCounter.
    int32_t CredentialOutcome::*counter;
    const char* lockedStatus;
    // Status for CKR_PIN_LOCKED; lengthStatus and lengthComment answer CKR_PIN_INVALID and
    // CKR_PIN_LEN_RANGE.
    const char* lengthStatus;
    const char* lengthComment; // both credentials' bytes and chars
    // Comments for DecryptFirst, DecryptOther and DecryptTwo, naming which encrypted value could
    // not be decrypted.
    const char* decryptFirst;
    const char* decryptSecond;
    const char* decryptBoth;
    const char* tooLongFirst;  // the first's bytes
    const char* tooLongSecond; // the second's bytes
    const char* tooLongBoth;   // both byte counts
};

// Tests the token's return codes before its own failure kinds, so a wrong, badly sized or locked
// credential gets its own status ahead of anything else. lengths[0] is the current credential and
// lengths[1] the new one.
KOVIATaviro::Answer TwoCredentialAnswer(const TokenResult& result, const TwoCredentialTexts& texts,
                                        const CredentialOutcome& outcome)
{
    const auto& first = outcome.lengths[0];
    const auto& second = outcome.lengths[1];
    // The counter is read through the table's member pointer; for reset_pin that is pukCounter,
    // since the credential checked there is the PUK.
    if (result == CKR_PIN_INCORRECT)
        return {texts.wrongStatus, "", texts.counterName, outcome.*texts.counter};
    // Example: change_pin with lengths {10 bytes, 4 chars} and {10 bytes, 3 chars} and
    // CKR_PIN_LEN_RANGE gives pin_length_invalid, with 10, 4, 10, 3 placed into lengthComment in
    // that order.
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {texts.lengthStatus,
                TaviroCommentWithNumbers(texts.lengthComment, {first.bytes, first.chars, second.bytes, second.chars})};
    if (result == CKR_PIN_LOCKED)
        return {texts.lockedStatus, ""};
    // The token's failure kinds tell which of the two encrypted values failed to decrypt or was
    // too long; the too-long texts carry byte counts only, never chars.
    switch (result.failure()) {
    case TokenFailure::DecryptFirst:
        return {KOVIA::ERROR_DECRYPT_ERROR, texts.decryptFirst};
    case TokenFailure::DecryptOther:
        return {KOVIA::ERROR_DECRYPT_ERROR, texts.decryptSecond};
    case TokenFailure::DecryptTwo:
        return {KOVIA::ERROR_DECRYPT_ERROR, texts.decryptBoth};
    case TokenFailure::TooLongFirst:
        return {KOVIA::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongFirst, {first.bytes})};
    case TokenFailure::TooLongOther:
        return {KOVIA::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongSecond, {second.bytes})};
    case TokenFailure::TooLongTwo:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                TaviroCommentWithNumbers(texts.tooLongBoth, {first.bytes, second.bytes})};
    // Any other result, including the three-credential and limit kinds that only SetPukPinAnswer
    // names, gets the answer every command shares.
    default:
        return KOVIATaviro::CommonAnswer(result);
    }
}

// The answers of set_puk_pin beyond those every command shares.
KOVIATaviro::Answer SetPukPinAnswer(const TokenResult& result, const CredentialOutcome& outcome)
{
    // lengths holds the current PUK, the new PUK and the new PIN, in that order; the too-long
    // cases below treat a byte count of -1 as a value the operation did not report.
    const auto& puk = outcome.lengths[0];
    const auto& newPuk = outcome.lengths[1];
    const auto& newPin = outcome.lengths[2];
    // A wrong current PUK answers puk_incorrect with puk_counter, whatever the new values were.
    if (result == CKR_PIN_INCORRECT)
        return {KOVIA::ERROR_PUK_INCORRECT, "", "puk_counter", outcome.pukCounter};
    // The comment is filled with the current PUK's and the new PIN's bytes and chars.
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {KOVIA::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed PUK or PIN codes have incorrect length (%d bytes-%d chars, %d bytes-%d "
                              "chars).",
                              puk.bytes, puk.chars, newPin.bytes, newPin.chars)};
    if (result == CKR_PIN_LOCKED)
        return {KOVIA::ERROR_PUK_LOCKED, ""};
    switch (result.failure()) {
    case TokenFailure::DecryptFirst:
        return {KOVIA::ERROR_DECRYPT_ERROR, "Current PUK code decryption error."};
    case TokenFailure::DecryptOther:
        return {KOVIA::ERROR_DECRYPT_ERROR, "New PIN or new PUK code decryption error."};
    case TokenFailure::DecryptTwo:
        return {KOVIA::ERROR_DECRYPT_ERROR, "Two of three passed credentials codes decryption error."};
    case TokenFailure::DecryptThree:
        return {KOVIA::ERROR_DECRYPT_ERROR, "Current PUK and new PUK and new PIN codes decryption error."};
    case TokenFailure::TooLongFirst:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK code is too long (%d bytes).", puk.bytes)};
    // One of the two new values was too long; a new PUK count of -1 selects the new PIN text. For
    // example, newPuk.bytes -1 and newPin.bytes 300 report the new PIN with 300 bytes.
    case TokenFailure::TooLongOther:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                newPuk.bytes == -1
                    ? TaviroComment("Passed encrypted new PIN code is too long (%d bytes).", newPin.bytes)
                    : TaviroComment("Passed encrypted new PUK code is too long (%d bytes).", newPuk.bytes)};
    // The pairs are tried in order: current and new PUK, then current PUK and new PIN; in every
    // other case the new PUK and new PIN are reported.
    case TokenFailure::TooLongTwo:
        if (puk.bytes != -1 && newPuk.bytes != -1)
            return {KOVIA::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted current PUK and new PUK codes are too long (%d bytes, %d "
                                  "bytes).",
                                  puk.bytes, newPuk.bytes)};
        else if (puk.bytes != -1 && newPin.bytes != -1)
            return {KOVIA::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted current PUK and new PIN codes are too long (%d bytes, %d "
                                  "bytes ).",
                                  puk.bytes, newPin.bytes)};
        else
            return {KOVIA::ERROR_INVALID_PARAMETER,
                    TaviroComment("Passed encrypted new PUK and new PIN codes are too long (%d bytes, %d "
                                  "bytes ).",
                                  newPuk.bytes, newPin.bytes)};
    case TokenFailure::TooLongThree:
        return {KOVIA::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK , new PUK and new PIN codes are too long (%d "
                              "bytes, %d bytes, %d bytes).",
                              puk.bytes, newPuk.bytes, newPin.bytes)};
    // The four limit kinds share one answer carrying the new PUK's and new PIN's byte counts.
    case TokenFailure::OneBelowLimit:
    case TokenFailure::BothBelowLimit:
    case TokenFailure::BothAboveLimit:
    case TokenFailure::BelowAndAboveLimit:
        return {KOVIA::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed new PUK(PIN) codes have incorrect length (%d bytes-%d bytes).", newPuk.bytes,
                              newPin.bytes)};
    default:
        return KOVIATaviro::CommonAnswer(result);
    }
}

// For change_pin, a wrong or locked current PIN gets the PIN statuses and pin_counter.
const TwoCredentialTexts kChangePinTexts {
    KOVIA::ERROR_PIN_INCORRECT,
    "pin_counter",
    &CredentialOutcome::pinCounter,
    KOVIA::ERROR_PIN_LOCKED,
    KOVIA::ERROR_PIN_LENGTH_INVALID,
    "At least one of passed PIN codes has incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
    "Current PIN code decryption error.",
    "New PIN code decryption error.",
    "Both PIN codes decryption error.",
    "Passed encrypted current PIN code is too long ( %d bytes).",
    "Passed encrypted new PIN code is too long (%d bytes).",
    "Both passed encrypted PIN codes are too long (%d bytes, %d bytes).",
};

// change_puk has the same shape with PUK statuses, puk_counter and puk_length_invalid.
const TwoCredentialTexts kChangePukTexts {
    KOVIA::ERROR_PUK_INCORRECT,
    "puk_counter",
    &CredentialOutcome::pukCounter,
    KOVIA::ERROR_PUK_LOCKED,
    KOVIA::ERROR_PUK_LENGTH_INVALID,
    "At least one of passed PUK codes has incorrect length (%d bytes-%d chars, %d bytes-%d chars).",
    "Current PUK code decryption error.",
    "New PUK code decryption error.",
    "Both PUK codes decryption error.",
    "Passed encrypted current PUK code is too long (%d bytes).",
    "Passed encrypted new PUK code is too long (%d bytes).",
    "Both passed encrypted PUK codes are too long (%d bytes, %d bytes).",
};

// reset_pin checks the current PUK, so its wrong and locked answers use PUK statuses and
// puk_counter, while a bad length is reported as pin_length_invalid.
const TwoCredentialTexts kResetPinTexts {
    KOVIA::ERROR_PUK_INCORRECT,
    "puk_counter",
    &CredentialOutcome::pukCounter,
    KOVIA::ERROR_PUK_LOCKED,
    KOVIA::ERROR_PIN_LENGTH_INVALID,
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
    // Only the card number is taken from the request; out is read by the answer function after a
    // failure too. On failure the response is left as it was.
    const TokenResult result = Operation(request.cardNumber, credentials, out);
    if (result.ok())
        Respond(out, response);
    return result;
}

// Turns a texts table into a plain function with the answer signature, so each card command holds
// TwoCredentialAnswer bound to its own table.
template <const TwoCredentialTexts& texts>
KOVIATaviro::Answer TwoAnswer(const TokenResult& result, const CredentialOutcome& out)
{
    return TwoCredentialAnswer(result, texts, out);
}

// The success responses carry counters only: change_pin sends the PIN counter and change_puk the
// PUK counter.
void RespondChangePin(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseChangePin(out.pinCounter, response);
}

void RespondChangePuk(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseChangePuk(out.pukCounter, response);
}

// reset_pin and set_puk_pin both send the PIN and the PUK counters.
void RespondResetPin(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseResetPin(out.pinCounter, out.pukCounter, response);
}

void RespondSetPukPin(const CredentialOutcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseSetPukPin(out.pinCounter, out.pukCounter, response);
}

} // namespace

// Each command pairs a log name and a count with its run and answer functions; the count is 2 here
// and 3 for set_puk_pin, matching how many lengths entries its answer reads.
const KOVIATaviro::CardCommand KOVIATaviro::CHANGE_PIN {"ChangePin", 2, RunOperation<ChangePin, RespondChangePin>,
                                                        TwoAnswer<kChangePinTexts>};
const KOVIATaviro::CardCommand KOVIATaviro::CHANGE_PUK {"ChangePuk", 2, RunOperation<ChangePuk, RespondChangePuk>,
                                                        TwoAnswer<kChangePukTexts>};
const KOVIATaviro::CardCommand KOVIATaviro::RESET_PIN {"ResetPin", 2, RunOperation<ResetPin, RespondResetPin>,
                                                       TwoAnswer<kResetPinTexts>};
const KOVIATaviro::CardCommand KOVIATaviro::SET_PUK_PIN {"SetPukPin", 3, RunOperation<SetPukPin, RespondSetPukPin>,
                                                         SetPukPinAnswer};
