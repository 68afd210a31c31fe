#include "util/TextEscape.h"

#include <cstdio>

namespace TextEscape {

namespace {

// The value is masked to one byte so it always prints as two hex digits; the longest prefix plus
// two digits and the terminator fits in piece.
void AppendHex(std::string& out, const char* prefix, unsigned value)
{
    char piece[12];
    std::snprintf(piece, sizeof piece, "%s%02x", prefix, value & 0xffU);
    out += piece;
}

// The length of the well-formed UTF-8 sequence at the start of text (shortest form, no
// surrogates, at most U+10FFFF); 0 when there is none.
size_t SequenceLength(std::string_view text)
{
    // ForTerminal only passes a non-empty view, so byte(0) is read without a check.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    // Lead bytes 0xC0 and 0xC1 can only start overlong forms, and 0xF5 and up start values past
    // U+10FFFF, so they fall through and return 0.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        minimum = 0x80;
        value = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        minimum = 0x800;
        value = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        minimum = 0x10000;
        value = lead & 0x07U;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the text counts as malformed.
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0U) != 0x80)
            return 0;
        value = (value << 6) | (byte(i) & 0x3fU);
    }
    // Example: E0 80 80 decodes to 0, which is below 0x800, so it is rejected as overlong. ED A0
    // 80 decodes to 0xD800, a surrogate, and is rejected too.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return length;
}

} // namespace

std::string ForTerminal(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7f)
                AppendHex(out, "\\x", c);
            else
                out += static_cast<char>(c);
            ++at;
            continue;
        }
        // On a malformed sequence only the lead byte is escaped. Scanning goes on at the next
        // byte, so a valid sequence right after it still passes through.
        const size_t length = SequenceLength(text.substr(at));
        if (length == 0) {
            AppendHex(out, "\\x", c);
            ++at;
            continue;
        }
        // U+0080 to U+009F: C2 80 to C2 9F.
        if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f)
            AppendHex(out, "\\u00", static_cast<unsigned char>(text[at + 1]));
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

} // namespace TextEscape
