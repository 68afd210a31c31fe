#include "token/CredentialOperation.h"

#include "util/CryptoUtils.h"
#include "util/IvSequence.h"
#include "util/Logger.h"

#include <bitset>

namespace TokenToolsPKCS11Taviro {

namespace {

TokenFailure TooLongResult(unsigned mask)
{
    switch (std::bitset<8>(mask).count()) {
    case 1:
        return mask == 1 ? TokenFailure::TooLongFirst : TokenFailure::TooLongOther;
    case 2:
        return TokenFailure::TooLongTwo;
    default:
        return TokenFailure::TooLongThree;
    }
}

TokenFailure DecryptResult(unsigned mask)
{
    switch (std::bitset<8>(mask).count()) {
    case 1:
        return mask == 1 ? TokenFailure::DecryptFirst : TokenFailure::DecryptOther;
    case 2:
        return TokenFailure::DecryptTwo;
    default:
        return TokenFailure::DecryptThree;
    }
}

} // namespace

CredentialOperation::CredentialOperation(const char* outer, const char* inner, const ConnectionKey& connection,
                                         CredentialSet& credentials, std::vector<int32_t*> outputs)
    : inner(inner)
    , outer(outer)
    , connection(connection)
    , credentials(credentials)
    , outputs(std::move(outputs))
{
    Logger_Log("%s.[ENTER].\n", outer);
    Logger_Log("%s.[ENTER].\n", inner);
}

CredentialOperation::~CredentialOperation()
{
    // A path that never reached its steps still hands the turn on.
    connection.turn.Finish();
    if (loggedIn)
        card.module.functions()->C_Logout(card.session.handle());
    card.session.close();
    tokenLock.reset();
    Logger_Log("%s.[EXIT].\n", inner);
    Logger_Log("%s.[EXIT].\n", outer);
}

void CredentialOperation::SetLengths(const Lengths& lengths, size_t credential)
{
    *lengths.bytes = credentials.Bytes(credential);
    *lengths.chars = credentials.Chars(credential);
}

TokenResult CredentialOperation::Prepare(const char* cardNumber, const std::vector<Lengths>& lengths,
                                         const std::function<void(unsigned tooLongMask)>& logTooLong,
                                         const std::function<void(size_t, unsigned)>& logDecryptFailure,
                                         const std::function<TokenResult()>& checkInputs)
{
    const auto steps = static_cast<unsigned char>(credentials.size());
    // Taken before the lookup: waiting for the turn while holding a module would block the very
    // operations that must go first.
    connection.turn.Acquire();
    const auto stepAll = [&] {
        CryptoUtils::ModifyIV(connection.iv, 16, steps);
        connection.turn.Finish();
    };

    const TokenResult found = FindCard(inner, cardNumber, LastFailureRule::Apply, card);
    if (card.found) {
        for (int32_t* output : outputs)
            *output = -1;
    }
    if (!found.ok()) {
        stepAll();
        return found;
    }

    if (checkInputs) {
        if (const TokenResult refused = checkInputs(); !refused.ok()) {
            stepAll();
            return refused;
        }
    }

    const auto reportTooLong = [&]() -> TokenResult {
        const unsigned mask = credentials.TooLongMask();
        for (size_t i = 0; i < credentials.size(); ++i) {
            if (mask & (1u << i)) {
                *lengths[i].bytes = credentials[i].decodedLength;
                *lengths[i].chars = -1;
            }
        }
        logTooLong(mask);
        return TooLongResult(mask);
    };

    if (credentials.CheckEncodedLengths()) {
        const TokenResult result = reportTooLong();
        stepAll();
        return result;
    }

    unsigned failedSoFar = 0;
    credentials.Decrypt(connection, [&](size_t index) {
        logDecryptFailure(index, failedSoFar);
        failedSoFar |= 1u << index;
    });
    // The turn is kept until the operation ends, so one connection's credential operations also
    // reach the card in the order they were sent.

    if (const unsigned failed = credentials.FailedMask()) {
        return DecryptResult(failed);
    }
    if (credentials.TooLongMask() != 0)
        return reportTooLong();
    tokenLock = std::make_unique<TokenLock>(card.module.get(), card.slot);
    return {};
}

CK_RV CredentialOperation::Login(CK_USER_TYPE userType, size_t credential)
{
    const CK_RV rv = card.module.functions()->C_Login(card.session.handle(), userType, credentials[credential].value,
                                                      credentials[credential].length);
    loggedIn = rv == CKR_OK;
    return rv;
}

void CredentialOperation::ReadCounters(int32_t* pinCounter, int32_t* pukCounter, const char* what)
{
    CK_TOKEN_INFO info {};
    const CK_RV rv = card.module.functions()->C_GetTokenInfo(card.slot, &info);
    if (rv != CKR_OK) {
        Logger_Log("%s.[WARNING].C_GetTokenInfo() failed ( %08X) for slot %d. Can not retrieve %s.\n", inner,
                   static_cast<unsigned>(rv), static_cast<int>(card.slot), what);
        return;
    }
    const RuntimeParams::Provider vendorConvention {};
    const RuntimeParams::Provider& entry = card.entry != nullptr ? *card.entry : vendorConvention;
    if (pinCounter != nullptr)
        *pinCounter = PinTriesLeft(entry, info);
    if (pukCounter != nullptr)
        *pukCounter = PukTriesLeft(entry, info);
}

} // namespace TokenToolsPKCS11Taviro
