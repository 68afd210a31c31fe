#pragma once

#include "token/CardLookup.h"
#include "token/Secret.h"
#include "token/TokenLock.h"
#include "util/LogScope.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace CardManagement {

// What a credential operation reports besides its result: the lengths of each credential (in the
// operation's order) and the tries left; -1 where the path taken does not tell.
struct CredentialOutcome {
    struct Lengths {
        int32_t bytes = -1;
        int32_t chars = -1;
    };
    std::array<Lengths, 3> lengths;
    int32_t pinCounter = -1;
    int32_t pukCounter = -1;
};

// One credential-using operation on one card, from its lookup to its end: the operation's log
// scope, the card and its session, the card's lock while credentials are used, a login and its
// logout, and the tries left read at the end. The credentials arrive clear, once the caller has
// them; the token layer never sees how they travelled.
class CardSession {
public:
    // The operation's log names: its entry and exit lines, and the prefix of its other lines.
    struct Names {
        const char* outer;
        const char* inner;
    };

    CardSession(const Names& names, CredentialOutcome& out);
    ~CardSession();
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;

    // Finds the card with this number among the modules and opens a session on it; out is preset
    // to -1 everywhere once the card is found.
    TokenResult Open(CardAccess::ModuleList modules, const std::string& cardNumber);

    // The operation's clear credentials, which must outlive the session. Takes the card's lock
    // for the PKCS#11 steps that follow.
    void Use(Secrets credentials);
    const Secret& operator[](size_t credential) const { return secrets[credential]; }

    // Fresh token information for the tries left; on failure logs that the counters named by what
    // ("PIN counter", "PUK counter", "PIN/PUK counters") cannot be read. Tries read from the flags
    // are read once the session is closed, from the module restarted (ReadTokenFresh): the last
    // what named is reported.
    void ReadCounters(const char* what);

    // Reports credential i's byte length and character count.
    void SetLengths(size_t credential);

    // C_Login with a credential. A successful login is ended with C_Logout before the session
    // closes, so it does not outlive the operation in the card's other sessions.
    TokenResult Login(CK_USER_TYPE userType, size_t credential);
    // The user logged in with the first credential and the counters read; success or the login's
    // failure (with the tries left, or the PIN's length for a refused length).
    TokenResult LoginAsUser();

    // The PKCS#11 call with two credentials (C_SetPIN) and with one (C_InitPIN) on the open session.
    TokenResult SetPin(size_t oldCredential, size_t newCredential);
    TokenResult InitPin(size_t credential);

    // A PKCS#11 call's failure on this operation's card.
    TokenResult Failed(const TokenResult& result) const { return result.InSlot(card.slot); }

    const char* inner;
    FoundCard card;
    CredentialOutcome& out;

private:
    void ReportCounters(const char* what, const TokenResult& read, const CK_TOKEN_INFO& info);

    const NestedLogScope scope;
    Secrets secrets;
    std::optional<CardAccess::TokenLock> tokenLock;
    bool loggedIn = false;
    const char* countersFromFlags = nullptr;
};

} // namespace CardManagement
