// UTF-8 checks of decrypted PINs and PUKs.
#include "FuzzCheck.h"
#include "util/Utf8Utils.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The agent's rule written another way: the count of leading one bits of a lead byte gives the
// sequence length (0: one byte; 2 to 6: that many bytes; 1, 7, 8: malformed); every following
// byte is 10xxxxxx; ED A0..ED BF (a UTF-16 surrogate in three bytes) is refused.
bool Lenient(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned lead = static_cast<unsigned char>(text[i]);
        int ones = 0;
        while (ones < 8 && (lead & (0x80u >> ones)) != 0)
            ++ones;
        if (ones == 1 || ones > 6)
            return false;
        const size_t length = ones == 0 ? 1 : static_cast<size_t>(ones);
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2)
                return false;
        }
        if (lead == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0)
            return false;
        i += length;
    }
    return true;
}

// Well-formed UTF-8 in the strict sense (shortest forms, no surrogates, at most U+10FFFF),
// decoded to code points; the agent's rule accepts all of it.
bool Strict(std::string_view text, int& codePoints)
{
    codePoints = 0;
    bool zero = false;
    for (size_t i = 0; i < text.size();) {
        const unsigned b0 = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t value = 0;
        if (b0 < 0x80) {
            length = 1;
            value = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            value = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            value = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            value = b0 & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (b & 0x3F);
        }
        const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < shortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        zero = zero || value == 0; // the count stops at the first zero byte
        codePoints += zero ? 0 : 1;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int characters = -7;
    int bytes = -7;
    const bool valid = Utf8Utils::IsValid(text, &characters, &bytes);
    FUZZ_CHECK(valid == Lenient(text));
    FUZZ_CHECK(Utf8Utils::Len(text) == (valid ? characters : -1));
    if (valid) {
        FUZZ_CHECK(bytes == static_cast<int>(size));
        // Characters are the bytes that are not 10xxxxxx, up to the first zero byte.
        int leads = 0;
        for (size_t i = 0; i < size && data[i] != 0; ++i)
            leads += (data[i] & 0xC0) != 0x80;
        FUZZ_CHECK(characters == leads);
    } else {
        FUZZ_CHECK(characters == -7 && bytes == -7);
    }

    int codePoints = 0;
    if (Strict(text, codePoints))
        FUZZ_CHECK(valid && characters == codePoints);
    return 0;
}
