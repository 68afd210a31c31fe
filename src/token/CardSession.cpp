/*
 * CardSession ties one credential operation to one card. Open finds the card and its session and
 * resets the outcome. Use then stores the clear credentials and takes the card's lock. Login,
 * SetPin and InitPin pass credentials to PKCS#11 by their index in that store. Tries left are read
 * at once or, for providers that report them in flags, only remembered and read by the destructor.
 * The destructor logs out, closes the session, does that deferred read and finally drops the lock.
 */
#include "token/CardSession.h"

#include "util/Logger.h"

namespace CardManagement {

using namespace CardAccess;

CardSession::CardSession(const Names& names, CredentialOutcome& out)
    : inner(names.inner)
    , out(out)
    , scope(names.outer, names.inner)
{
}

CardSession::~CardSession()
{
    // The logout comes before the session closes, since it needs the session's handle.
    if (loggedIn)
        card.module.functions()->C_Logout(card.session.handle());
    card.session.close();
    if (countersFromFlags != nullptr) {
        // A local copy, so whatever ReadTokenFresh does with its slot argument leaves card.slot
        // unchanged.
        CK_SLOT_ID slot = card.slot;
        CK_TOKEN_INFO info {};
        ReportCounters(countersFromFlags, ReadTokenFresh(card.module, card.tokenInfo, inner, slot, info), info);
    }
    // The lock goes last, so the logout, the close and the deferred counter read all happen while
    // the card is still held.
    tokenLock.reset();
}

TokenResult CardSession::Open(CardAccess::ModuleList modules, const std::string& cardNumber)
{
    const TokenResult found = FindCard(modules, inner, cardNumber.c_str(), LastFailureRule::Apply, card);
    // A failed lookup leaves the caller's outcome as it was.
    if (card.found)
        out = CredentialOutcome {};
    return found;
}

void CardSession::Use(Secrets credentials)
{
    secrets = credentials;
    tokenLock.emplace(card.module.get(), card.slot);
}

void CardSession::SetLengths(size_t credential)
{
    out.lengths[credential] = {secrets[credential].Bytes(), secrets[credential].Chars()};
}

TokenResult CardSession::Login(CK_USER_TYPE userType, size_t credential)
{
    Secret& secret = secrets[credential];
    const CK_RV rv = card.module.functions()->C_Login(card.session.handle(), userType, secret.value, secret.length);
    // Only a CKR_OK login sets the flag the destructor checks before calling C_Logout.
    loggedIn = rv == CKR_OK;
    return TokenResult::FromModule(rv, "C_Login");
}

TokenResult CardSession::LoginAsUser()
{
    Logger_Log("%s. Log in as user...\n", inner);
    const TokenResult login = Login(CKU_USER, 0);
    if (!login.ok()) {
        Logger_Log("%s.[ERROR].C_Login( for user ) failed ( %08X) for slot %d.\n", inner,
                   static_cast<unsigned>(login.rv()), static_cast<int>(card.slot));
        if (login == CKR_PIN_INCORRECT || login == CKR_PIN_LOCKED)
            ReadCounters("PIN counter");
        if (login == CKR_PIN_INVALID || login == CKR_PIN_LEN_RANGE)
            SetLengths(0);
        return Failed(login);
    }
    Logger_Log("%s. User logged in succesfully.\n", inner);
    ReadCounters("PIN/PUK counters");
    return {};
}

TokenResult CardSession::SetPin(size_t oldCredential, size_t newCredential)
{
    Secret& old = secrets[oldCredential];
    Secret& fresh = secrets[newCredential];
    return TokenResult::FromModule(card.module.functions()->C_SetPIN(card.session.handle(), old.value, old.length,
                                                                     fresh.value, fresh.length),
                                   "C_SetPIN");
}

TokenResult CardSession::InitPin(size_t credential)
{
    Secret& secret = secrets[credential];
    return TokenResult::FromModule(card.module.functions()->C_InitPIN(card.session.handle(), secret.value,
                                                                      secret.length),
                                   "C_InitPIN");
}

void CardSession::ReadCounters(const char* what)
{
    if (card.entry != nullptr && card.entry->triesLeftFromFlags) {
        // Deferred: a later call overwrites what, so only the last name is reported by the
        // destructor.
        countersFromFlags = what;
        return;
    }
    CK_TOKEN_INFO info {};
    ReportCounters(what,
                   TokenResult::FromModule(card.module.functions()->C_GetTokenInfo(card.slot, &info), "C_GetTokenInfo"),
                   info);
}

void CardSession::ReportCounters(const char* what, const TokenResult& read, const CK_TOKEN_INFO& info)
{
    if (!read.ok()) {
        Logger_Log("%s.[WARNING].C_GetTokenInfo() failed ( %08X) for slot %d. Can not retrieve %s.\n", inner,
                   static_cast<unsigned>(read.rv()), static_cast<int>(card.slot), what);
        return;
    }
    const RuntimeParams::Provider vendorConvention {};
    // Without a configured provider entry, a default-constructed one is used to decode the
    // counters.
    const RuntimeParams::Provider& entry = card.entry != nullptr ? *card.entry : vendorConvention;
    out.pinCounter = PinTriesLeft(entry, info);
    out.pukCounter = PukTriesLeft(entry, info);
}

} // namespace CardManagement
