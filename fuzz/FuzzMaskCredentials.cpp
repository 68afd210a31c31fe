// The masking of clear PUKs before a request reaches the log.
#include "FuzzCheck.h"
#include "protocol/JsonObject.h"
#include "protocol/MessageMask.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

bool IsClearCredential(const char* name)
{
    return std::strcmp(name, "puk") == 0 || std::strcmp(name, "old_puk") == 0;
}

// How json-c writes the value inside its quotes in the compact form the masking writes.
std::string Escaped(const std::string& value)
{
    JsonObjectPtr text(json_object_new_string_len(value.data(), static_cast<int>(value.size())));
    const std::string quoted = json_object_to_json_string_ext(text.get(), JSON_C_TO_STRING_PLAIN);
    return quoted.substr(1, quoted.size() - 2);
}

} // namespace

// The property, for an input that json-c reads as an object with a string member "puk" or
// "old_puk" whose value V has at least 8 bytes: the output holds neither V nor V as json-c
// escapes it. It is checked only where it must hold whatever the masking does internally:
// - the input has no backslash, so every string's text is its value and the member's text in
//   the input is V itself;
// - V occurs exactly once in the input (that text), so no other part of it (another member, a
//   comment, bytes after the object or after a zero byte) legitimately carries it;
// - V holds no 'x' (the mask's letter) and no '"', so no occurrence can be made of mask or quote
//   characters around the replaced value;
// - neither form occurs in json-c's writing of the object without its PUK members, which the
//   masking may write instead of the input text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string message(reinterpret_cast<const char*>(data), size);
    const std::string masked = MaskClearCredentials(message);
    // The log quote is the masked text, cut at 4 KiB with the message's length noted.
    const std::string quoted = QuoteRequestForLog(message);
    if (masked.size() <= REQUEST_QUOTE_LIMIT) {
        FUZZ_CHECK(quoted == masked);
    } else {
        const std::string note = "... [" + std::to_string(message.size()) + " bytes in all]";
        FUZZ_CHECK(quoted.size() <= REQUEST_QUOTE_LIMIT + note.size());
        FUZZ_CHECK(quoted.compare(quoted.size() - note.size(), note.size(), note) == 0);
        FUZZ_CHECK(masked.compare(0, quoted.size() - note.size(), quoted, 0, quoted.size() - note.size()) == 0);
    }

    if (message.find('\\') != std::string::npos)
        return 0;
    JsonObjectPtr root(json_tokener_parse(message.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return 0;
    JsonObjectPtr rest(json_object_new_object());
    std::string values[2];
    int count = 0;
    json_object_object_foreach(root.get(), name, value)
    {
        if (IsClearCredential(name)) {
            if (json_object_is_type(value, json_type_string) && count < 2)
                values[count++].assign(json_object_get_string(value),
                                       static_cast<size_t>(json_object_get_string_len(value)));
        } else {
            json_object_object_add(rest.get(), name, json_object_get(value));
        }
    }
    const std::string others = json_object_to_json_string_ext(rest.get(), JSON_C_TO_STRING_PLAIN);
    for (int i = 0; i < count; ++i) {
        const std::string& value = values[i];
        const std::string escaped = Escaped(value);
        if (value.size() < 8 || value.find_first_of("x\"") != std::string::npos || Occurrences(message, value) != 1
            || others.find(value) != std::string::npos || others.find(escaped) != std::string::npos)
            continue;
        FUZZ_CHECK(masked.find(value) == std::string::npos);
        FUZZ_CHECK(masked.find(escaped) == std::string::npos);
    }
    return 0;
}
