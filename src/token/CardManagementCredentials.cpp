#include "token/CardManagement.h"
#include "token/CredentialOperation.h"
#include "util/Logger.h"

// Changing a card's PIN and PUK. The PUK is the card's security officer PIN.

namespace CardManagement {

using namespace CardAccess;

namespace {

constexpr const char* kPinCounter = "PIN counter";
constexpr const char* kPukCounter = "PUK counter";
constexpr const char* kCounters = "PIN/PUK counters";

bool WrongOrLocked(CK_RV rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED;
}

bool BadLength(CK_RV rv)
{
    return rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

// The log texts of an operation with two credentials: what is too long (first, second, both) and
// the decryption failures (first, second, both).
struct TwoCredentialTexts {
    const char* firstTooLong;
    const char* secondTooLong;
    const char* bothTooLong;
    const char* firstDecrypt;
    const char* secondDecrypt;
    const char* bothDecrypt;
};

TokenResult PrepareTwo(CredentialOperation& operation, Credentials& credentials, const std::string& cardNumber,
                       const TwoCredentialTexts& texts)
{
    const char* inner = operation.inner;
    return operation.Prepare(
        cardNumber,
        [&](unsigned mask) {
            if (mask & 1u)
                Logger_Log("%s.[ERROR].%s - %d bytes.\n", inner, texts.firstTooLong, credentials[0].decodedLength);
            if (mask == 2u)
                Logger_Log("%s.[ERROR].%s - %d bytes.\n", inner, texts.secondTooLong, credentials[1].decodedLength);
            if (mask == 3u)
                Logger_Log("%s.[ERROR]. %s - %d bytes and %d bytes .\n", inner, texts.bothTooLong,
                           credentials[0].decodedLength, credentials[1].decodedLength);
        },
        [&](size_t index, unsigned earlier) {
            if (index == 0)
                Logger_Log("%s.[ERROR]. %s\n", inner, texts.firstDecrypt);
            else
                Logger_Log("%s.[ERROR]. %s\n", inner, earlier == 0 ? texts.secondDecrypt : texts.bothDecrypt);
        });
}

// The security officer's login with the first credential. A refused login reports the tries left
// or, for a refused length, the first credential's and this second one's lengths.
CK_RV LoginAsSo(CredentialOperation& operation, size_t secondIndex)
{
    Logger_Log("%s. Log in as SO...\n", operation.inner);
    const CK_RV rv = operation.Login(CKU_SO, 0);
    if (rv == CKR_OK)
        return rv;
    Logger_Log("%s.[ERROR].C_Login( for SO ) failed ( %08X) for slot %d.\n", operation.inner, static_cast<unsigned>(rv),
               static_cast<int>(operation.card.slot));
    if (WrongOrLocked(rv))
        operation.ReadCounters(kPukCounter);
    if (BadLength(rv)) {
        operation.SetLengths(0);
        operation.SetLengths(secondIndex);
    }
    return rv;
}

// The too-long messages of set_puk_pin (mask bit i: credential i too long).
void LogSetPukPinTooLong(const char* inner, Credentials& credentials, unsigned mask)
{
    const int32_t a = credentials[0].decodedLength;
    const int32_t b = credentials[1].decodedLength;
    const int32_t c = credentials[2].decodedLength;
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

// The decryption messages of set_puk_pin, knowing the earlier failures.
void LogSetPukPinDecrypt(const char* inner, size_t index, unsigned earlier)
{
    if (index == 0) {
        Logger_Log("%s.[ERROR]. Current PUK code decryption error.\n", inner);
    } else if (index == 1) {
        Logger_Log(earlier == 0 ? "%s.[ERROR]. New PUK code decryption error.\n"
                                : "%s.[ERROR]. Current PUK code and new PUK code decryption error.\n",
                   inner);
    } else if (earlier == 0) {
        Logger_Log("%s.[ERROR]. New PIN code decryption error.\n", inner);
    } else if (earlier == 3u) {
        Logger_Log("%s.[ERROR]. All credentials ( current PUK, new PUK and PIN codes )  decryption error.\n", inner);
    } else {
        Logger_Log("%s.[ERROR]. Both credentials ( one of PUK codes and PIN codes )  decryption error.\n", inner);
    }
}

// The new PUK and PIN against the card's limits, checked before any login so a refused length
// costs no PUK try: success, or the outcome with both lengths reported.
TokenResult CheckNewLengths(CredentialOperation& operation, Credentials& credentials)
{
    const CK_ULONG minimum = operation.card.tokenInfo.ulMinPinLen;
    const CK_ULONG maximum = operation.card.tokenInfo.ulMaxPinLen;
    enum Fit { Fits, Short, Long };
    const auto fit = [&](size_t i) {
        return credentials[i].length < minimum ? Short : credentials[i].length > maximum ? Long : Fits;
    };
    const Fit pin = fit(2);
    const Fit newPukFit = fit(1);
    if (pin == Fits && newPukFit == Fits)
        return {};
    struct Outcome {
        Fit pin;
        Fit puk;
        TokenFailure code;
        const char* message;
    };
    static const Outcome outcomes[] = {
        {Short, Short, TokenFailure::BothBelowLimit, "New PIN code and new PUK code are too short."},
        {Long, Short, TokenFailure::BelowAndAboveLimit, "New PIN code is too long and new PUK code is too short."},
        {Long, Long, TokenFailure::BothAboveLimit, "New PIN code is too long and new PUK code is too long."},
        {Short, Long, TokenFailure::BelowAndAboveLimit, "New PIN code is too short and new PUK code is too long."},
        {Short, Fits, TokenFailure::OneBelowLimit, "New PIN code is too short."},
        {Fits, Short, TokenFailure::OneBelowLimit, "New PUK code is too short."},
        {Long, Fits, TokenFailure::OneAboveLimit, "New PIN code is too long."},
        {Fits, Long, TokenFailure::OneAboveLimit, "New PUK code is too long."},
    };
    for (const Outcome& outcome : outcomes) {
        if (outcome.pin == pin && outcome.puk == newPukFit) {
            Logger_Log("%s.[ERROR]. %s\n", operation.inner, outcome.message);
            operation.out.lengths[1].bytes = credentials.Bytes(1);
            operation.out.lengths[2].bytes = credentials.Bytes(2);
            return outcome.code;
        }
    }
    return {};
}

// The PUK (SO PIN) change refused: logged, with both credentials' lengths reported.
TokenResult FailedSetSo(CredentialOperation& operation, CK_RV rv)
{
    Logger_Log("%s.[ERROR].C_SetPin( for SO ) failed ( %08X) for slot %d.\n", operation.inner,
               static_cast<unsigned>(rv), static_cast<int>(operation.card.slot));
    operation.SetLengths(0);
    operation.SetLengths(1);
    return operation.Failed(rv, "C_SetPIN");
}

// The PUK changed from the first credential to the second: the security officer logs in with the
// first, then C_SetPIN, which with the security officer logged in changes the SO PIN.
TokenResult ChangeSoPin(CredentialOperation& operation)
{
    CK_RV rv = LoginAsSo(operation, 1);
    if (rv != CKR_OK)
        return operation.Failed(rv, "C_Login");
    rv = operation.SetPin(0, 1);
    if (rv != CKR_OK)
        return FailedSetSo(operation, rv);
    Logger_Log("%s. PUK code changed succesfully.\n", operation.inner);
    operation.ReadCounters(kPukCounter);
    return {};
}

// C_InitPIN with the new PIN refused: logged, and for a refused length the PUK's and the new
// PIN's lengths reported.
void LogFailedInitPin(CredentialOperation& operation, CK_RV rv, size_t pinIndex)
{
    Logger_Log("%s.[ERROR].C_InitPin() failed ( %08X) for slot %d.\n", operation.inner, static_cast<unsigned>(rv),
               static_cast<int>(operation.card.slot));
    if (BadLength(rv)) {
        operation.SetLengths(0);
        operation.SetLengths(pinIndex);
    }
}

// Names and log texts of an operation with two credentials.
struct TwoCredentialOperation {
    const char* outer;
    const char* inner;
    TwoCredentialTexts texts;
};

// The course of change_pin, change_puk and reset_pin up to a card with both credentials
// decrypted; then body.
TokenResult RunTwo(const TwoCredentialOperation& names, const std::string& cardNumber, Credentials& credentials,
                   CredentialOutcome& out, const std::function<TokenResult(CredentialOperation&)>& body)
{
    CredentialOperation operation(names.outer, names.inner, credentials, out);
    const TokenResult prepared = PrepareTwo(operation, credentials, cardNumber, names.texts);
    if (!prepared.ok())
        return prepared;
    return body(operation);
}

} // namespace

TokenResult ChangePin(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out)
{
    static const TwoCredentialOperation names {"TokenToolsPKCS11Taviro::ChangePin()",
                                               "TokensToolsPKCS11Taviro::_ChangePin()",
                                               {"Current encrypted PIN code is too long",
                                                "New encrypted PIN code is too long",
                                                "Both encrypted PIN codes are too long",
                                                "Current PIN code decryption error.", "New PIN code decryption error.",
                                                "Both PIN codes decryption error."}};
    return RunTwo(names, cardNumber, credentials, out, [](CredentialOperation& operation) {
        // Without a login, C_SetPIN changes the user's PIN.
        const CK_RV rv = operation.SetPin(0, 1);
        if (rv == CKR_OK) {
            Logger_Log("%s. PIN code changed succesfully.\n", operation.inner);
            operation.ReadCounters(kPinCounter);
            return TokenResult {};
        }
        Logger_Log("%s.[ERROR].C_SetPin() failed ( %08X) for slot %d.\n", operation.inner, static_cast<unsigned>(rv),
                   static_cast<int>(operation.card.slot));
        operation.SetLengths(0);
        operation.SetLengths(1);
        if (WrongOrLocked(rv))
            operation.ReadCounters(kPinCounter);
        return operation.Failed(rv, "C_SetPIN");
    });
}

TokenResult ChangePuk(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out)
{
    static const TwoCredentialOperation names {
        "TokenToolsPKCS11Taviro::ChangePuk()",
        "TokensToolsPKCS11Taviro::_ChangePuk()",
        {"Current encrypted PUK code is too long", "New encrypted PUK code is too long",
         "Both encrypted ( if applicable for current PUK ) PUK codes are too long",
         "Current PUK code decryption error.", "New PUK code decryption error.", "Both PUK codes decryption error."}};
    return RunTwo(names, cardNumber, credentials, out,
                  [](CredentialOperation& operation) { return ChangeSoPin(operation); });
}

TokenResult ResetPin(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out)
{
    static const TwoCredentialOperation names {
        "TokenToolsPKCS11Taviro::ResetPin()",
        "TokensToolsPKCS11Taviro::_ResetPin()",
        {"Current encrypted PUK code is too long", "New encrypted PIN code is too long",
         "Both encrypted credentials ( if applicable for current PUK ) - PIN and PUK codes - are too long",
         "Current PUK code decryption error.", "New PIN code decryption error.",
         "Both credentials ( PUK and PIN codes )  decryption error."}};
    return RunTwo(names, cardNumber, credentials, out, [](CredentialOperation& operation) {
        CK_RV rv = LoginAsSo(operation, 1);
        if (rv != CKR_OK)
            return operation.Failed(rv, "C_Login");
        rv = operation.InitPin(1);
        if (rv != CKR_OK) {
            LogFailedInitPin(operation, rv, 1);
            return operation.Failed(rv, "C_InitPIN");
        }
        Logger_Log("%s. PIN code reset succesfully.\n", operation.inner);
        operation.ReadCounters(kCounters);
        return TokenResult {};
    });
}

TokenResult SetPukPin(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out)
{
    CredentialOperation operation("TokenToolsPKCS11Taviro::SetPukPin()", "TokensToolsPKCS11Taviro::_SetPukPin()",
                                  credentials, out);
    const char* inner = operation.inner;
    const TokenResult prepared = operation.Prepare(
        cardNumber, [&](unsigned mask) { LogSetPukPinTooLong(inner, credentials, mask); },
        [&](size_t index, unsigned earlier) { LogSetPukPinDecrypt(inner, index, earlier); });
    if (!prepared.ok())
        return prepared;

    if (const TokenResult refused = CheckNewLengths(operation, credentials); !refused.ok())
        return refused;

    if (const TokenResult changed = ChangeSoPin(operation); !changed.ok())
        return changed;
    const CK_RV rv = operation.InitPin(2);
    if (rv == CKR_OK) {
        Logger_Log("%s. PIN code set succesfully.\n", inner);
        operation.ReadCounters(kCounters);
        return {};
    }
    LogFailedInitPin(operation, rv, 2);
    // Without a PIN the new PUK would leave the card half changed: put the old PUK back.
    Logger_Log("%s. Restoring PUK code because PIN code initialization failed...\n", inner);
    const CK_RV restored = operation.SetPin(1, 0);
    if (restored != CKR_OK)
        return FailedSetSo(operation, restored);
    Logger_Log("%s. PUK code restored succesfully.\n", inner);
    operation.ReadCounters(kPukCounter);
    return operation.Failed(rv, "C_InitPIN");
}

} // namespace CardManagement
