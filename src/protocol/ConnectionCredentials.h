#pragma once

#include "token/Secret.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class IvTurn;

// The connection's key and IV counter, with this message's place in the connection's order.
struct ConnectionKey {
    const unsigned char* key; // 32 bytes
    unsigned char* iv;        // 16 bytes, advanced in place
    IvTurn& turn;
};

// Credentials as a server sends them: Base64 texts of AES-256-CBC ciphertexts under the
// connection key, each with its own step of the connection's IV (or, where a flag says so, the
// Base64 text of the clear PUK), decrypted into secrets in the secure heap. The IV moves by
// exactly the number of credentials on every path, and the message's turn is handed on, when the
// set goes away (or at Finish).
class ConnectionCredentials {
public:
    static constexpr int MAX_CIPHERTEXT = 64;

    // texts: the credentials' Base64 texts, which must outlive the set; firstEncrypted false: the
    // first is the clear PUK.
    ConnectionCredentials(const ConnectionKey& connection, std::span<const std::string> texts,
                          bool firstEncrypted = true);
    ~ConnectionCredentials();
    ConnectionCredentials(const ConnectionCredentials&) = delete;
    ConnectionCredentials& operator=(const ConnectionCredentials&) = delete;

    size_t size() const { return secrets.size(); }

    // Takes this message's place in the connection's order of credentials; it is kept until
    // Finish, so one connection's credential operations reach the card in the order they were sent.
    void Wait();
    // Marks every credential whose text decodes to more than MAX_CIPHERTEXT bytes; the mask of
    // those (bit i: credential i).
    unsigned CheckEncodedLengths();
    // Decrypts every credential in order, all of them even after a failure. A plaintext beyond the
    // secret's buffer is marked too long instead. afterFailure is called with the credential's
    // index right after its decryption failed.
    void Decrypt(const std::function<void(size_t)>& afterFailure);
    // Whatever happened, the connection moves on as if every credential had been read, and the
    // next message's turn comes. Safe to call more than once.
    void Finish();

    // Bit i set: credential i.
    unsigned TooLongMask() const { return Mask(&State::tooLong); }
    unsigned FailedMask() const { return Mask(&State::failed); }
    // The length a too-long credential was refused at: its decoded ciphertext, or its plaintext.
    int32_t RefusedLength(size_t i) const { return states[i].decodedLength; }

    // The clear credentials, once decrypted.
    const CardManagement::Secret& operator[](size_t i) const { return secrets[i]; }
    CardManagement::Secrets Clear() { return secrets; }

private:
    struct State {
        int32_t decodedLength = 0; // from the Base64 text
        bool tooLong = false;
        bool failed = false; // decryption failed
    };

    void DecryptOne(size_t i);
    unsigned Mask(bool State::*flag) const;

    const ConnectionKey connection;
    const std::span<const std::string> texts;
    const bool firstEncrypted;
    std::vector<CardManagement::Secret> secrets;
    std::vector<State> states;
    size_t stepped = 0; // credentials whose IV step is taken
};
