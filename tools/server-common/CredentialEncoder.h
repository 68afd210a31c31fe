#pragma once

#include <array>
#include <string>

// The server's half of credential transport: request lines may give a PIN or PUK in clear as
// {"encrypt":"1234"} (sent encrypted under the connection key) or, where the protocol allows a
// clear PUK, {"clear":"12345678"} (sent as Base64 of its bytes). The IV counter advances as the
// agent's does: one step per credential, only for requests that reach their token operation.
class CredentialEncoder {
public:
    explicit CredentialEncoder(const std::array<unsigned char, 32>& connectionKey);
    ~CredentialEncoder();

    // The line as it is sent; false with a reason when a placeholder stands where no credential
    // goes. Lines without placeholders come back unchanged.
    bool Prepare(const std::string& line, std::string& request, std::string& error);

    const std::array<unsigned char, 16>& Counter() const { return counter; }

private:
    std::array<unsigned char, 32> key;
    std::array<unsigned char, 16> counter {};
};
