/*
 * Standard padded Base64: Encode maps each 3 input bytes to 4 alphabet characters, and Decode maps
 * them back through an inverse table built at compile time. EncodedLen and DecodedLen only
 * estimate sizes from lengths; Decode sizes its own result and stops at the first byte outside the
 * alphabet, padding and the terminator included.
 */
#include "util/Base64Utils.h"

#include <array>
#include <cstring>

namespace Base64Utils {

namespace {

constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts at 64, the mark for "not in the alphabet", so "=" and the terminating zero
// both end Decode's scan.
constexpr std::array<unsigned char, 256> MakeInverse()
{
    std::array<unsigned char, 256> table {};
    for (auto& entry : table)
        entry = 64;
    for (unsigned char i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(basis_64[i])] = i;
    return table;
}

constexpr std::array<unsigned char, 256> pr2six = MakeInverse();

} // namespace

size_t EncodedLen(size_t n)
{
    // Example: n = 4 gives (6 / 3) * 4 + 1 = 9, eight characters and the terminator.
    return ((n + 2) / 3) * 4 + 1;
}

int DecodedLen(const char* text)
{
    if (text == nullptr)
        return 0;
    const size_t length = std::strlen(text);
    if (length < 2)
        return 0;
    // Example: "QUI=" has length 4, giving 3, less one for the trailing "=", so 2.
    int result = static_cast<int>((length / 4) * 3);
    if (text[length - 1] == '=')
        --result;
    if (text[length - 2] == '=')
        --result;
    return result;
}

std::string Encode(const unsigned char* bytes, size_t n)
{
    std::string out;
    out.reserve(EncodedLen(n));
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        out += basis_64[bytes[i] >> 2];
        out += basis_64[((bytes[i] & 0x03) << 4) | (bytes[i + 1] >> 4)];
        out += basis_64[((bytes[i + 1] & 0x0F) << 2) | (bytes[i + 2] >> 6)];
        out += basis_64[bytes[i + 2] & 0x3F];
    }
    // One leftover byte becomes two characters and "==", two leftover bytes become three
    // characters and "=".
    if (i < n) {
        out += basis_64[bytes[i] >> 2];
        if (i + 1 == n) {
            out += basis_64[(bytes[i] & 0x03) << 4];
            out += "==";
        } else {
            out += basis_64[((bytes[i] & 0x03) << 4) | (bytes[i + 1] >> 4)];
            out += basis_64[(bytes[i + 1] & 0x0F) << 2];
            out += '=';
        }
    }
    return out;
}

std::vector<unsigned char> Decode(const char* text)
{
    std::vector<unsigned char> out;
    if (text == nullptr)
        return out;
    auto in = reinterpret_cast<const unsigned char*>(text);
    size_t count = 0;
    while (pr2six[in[count]] < 64)
        ++count;
    out.reserve((count + 3) / 4 * 3);

    size_t remaining = count;
    // Strictly greater than 4, so the final group, even a full one, is left to the tail steps
    // below.
    while (remaining > 4) {
        out.push_back(static_cast<unsigned char>(pr2six[in[0]] << 2 | pr2six[in[1]] >> 4));
        out.push_back(static_cast<unsigned char>(pr2six[in[1]] << 4 | pr2six[in[2]] >> 2));
        out.push_back(static_cast<unsigned char>(pr2six[in[2]] << 6 | pr2six[in[3]]));
        in += 4;
        remaining -= 4;
    }
    // The last group of 1 to 4 characters: 1 yields nothing, 2 one byte, 3 two, 4 three.
    if (remaining > 1)
        out.push_back(static_cast<unsigned char>(pr2six[in[0]] << 2 | pr2six[in[1]] >> 4));
    if (remaining > 2)
        out.push_back(static_cast<unsigned char>(pr2six[in[1]] << 4 | pr2six[in[2]] >> 2));
    if (remaining > 3)
        out.push_back(static_cast<unsigned char>(pr2six[in[2]] << 6 | pr2six[in[3]]));
    return out;
}

} // namespace Base64Utils
