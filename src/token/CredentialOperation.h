#pragma once

#include "token/CardLookup.h"
#include "token/Credentials.h"
#include "token/TokenLock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace TokenToolsPKCS11Taviro {

// The course that every credential-using operation shares: its place in the connection's order
// (held from before its first IV step to its end), the card lookup, the length check and the decryption, with the IV
// moved by exactly the number of credentials on every path; the entry and exit log lines.
class CredentialOperation {
public:
    // The integer outputs of one credential: its byte length and character count.
    struct Lengths {
        int32_t* bytes;
        int32_t* chars;
    };

    // outputs: every integer output of the operation, preset to -1 once the card is found.
    CredentialOperation(const char* outer, const char* inner, const ConnectionKey& connection,
                        CredentialSet& credentials, std::vector<int32_t*> outputs);
    ~CredentialOperation();
    CredentialOperation(const CredentialOperation&) = delete;
    CredentialOperation& operator=(const CredentialOperation&) = delete;

    // Success when the card's session is open and every credential is decrypted; otherwise the
    // result to return. logTooLong logs the operation's messages for the too-long credentials (mask bit i:
    // credential i); logDecryptFailure logs credential i's failure, knowing the earlier failures.
    // checkInputs, when given, runs once the card is found and before the credentials are looked
    // at; a failure ends the operation with it.
    TokenResult Prepare(const char* cardNumber, const std::vector<Lengths>& lengths,
                        const std::function<void(unsigned tooLongMask)>& logTooLong,
                        const std::function<void(size_t index, unsigned earlierFailures)>& logDecryptFailure,
                        const std::function<TokenResult()>& checkInputs = {});

    // Fresh token information for the counters; on failure logs that the counters named by what
    // ("PIN counter", "PUK counter", "PIN/PUK counters") cannot be read.
    void ReadCounters(int32_t* pinCounter, int32_t* pukCounter, const char* what);

    void SetLengths(const Lengths& lengths, size_t credential);

    // C_Login with a decrypted credential. A successful login is ended with C_Logout before the
    // session closes, so it does not outlive the operation in the card's other sessions.
    CK_RV Login(CK_USER_TYPE userType, size_t credential);

    const char* inner;
    FoundCard card;

private:
    const char* outer;
    const ConnectionKey& connection;
    CredentialSet& credentials;
    std::vector<int32_t*> outputs;
    std::unique_ptr<TokenLock> tokenLock;
    bool loggedIn = false;
};

} // namespace TokenToolsPKCS11Taviro
