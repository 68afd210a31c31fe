#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts from outside (server addresses, certificate names, card labels) made fit for a dialog
// line: what the user reads must be what is there, so nothing in them may reorder, hide or break
// the line they are shown in.
namespace DisplayText {

// The text with control, format (bidirectional marks and overrides, zero-width characters) and
// line or paragraph separator characters removed and malformed UTF-8 replaced by U+FFFD. A result
// of more than maxCharacters characters keeps its beginning and its end around a "…" in the
// middle, maxCharacters characters in all. Linear in the input.
std::string Clean(std::string_view utf8, size_t maxCharacters);

// True for the characters Clean removes.
bool Hidden(char32_t character);

} // namespace DisplayText
