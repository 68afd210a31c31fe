/*
 * Defines the four credential commands (change_pin, change_puk, reset_pin and set_puk_pin) as rows
 * of members and card-command parts, together with the functions those rows point to. Each row
 * names the request members that fill Credential1 to Credential3. It also gives the operation run
 * on the found card, the success response built from the counters the operation reports, and the
 * answer built from a failed result. Faults found in the credentials before the operation runs
 * (too long, or not decryptable) go through a CredentialTexts of three slots: a too-long logger, a
 * decryption log text chooser and a fault answer. The three two-credential commands share one set
 * of functions, each bound to that command's TwoCredentialTexts table by a template argument;
 * set_puk_pin, with three credentials, has its own.
 */
#include "protocol/TaviroHandler.h"

#include "protocol/JSONParserTaviro.h"
#include "protocol/TaviroCommand.h"
#include "protocol/TaviroComment.h"
#include "protocol/WireNames.h"
#include "token/CardManagement.h"
#include "util/Logger.h"

#include <bit>

// The credential commands. The handlers hand the token operations the clear PIN and PUK, and
// answer from the lengths and counters they report back.

using namespace CardManagement;
using Answer = TaviroHandler::Answer;

namespace {

// The log texts and answers of change_pin, change_puk and reset_pin beyond those every command
// shares: which status a wrong or locked credential gets, the texts of each failure.
struct TwoCredentialTexts {
    // Status of a CKR_PIN_INCORRECT answer; counterName and counter give the one counter member
    // that answer carries.
    const char* wrongStatus;
    const char* counterName;
    // Selects which counter of the outcome goes into the wrong-credential answer: pinCounter for
    // change_pin, pukCounter for change_puk and reset_pin.
    int32_t CredentialOutcome::*counter;
    // Status of a CKR_PIN_LOCKED answer.
    const char* lockedStatus;
    // Status shared by CKR_PIN_INVALID and CKR_PIN_LEN_RANGE.
    const char* lengthStatus;
    // Formatted with four numbers in this order: first bytes, first chars, second bytes, second
    // chars.
    const char* lengthComment; // both credentials' bytes and chars
    // decryptFirst, decryptSecond and decryptBoth are the answer comments for fault masks 1, 2 and
    // 3, indexed by mask minus one.
    const char* decryptFirst;  // answered and logged
    const char* decryptSecond; // answered and logged
    const char* decryptBoth;
    // Log text for the second credential when the first one has already failed to decrypt.
    const char* decryptBothLog;
    // The three answer texts each take as many numbers as they name, passed through
    // TaviroCommentWithNumbers.
    const char* tooLongFirst;  // the first's bytes
    const char* tooLongSecond; // the second's bytes
    const char* tooLongBoth;   // both byte counts
    // The three log texts are inserted into a line that appends the byte counts itself, so they
    // end without a period.
    const char* tooLongFirstLog;
    const char* tooLongSecondLog;
    const char* tooLongBothLog;
};

// Checks in order: a wrong credential (empty comment plus the counter), then a bad length, then
// locked. Any other result falls to the answer every card command shares.
Answer TwoCredentialAnswer(const TokenResult& result, const TwoCredentialTexts& texts, const CredentialOutcome& outcome)
{
    // lengths[0] and lengths[1] follow the member order Credential1 and Credential2.
    const auto& first = outcome.lengths[0];
    const auto& second = outcome.lengths[1];
    if (result == CKR_PIN_INCORRECT)
        return {texts.wrongStatus, "", texts.counterName, outcome.*texts.counter};
    // Both results get the same length answer, whose comment reports both credentials' bytes and
    // chars.
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {texts.lengthStatus,
                TaviroCommentWithNumbers(texts.lengthComment, {first.bytes, first.chars, second.bytes, second.chars})};
    if (result == CKR_PIN_LOCKED)
        return {texts.lockedStatus, ""};
    return TaviroHandler::CommonAnswer(result);
}

// Mask bit i: credential i; for two credentials the mask is 1, 2 or 3.
Answer TwoCredentialFaultAnswer(const CredentialFault& fault, const TwoCredentialTexts& texts)
{
    // Byte counts of the two credentials, used only by the too-long answers.
    const int32_t first = fault.lengths[0];
    const int32_t second = fault.lengths[1];
    if (fault.kind == CredentialFault::Decrypt) {
        // Relies on the mask being 1, 2 or 3. For example, mask 2 picks comments[1], which is
        // decryptSecond.
        const char* const comments[] = {texts.decryptFirst, texts.decryptSecond, texts.decryptBoth};
        return {Wire::ERROR_DECRYPT_ERROR, comments[fault.mask - 1]};
    }
    // Mask 3, and any value other than 1 or 2, falls to default and reports both byte counts.
    switch (fault.mask) {
    case 1u:
        return {Wire::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongFirst, {first})};
    case 2u:
        return {Wire::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongSecond, {second})};
    default:
        return {Wire::ERROR_INVALID_PARAMETER, TaviroCommentWithNumbers(texts.tooLongBoth, {first, second})};
    }
}

// The checks do not exclude each other. Mask 1 writes the first line, mask 2 the second, and mask
// 3 writes both the first line (bit 0 is set) and the combined line.
void LogTwoTooLong(const char* inner, const CredentialFault& fault, const TwoCredentialTexts& texts)
{
    const unsigned mask = fault.mask;
    if (mask & 1u)
        Logger_Log("%s.[ERROR].%s - %d bytes.\n", inner, texts.tooLongFirstLog, fault.lengths[0]);
    if (mask == 2u)
        Logger_Log("%s.[ERROR].%s - %d bytes.\n", inner, texts.tooLongSecondLog, fault.lengths[1]);
    if (mask == 3u)
        Logger_Log("%s.[ERROR]. %s - %d bytes and %d bytes .\n", inner, texts.tooLongBothLog, fault.lengths[0],
                   fault.lengths[1]);
}

// A variable template with one instance per texts table. Because texts is a template argument, the
// lambdas capture nothing and can fill the slots of the CredentialTexts aggregate (logger,
// decryption log text, fault answer).
template <const TwoCredentialTexts& texts>
const TaviroHandler::CredentialTexts kTwoCredentialFaults {
    [](const char* inner, const CredentialFault& fault) { LogTwoTooLong(inner, fault, texts); },
    [](size_t index, unsigned earlier) {
        // earlier holds the bits of the credentials that already failed. If both fail, index 0
        // logs decryptFirst, and index 1 with earlier set logs decryptBothLog instead of
        // decryptSecond.
        return index == 0 ? texts.decryptFirst : earlier == 0 ? texts.decryptSecond : texts.decryptBothLog;
    },
    [](const CredentialFault& fault) { return TwoCredentialFaultAnswer(fault, texts); }};

// Adapts TwoCredentialAnswer to the row's answer slot, with the texts fixed at compile time; the
// outcome is passed on as the CredentialOutcome.
template <const TwoCredentialTexts& texts>
Answer TwoAnswer(const TokenResult& result, const TaviroHandler::CardCommand::Outcome& out)
{
    return TwoCredentialAnswer(result, texts, out);
}

// The answers of set_puk_pin beyond those every command shares.
Answer SetPukPinAnswer(const TokenResult& result, const TaviroHandler::CardCommand::Outcome& outcome)
{
    // Lengths follow the member order: current PUK, new PUK, new PIN.
    const auto& puk = outcome.lengths[0];
    const auto& newPuk = outcome.lengths[1];
    const auto& newPin = outcome.lengths[2];
    // A wrong PUK reports the PUK counter under "puk_counter".
    if (result == CKR_PIN_INCORRECT)
        return {Wire::ERROR_PUK_INCORRECT, "", "puk_counter", outcome.pukCounter};
    // The comment carries the current PUK's and the new PIN's bytes and chars.
    if (result == CKR_PIN_INVALID || result == CKR_PIN_LEN_RANGE)
        return {Wire::ERROR_PIN_LENGTH_INVALID,
                TaviroComment("Passed PUK or PIN codes have incorrect length (%d bytes-%d chars, %d bytes-%d "
                              "chars).",
                              puk.bytes, puk.chars, newPin.bytes, newPin.chars)};
    if (result == CKR_PIN_LOCKED)
        return {Wire::ERROR_PUK_LOCKED, ""};
    // Results that pass the checks above are classified by failure(). The four limit failures (one
    // below, both below, both above, one below and one above) share one length answer with the new
    // PUK's and new PIN's byte counts.
    switch (result.failure()) {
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

// set_puk_pin's credential faults; mask bit 0: the PUK, 1: the new PUK, 2: the new PIN.
Answer SetPukPinFaultAnswer(const CredentialFault& fault)
{
    const int32_t a = fault.lengths[0];
    const int32_t b = fault.lengths[1];
    const int32_t c = fault.lengths[2];
    if (fault.kind == CredentialFault::Decrypt) {
        // Decryption faults are told apart by how many bits are set. A single bit is the current
        // PUK only for mask 1, so masks 2 and 4 share the new PIN or new PUK text. Any two bits
        // share one text, and the default covers all three.
        switch (std::popcount(fault.mask)) {
        case 1:
            return {Wire::ERROR_DECRYPT_ERROR, fault.mask == 1u ? "Current PUK code decryption error."
                                                                : "New PIN or new PUK code decryption error."};
        case 2:
            return {Wire::ERROR_DECRYPT_ERROR, "Two of three passed credentials codes decryption error."};
        default:
            return {Wire::ERROR_DECRYPT_ERROR, "Current PUK and new PUK and new PIN codes decryption error."};
        }
    }
    // Too-long faults get one text per mask. For example, mask 5 (bits 0 and 2) reports the
    // current PUK's and new PIN's counts a and c; mask 7 falls to default with all three.
    switch (fault.mask) {
    case 1u:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK code is too long (%d bytes).", a)};
    case 2u:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted new PUK code is too long (%d bytes).", b)};
    case 4u:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted new PIN code is too long (%d bytes).", c)};
    case 3u:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK and new PUK codes are too long (%d bytes, %d bytes).", a,
                              b)};
    case 5u:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK and new PIN codes are too long (%d bytes, %d bytes ).", a,
                              c)};
    case 6u:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted new PUK and new PIN codes are too long (%d bytes, %d bytes ).", b, c)};
    default:
        return {Wire::ERROR_INVALID_PARAMETER,
                TaviroComment("Passed encrypted current PUK , new PUK and new PIN codes are too long (%d bytes, %d "
                              "bytes, %d bytes).",
                              a, b, c)};
    }
}

// The first three checks look only at bits 0 and 1, and the switch then looks at the whole mask,
// so one fault can write more than one line. Mask 6 writes the new PUK line ((6 & 3) == 2) and
// then the new PUK and new PIN line. Mask 7 writes the PUK line, the both-PUK line and the all
// line.
void LogSetPukPinTooLong(const char* inner, const CredentialFault& fault)
{
    const unsigned mask = fault.mask;
    const int32_t a = fault.lengths[0];
    const int32_t b = fault.lengths[1];
    const int32_t c = fault.lengths[2];
    if (mask & 1u)
        Logger_Log("%s.[ERROR].Current encrypted PUK code is too long - %d bytes.\n", inner, a);
    if ((mask & 3u) == 2u)
        Logger_Log("%s.[ERROR].New encrypted PUK code is too long - %d bytes.\n", inner, b);
    if ((mask & 3u) == 3u)
        Logger_Log("%s.[ERROR]. Both encrypted credentials - PUK and new PUK codes - are too long - %d bytes and "
                   "%d bytes .\n",
                   inner, a, b);
    switch (mask) {
    case 4u:
        Logger_Log("%s.[ERROR].New encrypted PIN code is too long - %d bytes.\n", inner, c);
        break;
    case 5u:
        Logger_Log("%s.[ERROR]. Both encrypted credentials - current PUK and new PIN codes - are too long - %d "
                   "bytes and %d bytes .\n",
                   inner, a, c);
        break;
    case 6u:
        Logger_Log("%s.[ERROR]. Both encrypted credentials - new PUK and new PIN codes - are too long - %d bytes "
                   "and %d bytes .\n",
                   inner, b, c);
        break;
    case 7u:
        Logger_Log("%s.[ERROR]. All encrypted credentials - current PUK , new PUK and new PIN codes - are too "
                   "long - %d bytes and %d bytes and %d bytes.\n",
                   inner, a, b, c);
        break;
    default:
        break;
    }
}

// The decryption log text of set_puk_pin's credential index, knowing the earlier failures.
const char* SetPukPinDecryptLog(size_t index, unsigned earlier)
{
    if (index == 0)
        return "Current PUK code decryption error.";
    // Index 1 names both PUK codes when the current PUK already failed.
    if (index == 1)
        return earlier == 0 ? "New PUK code decryption error." : "Current PUK code and new PUK code decryption error.";
    // Index 2 (the new PIN): with no earlier failure it names only the PIN, with both PUKs failed
    // (3) it names all three, and with one of them failed (1 or 2) it uses the combined line.
    if (earlier == 0)
        return "New PIN code decryption error.";
    if (earlier == 3u)
        return "All credentials ( current PUK, new PUK and PIN codes )  decryption error.";
    return "Both credentials ( one of PUK codes and PIN codes )  decryption error.";
}

// The same three slots as kTwoCredentialFaults, filled with set_puk_pin's own functions.
const TaviroHandler::CredentialTexts kSetPukPinFaults {LogSetPukPinTooLong, SetPukPinDecryptLog, SetPukPinFaultAnswer};

// change_pin: both credentials are PINs, and the wrong-PIN answer carries pinCounter. The
// decryption answer for both and its log text are the same.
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
    "Both PIN codes decryption error.",
    "Passed encrypted current PIN code is too long ( %d bytes).",
    "Passed encrypted new PIN code is too long (%d bytes).",
    "Both passed encrypted PIN codes are too long (%d bytes, %d bytes).",
    "Current encrypted PIN code is too long",
    "New encrypted PIN code is too long",
    "Both encrypted PIN codes are too long",
};

// change_puk: both credentials are PUKs, so the wrong, locked and length statuses are the PUK
// ones, and the counter is pukCounter.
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
    "Both PUK codes decryption error.",
    "Passed encrypted current PUK code is too long (%d bytes).",
    "Passed encrypted new PUK code is too long (%d bytes).",
    "Both passed encrypted PUK codes are too long (%d bytes, %d bytes).",
    "Current encrypted PUK code is too long",
    "New encrypted PUK code is too long",
    "Both encrypted ( if applicable for current PUK ) PUK codes are too long",
};

// reset_pin checks a PUK and sets a PIN. Wrong and locked answers are the PUK ones with
// pukCounter, while a bad length gets the PIN-length status.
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
    "Both credentials ( PUK and PIN codes )  decryption error.",
    "Passed encrypted current PUK code is too long (%d bytes).",
    "Passed encrypted new PIN code is too long (%d bytes).",
    "Both passed encrypted PUK and PIN codes are too long.",
    "Current encrypted PUK code is too long",
    "New encrypted PIN code is too long",
    "Both encrypted credentials ( if applicable for current PUK ) - PIN and PUK codes - are too long",
};

// Each success response carries the counters its command reports: change_pin only pinCounter,
// change_puk only pukCounter, and reset_pin and set_puk_pin both. The request is not read.
void RespondChangePin(const TaviroRequest&, const TaviroHandler::CardCommand::Outcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseChangePin(out.pinCounter, response);
}

void RespondChangePuk(const TaviroRequest&, const TaviroHandler::CardCommand::Outcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseChangePuk(out.pukCounter, response);
}

void RespondResetPin(const TaviroRequest&, const TaviroHandler::CardCommand::Outcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseResetPin(out.pinCounter, out.pukCounter, response);
}

void RespondSetPukPin(const TaviroRequest&, const TaviroHandler::CardCommand::Outcome& out, std::string& response)
{
    JSONParserTaviro::CommandResponseSetPukPin(out.pinCounter, out.pukCounter, response);
}

// A credential operation run on the found card.
template <TokenResult (*Operation)(CardSession&)>
TokenResult RunOperation(const TaviroRequest&, CardSession& card, TaviroHandler::CardCommand::Outcome&)
{
    // The operation receives only the card session; the request and outcome parameters are there
    // to fit the row's slot.
    return Operation(card);
}

} // namespace

std::span<const TaviroHandler::Command> TaviroHandler::CredentialCommands()
{
    using F = TaviroField;
    // Credential1 and Credential2 become lengths[0] and lengths[1] and mask bits 0 and 1 of a
    // fault.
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
    // Like change_puk, the current PUK may come encrypted or in clear as "puk", and the encrypted
    // member's row carries the texts naming both alternatives.
    static constexpr TaviroMember kResetPin[] = {
        {"card_number", F::CardNumber},
        {"puk_encrypted", F::Credential1, true, "Paramters <puk_encrypted> or <puk> are absent.",
         "parameter <puk_encrypted> or <puk> are absent"},
        {"puk", F::ClearCredential1, false},
        {"new_pin_encrypted", F::Credential2},
    };
    // Three encrypted credentials fill Credential1 to Credential3, the order set_puk_pin's
    // functions expect for lengths and mask bits.
    static constexpr TaviroMember kSetPukPin[] = {
        {"card_number", F::CardNumber},
        {"puk_encrypted", F::Credential1},
        {"new_puk_encrypted", F::Credential2, true, "Paramters <new_puk_encrypted> is absent."},
        {"new_pin_encrypted", F::Credential3},
    };
    // Each row gives the wire name, log name and members, with a null handler, followed by its
    // card-command part. That part holds the operation's log name, the two names its failure lines
    // use, the fault texts, a null slot, the operation, the response writer and the answer.
    static const Command commands[] = {
        {Wire::COMMAND_CHANGE_PIN,
         "KOVIATaviro::ChangePin()",
         kChangePin,
         nullptr,
         {"ChangePin",
          {"TokenToolsPKCS11Taviro::ChangePin()", "TokensToolsPKCS11Taviro::_ChangePin()"},
          &kTwoCredentialFaults<kChangePinTexts>,
          nullptr,
          RunOperation<ChangePin>,
          RespondChangePin,
          TwoAnswer<kChangePinTexts>}},
        {Wire::COMMAND_CHANGE_PUK,
         "KOVIATaviro::ChangePuk()",
         kChangePuk,
         nullptr,
         {"ChangePuk",
          {"TokenToolsPKCS11Taviro::ChangePuk()", "TokensToolsPKCS11Taviro::_ChangePuk()"},
          &kTwoCredentialFaults<kChangePukTexts>,
          nullptr,
          RunOperation<ChangePuk>,
          RespondChangePuk,
          TwoAnswer<kChangePukTexts>},
         false},
        {Wire::COMMAND_RESET_PIN,
         "KOVIATaviro::ResetPin()",
         kResetPin,
         nullptr,
         {"ResetPin",
          {"TokenToolsPKCS11Taviro::ResetPin()", "TokensToolsPKCS11Taviro::_ResetPin()"},
          &kTwoCredentialFaults<kResetPinTexts>,
          nullptr,
          RunOperation<ResetPin>,
          RespondResetPin,
          TwoAnswer<kResetPinTexts>}},
        {Wire::COMMAND_SET_PUK_PIN,
         "KOVIATaviro::SetPukPin()",
         kSetPukPin,
         nullptr,
         {"SetPukPin",
          {"TokenToolsPKCS11Taviro::SetPukPin()", "TokensToolsPKCS11Taviro::_SetPukPin()"},
          &kSetPukPinFaults,
          nullptr,
          RunOperation<SetPukPin>,
          RespondSetPukPin,
          SetPukPinAnswer}},
    };
    // The array is a function-local static, so the span stays valid after the return and the rows
    // are built only once.
    return commands;
}
