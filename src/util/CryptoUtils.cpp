/*
 * Wraps OpenSSL's EVP interface for one-shot AES-256-CBC decryption, and steps an IV as a
 * big-endian counter.
 */
#include "util/CryptoUtils.h"

#include "util/OpenSslPtr.h"

#include <climits>

namespace CryptoUtils {

Decrypted AESDecrypt(const unsigned char* input, uint32_t inputLength, const unsigned char* key,
                     const unsigned char* iv, unsigned char* output, uint32_t* outputLength)
{
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context)
        return Decrypted::NoContext;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return Decrypted::InitFailed;
    // EVP takes the length as an int, so longer input is refused before the cast could wrap.
    if (inputLength > INT_MAX)
        return Decrypted::UpdateFailed;
    int updated = 0;
    if (EVP_DecryptUpdate(context.get(), output, &updated, input, static_cast<int>(inputLength)) != 1)
        return Decrypted::UpdateFailed;
    *outputLength = static_cast<uint32_t>(updated);
    int finished = 0;
    if (EVP_DecryptFinal_ex(context.get(), output + updated, &finished) != 1)
        return Decrypted::FinalFailed;
    *outputLength = static_cast<uint32_t>(updated + finished);
    return Decrypted::Ok;
}

void ModifyIV(unsigned char* iv, uint32_t length, unsigned char increment)
{
    unsigned carry = increment;
    // Stops as soon as no carry is left. Example: length 2, bytes 0x00 0xFF plus 2: the last byte
    // sums to 0x101, keeps 0x01 and carries 1, making the first byte 0x01.
    for (uint32_t i = length; i > 0 && carry != 0; --i) {
        const unsigned sum = iv[i - 1] + carry;
        iv[i - 1] = static_cast<unsigned char>(sum & 0xFF);
        carry = sum > 0xFF ? 1 : 0;
    }
}

} // namespace CryptoUtils
