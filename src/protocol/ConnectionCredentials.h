#pragma once

#include "token/Credentials.h"

#include <span>
#include <string>

class IvTurn;

// The connection's key and IV counter, with this message's place in the connection's order.
struct ConnectionKey {
    const unsigned char* key; // 32 bytes
    unsigned char* iv;        // 16 bytes, advanced in place
    IvTurn& turn;
};

// Credentials as a server sends them: Base64 texts of AES-256-CBC ciphertexts under the
// connection key, each with its own step of the connection's IV (or, where a flag says so, the
// Base64 text of the clear PUK). The IV moves by exactly the number of credentials on every path.
class ConnectionCredentials final : public CardManagement::Credentials {
public:
    // texts: the credentials' Base64 texts, which must outlive the set; firstEncrypted false: the
    // first is the clear PUK.
    ConnectionCredentials(const ConnectionKey& connection, std::span<const std::string> texts,
                          bool firstEncrypted = true);
    ~ConnectionCredentials() override;

    void Wait() override;
    bool CheckEncodedLengths() override;
    void Decrypt(const std::function<void(size_t)>& afterFailure) override;
    void Finish() override;

private:
    void DecryptOne(size_t i);

    const ConnectionKey connection;
    const std::span<const std::string> texts;
    const bool firstEncrypted;
    size_t stepped = 0; // credentials whose IV step is taken
};
