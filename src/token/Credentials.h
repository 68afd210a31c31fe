#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class IvTurn;

// The PINs and PUKs of one token operation: their length checks, their IV steps and their
// decryption. Clear values live only here and are wiped when the set goes away.
namespace TokenToolsPKCS11Taviro {

// The connection's key and IV counter, with this message's place in the connection's order.
struct ConnectionKey {
    const unsigned char* key; // 32 bytes
    unsigned char* iv;        // 16 bytes, advanced in place
    IvTurn& turn;
};

class CredentialSet {
public:
    static constexpr int MAX_CIPHERTEXT = 64;
    static constexpr int MAX_VALUE = 48;

    struct Credential {
        const char* text = nullptr;
        bool encrypted = true;
        int32_t decodedLength = 0; // from the Base64 text
        bool tooLong = false;
        bool failed = false; // decryption failed
        unsigned char value[MAX_VALUE] = {};
        uint32_t length = 0;
    };

    CredentialSet(std::initializer_list<std::pair<const char*, bool>> texts);
    ~CredentialSet();
    CredentialSet(const CredentialSet&) = delete;
    CredentialSet& operator=(const CredentialSet&) = delete;

    size_t size() const { return credentials.size(); }
    Credential& operator[](size_t i) { return credentials[i]; }

    // Marks every credential whose Base64 text decodes to more than 64 bytes; true when any is.
    bool CheckEncodedLengths();

    // One IV step and one decryption per credential, in order, all of them even after a failure.
    // A plaintext beyond the value buffer is marked too long instead. afterFailure is called with
    // the credential's index right after its decryption failed, for the operation's log line.
    void Decrypt(const ConnectionKey& connection, const std::function<void(size_t)>& afterFailure);

    // Bit i set: credential i.
    unsigned TooLongMask() const;
    unsigned FailedMask() const;

    // Byte length and UTF-8 character count of a decrypted credential.
    int32_t Bytes(size_t i) const { return static_cast<int32_t>(credentials[i].length); }
    int32_t Chars(size_t i) const;

private:
    std::vector<Credential> credentials;
};

} // namespace TokenToolsPKCS11Taviro
