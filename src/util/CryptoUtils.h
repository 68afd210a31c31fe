#pragma once

#include <cstdint>

// Decryption of the credentials a server sends: AES-256-CBC with PKCS#7 padding under the
// connection key, with the connection's IV counter.
namespace CryptoUtils {

enum class Decrypted {
    Ok,
    NoContext,
    InitFailed,
    UpdateFailed,
    FinalFailed, // bad padding (wrong key or IV), or not whole blocks
};

// output needs room for inputLength plus one block. outputLength holds the update step's bytes
// once that step succeeded and the whole plaintext length on success.
Decrypted AESDecrypt(const unsigned char* input, uint32_t inputLength, const unsigned char* key,
                     const unsigned char* iv, unsigned char* output, uint32_t* outputLength);

// Adds increment to the big-endian number of length bytes in place; a carry out of the first
// byte is dropped.
void ModifyIV(unsigned char* iv, uint32_t length, unsigned char increment);

} // namespace CryptoUtils
