/*
 * Decodes UTF-8 one character at a time, drops every character Hidden reports, and re-encodes the
 * rest, shortening the middle with an ellipsis when too many remain. Decoding never fails: any
 * byte that does not start a well-formed character becomes U+FFFD and decoding resumes at the next
 * byte, so a stray byte cannot swallow the valid text after it.
 */
#include "util/DisplayText.h"

#include <array>
#include <utility>
#include <vector>

namespace DisplayText {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The Unicode format characters (general category Cf) and the line and paragraph separators.
constexpr std::array<std::pair<char32_t, char32_t>, 21> HIDDEN_RANGES {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// One character from text at position; malformed, overlong and surrogate forms give U+FFFD and
// move one byte on.
char32_t Next(std::string_view text, size_t& position)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(position);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    // The lead byte's high bits give the sequence length and its payload bits; least is the
    // smallest value that needs that length, used below to reject overlong forms.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        // A continuation byte, or a lead above 0xF7, cannot start a character.
        ++position;
        return REPLACEMENT;
    }
    // A sequence cut off by the end of text is replaced instead of being read past the end.
    if (position + length > text.size()) {
        ++position;
        return REPLACEMENT;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(position + i);
        if ((next & 0xC0) != 0x80) {
            ++position;
            return REPLACEMENT;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // Example: bytes C0 80 decode to 0, below least 0x80, so they give U+FFFD; F4 90 80 80 decode
    // to 0x110000, above 0x10FFFF.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++position;
        return REPLACEMENT;
    }
    position += length;
    return value;
}

void Append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

bool Hidden(char32_t c)
{
    // C0 controls, DEL and the C1 controls are hidden along with the listed ranges.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    for (const auto& [first, last] : HIDDEN_RANGES) {
        if (c >= first && c <= last)
            return true;
    }
    return false;
}

std::string Clean(std::string_view utf8, size_t maxCharacters)
{
    std::vector<char32_t> kept;
    kept.reserve(utf8.size());
    for (size_t position = 0; position < utf8.size();) {
        const char32_t c = Next(utf8, position);
        if (!Hidden(c))
            kept.push_back(c);
    }
    std::string out;
    if (kept.size() <= maxCharacters) {
        for (const char32_t c : kept)
            Append(out, c);
        return out;
    }
    // With no room at all, not even the ellipsis fits, so the result is empty.
    if (maxCharacters == 0)
        return out;
    // Head takes the extra character when maxCharacters - 1 is odd. Example: 5 gives head 2 and
    // tail 2, "ab…yz"; 4 gives head 2 and tail 1, "ab…z".
    const size_t head = (maxCharacters - 1) / 2 + (maxCharacters - 1) % 2;
    const size_t tail = maxCharacters - 1 - head;
    for (size_t i = 0; i < head; ++i)
        Append(out, kept[i]);
    Append(out, 0x2026);
    for (size_t i = kept.size() - tail; i < kept.size(); ++i)
        Append(out, kept[i]);
    return out;
}

} // namespace DisplayText
