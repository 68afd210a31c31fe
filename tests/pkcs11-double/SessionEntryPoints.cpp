// Sessions, login and PIN management. Login state belongs to the token (this process is one
// application) and ends when its last session closes.

#include "DoubleState.h"

#include <string>

namespace pkcs11double {

namespace {

// Both bounds are inclusive and the same limits serve the user PIN and the SO PIN; with minPin 4
// and maxPin 8, lengths 4 to 8 pass and 3 or 9 do not.
bool LengthFits(const Token& token, CK_ULONG length)
{
    return length >= token.minPin && length <= token.maxPin;
}

// A PIN check as a card makes it: a locked PIN stays locked, a wrong one costs a try, a right
// one restores all tries.
CK_RV VerifyPin(const Token& token, Pin& pin, const CK_UTF8CHAR* given, CK_ULONG length)
{
    // The lock is checked before the length, so a locked, counted PIN answers CKR_PIN_LOCKED
    // whatever is typed; an uncounted PIN never gets here.
    if (pin.counted && pin.tries == 0)
        return CKR_PIN_LOCKED;
    // This returns before any try is taken, so a PIN of the wrong length costs nothing.
    if (!LengthFits(token, length))
        return CKR_PIN_LEN_RANGE;
    // The comparison uses the given length byte for byte, so embedded zero bytes count and no
    // terminator is needed.
    if (std::string(reinterpret_cast<const char*>(given), length) != pin.pin) {
        // With tries 3, three wrong PINs bring tries to 0, and the fourth attempt stops at the
        // lock check above.
        if (pin.counted)
            --pin.tries;
        return CKR_PIN_INCORRECT;
    }
    // A right PIN resets tries to maxTries, e.g. 1 back to 3, only when counting is on.
    if (pin.counted)
        pin.tries = pin.maxTries;
    return CKR_OK;
}

} // namespace

CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (const CK_RV rv = EnterLocked(state, Fn::OpenSession); rv != CKR_OK)
        return rv;
    // The call's arguments are recorded before the injected failure and the argument checks, so
    // tests can read them even when the call then fails.
    state.values.lastOpenFlags = static_cast<long>(flags);
    // Only the first byte behind the application pointer is read; a null pointer is recorded as
    // -1.
    state.values.lastOpenApplication = application == nullptr ? -1 : *static_cast<const unsigned char*>(application);
    state.values.lastOpenNotify = notify == nullptr ? 0 : 1;
    // The rule is checked with the raw slot id before the slot is looked up, so an injected value
    // wins over CKR_SLOT_ID_INVALID.
    if (const CK_RV injected = InjectedLocked(state, Fn::OpenSession, slotId); injected != CKR_OK)
        return injected;
    const Slot* slot = FindSlotLocked(state, slotId);
    if (slot == nullptr)
        return CKR_SLOT_ID_INVALID;
    if (!slot->token)
        return CKR_TOKEN_NOT_PRESENT;
    if ((flags & CKF_SERIAL_SESSION) == 0)
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (session == nullptr)
        return CKR_ARGUMENTS_BAD;
    // While the SO is logged in, only R/W sessions may be opened.
    if ((flags & CKF_RW_SESSION) == 0 && slot->token->login == Login::SO)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    // A maxSessionCount of 0 means no limit; with 2, a third open while two sessions are on the
    // slot answers CKR_SESSION_COUNT.
    if (slot->token->maxSessionCount != 0
        && SessionsOnSlotLocked(state, slotId) >= static_cast<long>(slot->token->maxSessionCount))
        return CKR_SESSION_COUNT;
    Session opened;
    // Handles come from a running counter that is shared by all slots.
    opened.handle = state.nextSession++;
    opened.slot = slotId;
    opened.flags = flags;
    state.sessions.emplace(opened.handle, opened);
    *session = opened.handle;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE handle)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::CloseSession, handle, session, slot); rv != CKR_OK)
        return rv;
    CloseSessionLocked(state, handle);
    return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slotId)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    const Slot* slot = nullptr;
    if (const CK_RV rv = EnterSlotLocked(state, Fn::CloseAllSessions, slotId, true, slot); rv != CKR_OK)
        return rv;
    // The handles are collected first so that state.sessions is not changed by CloseSessionLocked
    // while the loop walks it.
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto& [handle, session] : state.sessions) {
        if (session.slot == slotId)
            handles.push_back(handle);
    }
    for (CK_SESSION_HANDLE handle : handles)
        CloseSessionLocked(state, handle);
    return CKR_OK;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::GetSessionInfo, handle, session, slot); rv != CKR_OK)
        return rv;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The state combines the token-wide login with this session's R/W flag.
    const bool readWrite = (session->flags & CKF_RW_SESSION) != 0;
    *info = CK_SESSION_INFO {};
    info->slotID = slot->id;
    info->flags = session->flags;
    switch (slot->token->login) {
    case Login::None:
        info->state = readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        break;
    case Login::User:
        info->state = readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        break;
    // CKS_RW_SO_FUNCTIONS is fixed because OpenSession and the SO login both refuse to let a R/O
    // session coexist with an SO login.
    case Login::SO:
        info->state = CKS_RW_SO_FUNCTIONS;
        break;
    }
    return CKR_OK;
}

CK_RV LoginEntry(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::Login, handle, session, slot); rv != CKR_OK)
        return rv;
    Token& token = *slot->token;
    // Context-specific login leaves token.login untouched; a success marks only this session, for
    // the signature operation it has in progress.
    if (userType == CKU_CONTEXT_SPECIFIC) {
        // The PIN again for the key of the signature operation in progress.
        if (!session->signing)
            return CKR_OPERATION_NOT_INITIALIZED;
        if (token.login != Login::User)
            return CKR_USER_NOT_LOGGED_IN;
        // A null PIN with length 0 is checked as an empty PIN, which fails the length check unless
        // minPin is 0; this branch never uses the PIN pad.
        if (pin == nullptr && pinLength != 0)
            return CKR_ARGUMENTS_BAD;
        const CK_RV verified = VerifyPin(token, token.user, pin, pinLength);
        if (verified == CKR_OK)
            session->contextLoggedIn = true;
        return verified;
    }
    // The checks run in a fixed order: user type, already logged in, another user logged in,
    // arguments, read-only sessions, PIN initialised, then the PIN itself.
    if (userType != CKU_USER && userType != CKU_SO)
        return CKR_USER_TYPE_INVALID;
    const Login wanted = userType == CKU_SO ? Login::SO : Login::User;
    if (token.login == wanted)
        return CKR_USER_ALREADY_LOGGED_IN;
    if (token.login != Login::None)
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (pin == nullptr && pinLength != 0)
        return CKR_ARGUMENTS_BAD;
    const Pin& typed = wanted == Login::SO ? token.so : token.user;
    // The PIN is substituted before the checks that follow, so pinPadLogins also counts logins
    // that then fail for a read-only session or an uninitialised user PIN.
    if (pin == nullptr && (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
        // A PIN-pad reader: the holder types the PIN on the reader, here always the right one.
        ++state.values.pinPadLogins;
        pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(typed.pin.data()));
        pinLength = static_cast<CK_ULONG>(typed.pin.size());
    }
    // The second count passes true; the two counts differ when that argument leaves a session out,
    // and then the SO is refused with CKR_SESSION_READ_ONLY_EXISTS.
    if (wanted == Login::SO && SessionsOnSlotLocked(state, slot->id) != SessionsOnSlotLocked(state, slot->id, true))
        return CKR_SESSION_READ_ONLY_EXISTS;
    if (wanted == Login::User && (token.flags & CKF_USER_PIN_INITIALIZED) == 0)
        return CKR_USER_PIN_NOT_INITIALIZED;
    const CK_RV verified = VerifyPin(token, wanted == Login::SO ? token.so : token.user, pin, pinLength);
    // Login is stored on the token, so every session on the slot sees it.
    if (verified == CKR_OK)
        token.login = wanted;
    return verified;
}

CK_RV Logout(CK_SESSION_HANDLE handle)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::Logout, handle, session, slot); rv != CKR_OK)
        return rv;
    // Logout ends either login for all sessions on the token.
    if (slot->token->login == Login::None)
        return CKR_USER_NOT_LOGGED_IN;
    slot->token->login = Login::None;
    return CKR_OK;
}

CK_RV InitPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::InitPIN, handle, session, slot); rv != CKR_OK)
        return rv;
    Token& token = *slot->token;
    // Checks run in this order: R/W session, SO login, arguments, then the new PIN's length;
    // InitPIN verifies no old PIN and so uses no try.
    if ((session->flags & CKF_RW_SESSION) == 0)
        return CKR_SESSION_READ_ONLY;
    if (token.login != Login::SO)
        return CKR_USER_NOT_LOGGED_IN;
    if (pin == nullptr && pinLength != 0)
        return CKR_ARGUMENTS_BAD;
    if (!LengthFits(token, pinLength))
        return CKR_PIN_LEN_RANGE;
    token.user.pin.assign(reinterpret_cast<const char*>(pin), pinLength);
    // The user's tries are restored even when the user PIN was locked, which is how the SO unlocks
    // it.
    token.user.tries = token.user.maxTries;
    token.flags |= CKF_USER_PIN_INITIALIZED;
    return CKR_OK;
}

CK_RV SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Session* session = nullptr;
    Slot* slot = nullptr;
    if (const CK_RV rv = EnterSessionLocked(state, Fn::SetPIN, handle, session, slot); rv != CKR_OK)
        return rv;
    Token& token = *slot->token;
    if ((session->flags & CKF_RW_SESSION) == 0)
        return CKR_SESSION_READ_ONLY;
    if ((oldPin == nullptr && oldLength != 0) || (newPin == nullptr && newLength != 0))
        return CKR_ARGUMENTS_BAD;
    // Without login or as the user this changes the user PIN; as the SO, the SO PIN.
    Pin& pin = token.login == Login::SO ? token.so : token.user;
    // A malformed request costs no try: the card refuses it before it verifies anything.
    if (!(pin.counted && pin.tries == 0) && !LengthFits(token, newLength))
        return CKR_PIN_LEN_RANGE;
    // The old PIN is checked like a login: a wrong one costs a try, so with tries 1 a wrong old
    // PIN leaves 0 and the next SetPIN answers CKR_PIN_LOCKED.
    const CK_RV verified = VerifyPin(token, pin, oldPin, oldLength);
    if (verified != CKR_OK)
        return verified;
    // VerifyPin has already restored the tries, so the new PIN starts with the maximum tries.
    pin.pin.assign(reinterpret_cast<const char*>(newPin), newLength);
    return CKR_OK;
}

} // namespace pkcs11double
