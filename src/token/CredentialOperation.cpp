/*
 * Runs the shared course of a card operation that uses credentials. Prepare waits for the
 * connection's turn, finds the card and checks the credentials' encoded lengths. It then decrypts
 * them and, only when all of that succeeds, takes the token lock. Login, SetPin and InitPin call
 * the module on the found card's session. The destructor undoes things in a fixed order: it hands
 * the turn on, logs out, closes the session, reads any deferred counters and releases the lock
 * last. Counters read from flags therefore wait until the session is closed.
 */
#include "token/CredentialOperation.h"

#include "util/Logger.h"

#include <bitset>

namespace CardManagement {

using namespace CardAccess;

namespace {

// Which credentials failed, as a result: the first alone, another alone, two, or three.
TokenFailure MaskResult(unsigned mask, TokenFailure first, TokenFailure other, TokenFailure two, TokenFailure three)
{
    // Picks a result by how many bits are set. Only mask 1 (credential 0 alone) gives first. For
    // example, 0b100 gives other, 0b101 gives two, and three or more bits give three. A mask with
    // no bits set also lands on three.
    switch (std::bitset<8>(mask).count()) {
    case 1:
        return mask == 1 ? first : other;
    case 2:
        return two;
    default:
        return three;
    }
}

} // namespace

CredentialOperation::CredentialOperation(const char* outer, const char* inner, Credentials& credentials,
                                         CredentialOutcome& out)
    : inner(inner)
    , out(out)
    , scope(outer, inner)
    , credentials(credentials)
{
}

// Finish comes first, so the next message's turn is never held up by the card work below. The lock
// is reset last, so the fresh read of the token still happens under it.
CredentialOperation::~CredentialOperation()
{
    // A path that never reached its steps still hands the turn on.
    credentials.Finish();
    if (loggedIn)
        card.module.functions()->C_Logout(card.session.handle());
    card.session.close();
    if (countersFromFlags != nullptr) {
        CK_SLOT_ID slot = card.slot;
        CK_TOKEN_INFO info {};
        // The token is read again only now, after the session is closed. The last what passed to
        // ReadCounters is the one reported.
        const CK_RV rv = ReadTokenFresh(card.module, card.tokenInfo, inner, slot, info);
        ReportCounters(countersFromFlags, rv, info);
    }
    tokenLock.reset();
}

void CredentialOperation::SetLengths(size_t credential)
{
    out.lengths[credential] = {credentials.Bytes(credential), credentials.Chars(credential)};
}

TokenResult CredentialOperation::Prepare(const std::string& cardNumber,
                                         const std::function<void(unsigned tooLongMask)>& logTooLong,
                                         const std::function<void(size_t, unsigned)>& logDecryptFailure,
                                         const std::function<TokenResult()>& checkInputs)
{
    // Taken before the lookup: waiting for the turn while holding a module would block the very
    // operations that must go first.
    credentials.Wait();

    // out is reset to all -1 only when a card was found. When no card is found, the caller's out
    // is left untouched.
    const TokenResult found = FindCard(inner, cardNumber.c_str(), LastFailureRule::Apply, card);
    if (card.found)
        out = CredentialOutcome {};
    if (!found.ok())
        return found;

    if (checkInputs) {
        if (const TokenResult refused = checkInputs(); !refused.ok())
            return refused;
    }

    // For each too-long credential, the bytes field records the decoded Base64 length and the
    // chars field stays -1, because no plaintext exists to count.
    const auto reportTooLong = [&]() -> TokenResult {
        const unsigned mask = credentials.TooLongMask();
        for (size_t i = 0; i < credentials.size(); ++i) {
            if (mask & (1u << i))
                out.lengths[i] = {credentials[i].decodedLength, -1};
        }
        logTooLong(mask);
        return MaskResult(mask, TokenFailure::TooLongFirst, TokenFailure::TooLongOther, TokenFailure::TooLongTwo,
                          TokenFailure::TooLongThree);
    };

    // Oversized ciphertexts are rejected before any decryption is attempted.
    if (credentials.CheckEncodedLengths())
        return reportTooLong();

    unsigned failedSoFar = 0;
    // The logger sees the failures made before this one. For example, if credentials 0 and 2 fail,
    // the calls are (0, 0b000) and then (2, 0b001).
    credentials.Decrypt([&](size_t index) {
        logDecryptFailure(index, failedSoFar);
        failedSoFar |= 1u << index;
    });

    // Decryption failures take precedence over plaintexts that Decrypt marked too long, which are
    // checked next.
    if (const unsigned failed = credentials.FailedMask()) {
        return MaskResult(failed, TokenFailure::DecryptFirst, TokenFailure::DecryptOther, TokenFailure::DecryptTwo,
                          TokenFailure::DecryptThree);
    }
    if (credentials.TooLongMask() != 0)
        return reportTooLong();
    // The token lock is taken only after every check has passed, so no earlier failure ever holds
    // it.
    tokenLock = std::make_unique<TokenLock>(card.module.get(), card.slot);
    return {};
}

CK_RV CredentialOperation::Login(CK_USER_TYPE userType, size_t credential)
{
    const CK_RV rv = card.module.functions()->C_Login(card.session.handle(), userType, credentials[credential].value,
                                                      credentials[credential].length);
    // The destructor calls C_Logout only when this flag is set.
    loggedIn = rv == CKR_OK;
    return rv;
}

CK_RV CredentialOperation::SetPin(size_t oldCredential, size_t newCredential)
{
    return card.module.functions()->C_SetPIN(card.session.handle(), credentials[oldCredential].value,
                                             credentials[oldCredential].length, credentials[newCredential].value,
                                             credentials[newCredential].length);
}

CK_RV CredentialOperation::InitPin(size_t credential)
{
    return card.module.functions()->C_InitPIN(card.session.handle(), credentials[credential].value,
                                              credentials[credential].length);
}

void CredentialOperation::ReadCounters(const char* what)
{
    // For providers whose tries come from the token flags, the read is deferred to the destructor
    // and nothing is reported now.
    if (card.entry != nullptr && card.entry->triesLeftFromFlags) {
        countersFromFlags = what;
        return;
    }
    CK_TOKEN_INFO info {};
    ReportCounters(what, card.module.functions()->C_GetTokenInfo(card.slot, &info), info);
}

void CredentialOperation::ReportCounters(const char* what, CK_RV rv, const CK_TOKEN_INFO& info)
{
    if (rv != CKR_OK) {
        Logger_Log("%s.[WARNING].C_GetTokenInfo() failed ( %08X) for slot %d. Can not retrieve %s.\n", inner,
                   static_cast<unsigned>(rv), static_cast<int>(card.slot), what);
        return;
    }
    // With no provider entry, a default-constructed Provider stands in when the counters are
    // interpreted.
    const RuntimeParams::Provider vendorConvention {};
    const RuntimeParams::Provider& entry = card.entry != nullptr ? *card.entry : vendorConvention;
    out.pinCounter = PinTriesLeft(entry, info);
    out.pukCounter = PukTriesLeft(entry, info);
}

} // namespace CardManagement
