#include "token/Credentials.h"

#include "util/Base64Utils.h"
#include "util/CryptoUtils.h"
#include "util/IvSequence.h"
#include "util/Utf8Utils.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

namespace TokenToolsPKCS11Taviro {

CredentialSet::CredentialSet(std::initializer_list<std::pair<const char*, bool>> texts)
{
    for (const auto& [text, encrypted] : texts) {
        Credential credential;
        credential.text = text;
        credential.encrypted = encrypted;
        credentials.push_back(credential);
    }
}

CredentialSet::~CredentialSet()
{
    for (Credential& credential : credentials)
        OPENSSL_cleanse(credential.value, sizeof credential.value);
}

bool CredentialSet::CheckEncodedLengths()
{
    bool any = false;
    for (Credential& credential : credentials) {
        credential.decodedLength = Base64Utils::DecodedLen(credential.text);
        credential.tooLong = credential.decodedLength > MAX_CIPHERTEXT;
        any = any || credential.tooLong;
    }
    return any;
}

void CredentialSet::Decrypt(const ConnectionKey& connection, const std::function<void(size_t)>& afterFailure)
{
    for (size_t i = 0; i < credentials.size(); ++i) {
        Credential& credential = credentials[i];
        CryptoUtils::ModifyIV(connection.iv, 16, 1);

        std::vector<unsigned char> decoded = Base64Utils::Decode(credential.text);
        if (credential.encrypted) {
            // Room for the ciphertext and one more block, as the cipher may write that much.
            unsigned char plain[MAX_CIPHERTEXT + 16 + 16];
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
            OPENSSL_cleanse(plain, sizeof plain);
        } else {
            // A clear credential is its bytes up to the first zero byte.
            const auto end = std::find(decoded.begin(), decoded.end(), 0);
            const auto length = static_cast<uint32_t>(end - decoded.begin());
            if (length > MAX_VALUE) {
                credential.tooLong = true;
                credential.decodedLength = static_cast<int32_t>(length);
            } else {
                std::copy(decoded.begin(), end, credential.value);
                credential.length = length;
            }
        }
        OPENSSL_cleanse(decoded.data(), decoded.size());
        if (credential.failed)
            afterFailure(i);
    }
}

unsigned CredentialSet::TooLongMask() const
{
    unsigned mask = 0;
    for (size_t i = 0; i < credentials.size(); ++i)
        mask |= credentials[i].tooLong ? (1u << i) : 0u;
    return mask;
}

unsigned CredentialSet::FailedMask() const
{
    unsigned mask = 0;
    for (size_t i = 0; i < credentials.size(); ++i)
        mask |= credentials[i].failed ? (1u << i) : 0u;
    return mask;
}

int32_t CredentialSet::Chars(size_t i) const
{
    const Credential& credential = credentials[i];
    return Utf8Utils::Len(std::string_view(reinterpret_cast<const char*>(credential.value), credential.length));
}

} // namespace TokenToolsPKCS11Taviro
