/*
 * Checks byte strings against the UTF-8 lead and continuation rules and counts their characters.
 * IsValid first walks from lead byte to lead byte and rejects bad leads, encoded surrogates and
 * short or wrong continuations. A second pass then counts characters, and the results are written
 * through whichever out-pointers are given. Len wraps IsValid and returns the count, or -1 for
 * malformed text.
 */
#include "util/Utf8Utils.h"

namespace Utf8Utils {

namespace {

// Gives the number of continuation bytes a lead byte announces; for example, 0xE2 gives 2. A
// continuation byte (0x80 to 0xBF) in lead position, or 0xFE or 0xFF, gives -1.
int ContinuationBytes(unsigned char lead)
{
    if (lead < 0x80)
        return 0;
    if (lead >= 0xC0 && lead <= 0xDF)
        return 1;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 2;
    if (lead >= 0xF0 && lead <= 0xF7)
        return 3;
    if (lead >= 0xF8 && lead <= 0xFB)
        return 4;
    if (lead == 0xFC || lead == 0xFD)
        return 5;
    return -1;
}

} // namespace

bool IsValid(std::string_view text, int* characters, int* bytes)
{
    const size_t length = text.size();
    for (size_t i = 0; i < length;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int follow = ContinuationBytes(lead);
        if (follow < 0)
            return false;
        // 0xED 0xA0..0xBF would encode a UTF-16 surrogate.
        if (lead == 0xED && i + 1 < length && (static_cast<unsigned char>(text[i + 1]) & 0xA0) == 0xA0)
            return false;
        for (int k = 1; k <= follow; ++k) {
            // A sequence cut off by the end of the text fails: for "\xE2\x82" (length 2), k = 2
            // gives i + 2 >= 2.
            if (i + k >= length)
                return false;
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF)
                return false;
        }
        i += static_cast<size_t>(follow) + 1;
    }

    // Counts every byte that is not a continuation byte and stops at the first zero byte. So
    // "a\0b" reports 1 character but 3 bytes.
    int count = 0;
    for (char c : text) {
        if (c == '\0')
            break;
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    if (characters != nullptr)
        *characters = count;
    if (bytes != nullptr)
        *bytes = static_cast<int>(length);
    return true;
}

int Len(std::string_view text)
{
    int characters = 0;
    return IsValid(text, &characters, nullptr) ? characters : -1;
}

} // namespace Utf8Utils
