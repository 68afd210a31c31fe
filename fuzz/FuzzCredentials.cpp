// The credentials of a card-management request as a server sends them: up to three Base64 texts
// (split at '\n'), decoded, decrypted under a fixed connection key and checked against the
// limits. The first byte picks how many there are and whether the first is a clear PUK.
#include "FuzzCheck.h"
#include "protocol/ConnectionCredentials.h"
#include "util/CryptoUtils.h"
#include "util/IvSequence.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t count = 1 + data[0] % 3;
    const bool firstEncrypted = (data[0] & 0x80) == 0;
    std::vector<std::string> texts(count);
    size_t next = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n' && next + 1 < count)
            ++next;
        else
            texts[next] += static_cast<char>(data[i]);
    }

    static const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    std::array<unsigned char, 16> iv {};
    IvSequence sequence;
    {
        IvTurn turn(sequence, sequence.Arrive());
        ConnectionCredentials credentials({key, iv.data(), turn}, texts, firstEncrypted);
        credentials.Wait();
        if (credentials.CheckEncodedLengths() == 0) {
            unsigned failures = 0;
            credentials.Decrypt([&](size_t index) {
                FUZZ_CHECK(index < count);
                ++failures;
            });
            FUZZ_CHECK(failures == static_cast<unsigned>(__builtin_popcount(credentials.FailedMask())));
        }
        for (size_t i = 0; i < count; ++i) {
            // A value is never longer than its buffer, and a refused one is never there at all.
            FUZZ_CHECK(credentials[i].length <= CardManagement::Secret::MAX_VALUE);
            if ((credentials.FailedMask() | credentials.TooLongMask()) & (1u << i))
                FUZZ_CHECK(credentials[i].length == 0);
            const int32_t chars = credentials[i].Chars();
            FUZZ_CHECK(chars >= -1 && chars <= credentials[i].Bytes());
        }
        credentials.Finish();
    }
    // Whatever the texts, the connection's IV moved by exactly one step per credential.
    std::array<unsigned char, 16> expected {};
    CryptoUtils::ModifyIV(expected.data(), 16, static_cast<unsigned char>(count));
    FUZZ_CHECK(iv == expected);
    return 0;
}
