#pragma once

#include <string>
#include <string_view>

// Text from outside (a link's task, its address) made safe for a terminal line: a backslash
// becomes "\\", newline, carriage return and tab become "\n", "\r" and "\t", every other control
// byte (C0, DEL) "\xNN", a C1 control character (U+0080 to U+009F) "\u00NN", and a byte that
// is no part of well-formed UTF-8 "\xNN". Everything else is kept.
namespace TextEscape {

std::string ForTerminal(std::string_view text);

} // namespace TextEscape
