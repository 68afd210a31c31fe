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
    if (loggedIn)
        card.module.functions()->C_Logout(card.session.handle());
    card.session.close();
    if (countersFromFlags != nullptr) {
        CK_SLOT_ID slot = card.slot;
        CK_TOKEN_INFO info {};
        const CK_RV rv = ReadTokenFresh(card.module, card.tokenInfo, inner, slot, info);
        ReportCounters(countersFromFlags, rv, info);
    }
    tokenLock.reset();
}

TokenResult CardSession::Open(CardAccess::ModuleList modules, const std::string& cardNumber)
{
    const TokenResult found = FindCard(modules, inner, cardNumber.c_str(), LastFailureRule::Apply, card);
    if (card.found)
        out = CredentialOutcome {};
    return found;
}

void CardSession::Use(Secrets credentials)
{
    secrets = credentials;
    tokenLock = std::make_unique<TokenLock>(card.module.get(), card.slot);
}

void CardSession::SetLengths(size_t credential)
{
    out.lengths[credential] = {secrets[credential].Bytes(), secrets[credential].Chars()};
}

CK_RV CardSession::Login(CK_USER_TYPE userType, size_t credential)
{
    Secret& secret = secrets[credential];
    const CK_RV rv = card.module.functions()->C_Login(card.session.handle(), userType, secret.value, secret.length);
    loggedIn = rv == CKR_OK;
    return rv;
}

TokenResult CardSession::LoginAsUser()
{
    Logger_Log("%s. Log in as user...\n", inner);
    const CK_RV rv = Login(CKU_USER, 0);
    if (rv != CKR_OK) {
        Logger_Log("%s.[ERROR].C_Login( for user ) failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                   static_cast<int>(card.slot));
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED)
            ReadCounters("PIN counter");
        if (rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE)
            SetLengths(0);
        return Failed(rv, "C_Login");
    }
    Logger_Log("%s. User logged in succesfully.\n", inner);
    ReadCounters("PIN/PUK counters");
    return {};
}

CK_RV CardSession::SetPin(size_t oldCredential, size_t newCredential)
{
    Secret& old = secrets[oldCredential];
    Secret& fresh = secrets[newCredential];
    return card.module.functions()->C_SetPIN(card.session.handle(), old.value, old.length, fresh.value, fresh.length);
}

CK_RV CardSession::InitPin(size_t credential)
{
    Secret& secret = secrets[credential];
    return card.module.functions()->C_InitPIN(card.session.handle(), secret.value, secret.length);
}

void CardSession::ReadCounters(const char* what)
{
    if (card.entry != nullptr && card.entry->triesLeftFromFlags) {
        countersFromFlags = what;
        return;
    }
    CK_TOKEN_INFO info {};
    ReportCounters(what, card.module.functions()->C_GetTokenInfo(card.slot, &info), info);
}

void CardSession::ReportCounters(const char* what, CK_RV rv, const CK_TOKEN_INFO& info)
{
    if (rv != CKR_OK) {
        Logger_Log("%s.[WARNING].C_GetTokenInfo() failed ( %08X) for slot %d. Can not retrieve %s.\n", inner,
                   static_cast<unsigned>(rv), static_cast<int>(card.slot), what);
        return;
    }
    const RuntimeParams::Provider vendorConvention {};
    const RuntimeParams::Provider& entry = card.entry != nullptr ? *card.entry : vendorConvention;
    out.pinCounter = PinTriesLeft(entry, info);
    out.pukCounter = PukTriesLeft(entry, info);
}

} // namespace CardManagement
