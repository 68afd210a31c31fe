#pragma once

#include <string_view>

namespace Utf8Utils {

// True when the text is well-formed in the agent's sense: lead and continuation bytes line up and
// no encoded surrogate appears; overlong, five- and six-byte forms pass. On success stores the
// character count (up to the first zero byte) and the byte length where the pointers are not null.
bool IsValid(std::string_view text, int* characters, int* bytes);

// Character count, or -1 for malformed text.
int Len(std::string_view text);

} // namespace Utf8Utils
