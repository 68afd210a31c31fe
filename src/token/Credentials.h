#pragma once

#include "util/SecureMemory.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

// The PINs and PUKs of one token operation as the token layer sees them. The token layer decides
// when they are needed (only once the card is found); how they arrive (Base64, the connection's
// key, its IV and its order of messages) is the protocol's business, behind this interface. Clear
// values live only here and are wiped when the set goes away.
namespace CardManagement {

class Credentials {
public:
    static constexpr int MAX_CIPHERTEXT = 64;
    static constexpr int MAX_VALUE = 48;

    struct Credential {
        int32_t decodedLength = 0; // from the Base64 text
        bool tooLong = false;
        bool failed = false;                         // decryption failed
        SecureArray<unsigned char, MAX_VALUE> value; // in the secure heap
        uint32_t length = 0;
    };

    explicit Credentials(size_t count);
    virtual ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    size_t size() const { return credentials.size(); }
    Credential& operator[](size_t i) { return credentials[i]; }

    // Takes this message's place in the connection's order of credentials; it is kept until
    // Finish, so one connection's credential operations reach the card in the order they were sent.
    virtual void Wait() = 0;
    // Marks every credential whose text decodes to more than MAX_CIPHERTEXT bytes; true when any is.
    virtual bool CheckEncodedLengths() = 0;
    // Decrypts every credential in order, all of them even after a failure. A plaintext beyond the
    // value buffer is marked too long instead. afterFailure is called with the credential's index
    // right after its decryption failed, for the operation's log line.
    virtual void Decrypt(const std::function<void(size_t)>& afterFailure) = 0;
    // Whatever happened, the connection moves on as if every credential had been read, and the
    // next message's turn comes. Safe to call more than once.
    virtual void Finish() = 0;

    // Bit i set: credential i.
    unsigned TooLongMask() const;
    unsigned FailedMask() const;

    // Byte length and UTF-8 character count of a decrypted credential.
    int32_t Bytes(size_t i) const { return static_cast<int32_t>(credentials[i].length); }
    int32_t Chars(size_t i) const;

protected:
    std::vector<Credential> credentials;
};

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

} // namespace CardManagement
