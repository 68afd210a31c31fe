#pragma once

#include "token/CardLookup.h"
#include "token/Credentials.h"
#include "token/TokenLock.h"
#include "util/LogScope.h"

#include <functional>
#include <memory>
#include <string>

namespace CardManagement {

// The course that every credential-using operation shares: its place in the connection's order
// (held from before the card lookup to its end), the card lookup, the length check and the
// decryption, the login and its logout; the entry and exit log lines.
class CredentialOperation {
public:
    // out is preset to -1 everywhere once the card is found.
    CredentialOperation(const char* outer, const char* inner, Credentials& credentials, CredentialOutcome& out);
    ~CredentialOperation();
    CredentialOperation(const CredentialOperation&) = delete;
    CredentialOperation& operator=(const CredentialOperation&) = delete;

    // Success when the card's session is open and every credential is decrypted; otherwise the
    // result to return. logTooLong logs the operation's messages for the too-long credentials (mask bit i:
    // credential i); logDecryptFailure logs credential i's failure, knowing the earlier failures.
    // checkInputs, when given, runs once the card is found and before the credentials are looked
    // at; a failure ends the operation with it.
    TokenResult Prepare(const std::string& cardNumber, const std::function<void(unsigned tooLongMask)>& logTooLong,
                        const std::function<void(size_t index, unsigned earlierFailures)>& logDecryptFailure,
                        const std::function<TokenResult()>& checkInputs = {});

    // Fresh token information for the tries left; on failure logs that the counters named by what
    // ("PIN counter", "PUK counter", "PIN/PUK counters") cannot be read. Tries read from the flags
    // are read once the operation's session is closed, from the module restarted (ReadTokenFresh):
    // the last what named is reported.
    void ReadCounters(const char* what);

    // Reports credential i's byte length and character count.
    void SetLengths(size_t credential);

    // C_Login with a decrypted credential. A successful login is ended with C_Logout before the
    // session closes, so it does not outlive the operation in the card's other sessions.
    CK_RV Login(CK_USER_TYPE userType, size_t credential);

    // The PKCS#11 call with two credentials (C_SetPIN) and with one (C_InitPIN) on the open session.
    CK_RV SetPin(size_t oldCredential, size_t newCredential);
    CK_RV InitPin(size_t credential);

    // A PKCS#11 call's failure on this operation's card.
    TokenResult Failed(CK_RV rv, const char* call) const { return TokenResult::FromModule(rv, call).InSlot(card.slot); }

    const char* inner;
    FoundCard card;
    CredentialOutcome& out;

private:
    void ReportCounters(const char* what, CK_RV rv, const CK_TOKEN_INFO& info);

    const NestedLogScope scope;
    Credentials& credentials;
    std::unique_ptr<CardAccess::TokenLock> tokenLock;
    bool loggedIn = false;
    const char* countersFromFlags = nullptr;
};

} // namespace CardManagement
