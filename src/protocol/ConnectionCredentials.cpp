#include "protocol/ConnectionCredentials.h"

#include "util/Base64Utils.h"
#include "util/CryptoUtils.h"
#include "util/IvSequence.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

ConnectionCredentials::ConnectionCredentials(const ConnectionKey& connection, std::span<const std::string> texts,
                                             bool firstEncrypted)
    : Credentials(texts.size())
    , connection(connection)
    , texts(texts)
    , firstEncrypted(firstEncrypted)
{
}

ConnectionCredentials::~ConnectionCredentials()
{
    Finish();
}

void ConnectionCredentials::Wait()
{
    connection.turn.Acquire();
}

bool ConnectionCredentials::CheckEncodedLengths()
{
    bool any = false;
    for (size_t i = 0; i < credentials.size(); ++i) {
        Credential& credential = credentials[i];
        credential.decodedLength = Base64Utils::DecodedLen(texts[i].c_str());
        credential.tooLong = credential.decodedLength > MAX_CIPHERTEXT;
        any = any || credential.tooLong;
    }
    return any;
}

void ConnectionCredentials::Decrypt(const std::function<void(size_t)>& afterFailure)
{
    for (size_t i = stepped; i < credentials.size(); ++i) {
        CryptoUtils::ModifyIV(connection.iv, 16, 1);
        stepped = i + 1;
        DecryptOne(i);
        if (credentials[i].failed)
            afterFailure(i);
    }
}

void ConnectionCredentials::DecryptOne(size_t i)
{
    Credential& credential = credentials[i];
    std::vector<unsigned char> decoded = Base64Utils::Decode(texts[i].c_str());
    if (i > 0 || firstEncrypted) {
        // Room for the ciphertext and one more block, as the cipher may write that much.
        SecureArray<unsigned char, MAX_CIPHERTEXT + 16 + 16> plain;
        uint32_t length = 0;
        const bool fits = decoded.size() <= MAX_CIPHERTEXT;
        const int result = fits ? CryptoUtils::AESDecrypt(decoded.data(), static_cast<uint32_t>(decoded.size()),
                                                          connection.key, connection.iv, plain, &length)
                                : CryptoUtils::AES_UPDATE_FAILED;
        if (result != CryptoUtils::AES_OK) {
            credential.failed = true;
        } else if (length > MAX_VALUE) {
            // Never cut a credential short: refuse it as too long.
            credential.tooLong = true;
            credential.decodedLength = static_cast<int32_t>(length);
        } else {
            std::memcpy(credential.value, plain, length);
            credential.length = length;
        }
        plain.Wipe();
    } else {
        // A clear credential is its bytes up to the first zero byte.
        const auto end = std::find(decoded.begin(), decoded.end(), 0);
        const auto length = static_cast<uint32_t>(end - decoded.begin());
        if (length > MAX_VALUE) {
            credential.tooLong = true;
            credential.decodedLength = static_cast<int32_t>(length);
        } else {
            std::copy(decoded.begin(), end, credential.value.data());
            credential.length = length;
        }
    }
    OPENSSL_cleanse(decoded.data(), decoded.size());
}

void ConnectionCredentials::Finish()
{
    if (stepped < credentials.size()) {
        CryptoUtils::ModifyIV(connection.iv, 16, static_cast<unsigned char>(credentials.size() - stepped));
        stepped = credentials.size();
    }
    connection.turn.Finish();
}
