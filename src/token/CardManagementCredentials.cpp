#include "token/CardManagement.h"
#include "token/CardSession.h"
#include "util/Logger.h"

// Changing a card's PIN and PUK. The PUK is the card's security officer PIN.

namespace CardManagement {

namespace {

constexpr const char* kPinCounter = "PIN counter";
constexpr const char* kPukCounter = "PUK counter";
constexpr const char* kCounters = "PIN/PUK counters";

bool WrongOrLocked(const TokenResult& rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED;
}

bool BadLength(const TokenResult& rv)
{
    return rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

// The security officer's login with the first credential. A refused login reports the tries left
// or, for a refused length, the first credential's and this second one's lengths.
TokenResult LoginAsSo(CardSession& operation, size_t secondIndex)
{
    Logger_Log("%s. Log in as SO...\n", operation.inner);
    const TokenResult rv = operation.Login(CKU_SO, 0);
    if (rv.ok())
        return rv;
    Logger_Log("%s.[ERROR].C_Login( for SO ) failed ( %08X) for slot %d.\n", operation.inner,
               static_cast<unsigned>(rv.rv()), static_cast<int>(operation.card.slot));
    if (WrongOrLocked(rv))
        operation.ReadCounters(kPukCounter);
    if (BadLength(rv)) {
        operation.SetLengths(0);
        operation.SetLengths(secondIndex);
    }
    return rv;
}

// The new PUK and PIN against the card's limits, checked before any login so a refused length
// costs no PUK try: success, or the outcome with both lengths reported.
TokenResult CheckNewLengths(CardSession& operation)
{
    const CK_ULONG minimum = operation.card.tokenInfo.ulMinPinLen;
    const CK_ULONG maximum = operation.card.tokenInfo.ulMaxPinLen;
    enum Fit { Fits, Short, Long };
    const auto fit = [&](size_t i) {
        return operation[i].length < minimum ? Short : operation[i].length > maximum ? Long : Fits;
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
            operation.out.lengths[1].bytes = operation[1].Bytes();
            operation.out.lengths[2].bytes = operation[2].Bytes();
            return outcome.code;
        }
    }
    return {};
}

// The PUK (SO PIN) change refused: logged, with both credentials' lengths reported.
TokenResult FailedSetSo(CardSession& operation, const TokenResult& rv)
{
    Logger_Log("%s.[ERROR].C_SetPin( for SO ) failed ( %08X) for slot %d.\n", operation.inner,
               static_cast<unsigned>(rv.rv()), static_cast<int>(operation.card.slot));
    operation.SetLengths(0);
    operation.SetLengths(1);
    return operation.Failed(rv);
}

// The PUK changed from the first credential to the second: the security officer logs in with the
// first, then C_SetPIN, which with the security officer logged in changes the SO PIN.
TokenResult ChangeSoPin(CardSession& operation)
{
    if (const TokenResult login = LoginAsSo(operation, 1); !login.ok())
        return operation.Failed(login);
    if (const TokenResult set = operation.SetPin(0, 1); !set.ok())
        return FailedSetSo(operation, set);
    Logger_Log("%s. PUK code changed succesfully.\n", operation.inner);
    operation.ReadCounters(kPukCounter);
    return {};
}

// C_InitPIN with the new PIN refused: logged, and for a refused length the PUK's and the new
// PIN's lengths reported.
void LogFailedInitPin(CardSession& operation, const TokenResult& rv, size_t pinIndex)
{
    Logger_Log("%s.[ERROR].C_InitPin() failed ( %08X) for slot %d.\n", operation.inner, static_cast<unsigned>(rv.rv()),
               static_cast<int>(operation.card.slot));
    if (BadLength(rv)) {
        operation.SetLengths(0);
        operation.SetLengths(pinIndex);
    }
}

} // namespace

TokenResult ChangePin(CardSession& operation)
{
    // Without a login, C_SetPIN changes the user's PIN.
    const TokenResult rv = operation.SetPin(0, 1);
    if (rv.ok()) {
        Logger_Log("%s. PIN code changed succesfully.\n", operation.inner);
        operation.ReadCounters(kPinCounter);
        return {};
    }
    Logger_Log("%s.[ERROR].C_SetPin() failed ( %08X) for slot %d.\n", operation.inner, static_cast<unsigned>(rv.rv()),
               static_cast<int>(operation.card.slot));
    operation.SetLengths(0);
    operation.SetLengths(1);
    if (WrongOrLocked(rv))
        operation.ReadCounters(kPinCounter);
    return operation.Failed(rv);
}

TokenResult ChangePuk(CardSession& operation)
{
    return ChangeSoPin(operation);
}

TokenResult ResetPin(CardSession& operation)
{
    if (const TokenResult login = LoginAsSo(operation, 1); !login.ok())
        return operation.Failed(login);
    if (const TokenResult init = operation.InitPin(1); !init.ok()) {
        LogFailedInitPin(operation, init, 1);
        return operation.Failed(init);
    }
    Logger_Log("%s. PIN code reset succesfully.\n", operation.inner);
    operation.ReadCounters(kCounters);
    return {};
}

TokenResult SetPukPin(CardSession& operation)
{
    const char* inner = operation.inner;
    if (const TokenResult refused = CheckNewLengths(operation); !refused.ok())
        return refused;

    if (const TokenResult changed = ChangeSoPin(operation); !changed.ok())
        return changed;
    const TokenResult rv = operation.InitPin(2);
    if (rv.ok()) {
        Logger_Log("%s. PIN code set succesfully.\n", inner);
        operation.ReadCounters(kCounters);
        return {};
    }
    LogFailedInitPin(operation, rv, 2);
    // Without a PIN the new PUK would leave the card half changed: put the old PUK back.
    Logger_Log("%s. Restoring PUK code because PIN code initialization failed...\n", inner);
    if (const TokenResult restored = operation.SetPin(1, 0); !restored.ok())
        return FailedSetSo(operation, restored);
    Logger_Log("%s. PUK code restored succesfully.\n", inner);
    operation.ReadCounters(kPukCounter);
    return operation.Failed(rv);
}

} // namespace CardManagement
