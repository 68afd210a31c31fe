// Base64 of credentials, keys and certificate values that servers send.
#include "FuzzCheck.h"
#include "util/Base64Utils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Bit by bit: every alphabet character before the first other one adds six bits, and each full
// eight bits make a byte; left-over bits are dropped.
std::vector<unsigned char> Reference(const char* text)
{
    std::vector<unsigned char> out;
    uint32_t bits = 0;
    int held = 0;
    for (const char* c = text; Sextet(static_cast<unsigned char>(*c)) >= 0; ++c) {
        bits = (bits << 6) | static_cast<uint32_t>(Sextet(static_cast<unsigned char>(*c)));
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<unsigned char>(bits >> held));
            bits &= (1u << held) - 1;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Any bytes as a text: decoding stops at the first character outside the alphabet.
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(Base64Utils::Decode(text.c_str()) == Reference(text.c_str()));

    // DecodedLen reads the length and the last two characters only.
    const size_t length = std::strlen(text.c_str());
    int expected = 0;
    if (length >= 2)
        expected = static_cast<int>(length / 4 * 3) - (text[length - 1] == '=') - (text[length - 2] == '=');
    FUZZ_CHECK(Base64Utils::DecodedLen(text.c_str()) == expected);

    // The same bytes encoded and decoded again.
    const std::string encoded = Base64Utils::Encode(data, size);
    FUZZ_CHECK(encoded.size() + 1 == Base64Utils::EncodedLen(size));
    FUZZ_CHECK(Base64Utils::DecodedLen(encoded.c_str()) == static_cast<int>(size));
    FUZZ_CHECK(Base64Utils::Decode(encoded.c_str()) == std::vector<unsigned char>(data, data + size));
    return 0;
}
