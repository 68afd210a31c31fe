#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Base64Utils {

// Buffer size the encoding of n bytes needs, terminator included.
size_t EncodedLen(size_t n);

// Bytes a padded Base64 text decodes to, judged from its length and last two characters only.
int DecodedLen(const char* text);

// Padded standard Base64, no line breaks.
std::string Encode(const unsigned char* bytes, size_t n);

// Decodes up to the first character outside the alphabet; the result holds exactly the
// decoded bytes, so a text whose real length disagrees with DecodedLen cannot overrun anything.
std::vector<unsigned char> Decode(const char* text);

} // namespace Base64Utils
