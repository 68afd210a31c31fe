#include "protocol/MessageMask.h"

#include "protocol/JsonObject.h"

#include <cstring>
#include <regex>

namespace {

bool IsClearCredential(const char* name)
{
    return std::strcmp(name, "old_puk") == 0 || std::strcmp(name, "puk") == 0;
}

} // namespace

std::string MaskClearCredentials(const std::string& message)
{
    // The usual spelling, also in a text cut short or otherwise broken.
    static const std::regex member(R"re(("(?:old_puk|puk)"\s*:\s*")((?:[^"\\]|\\.)*))re");
    std::string masked = std::regex_replace(message, member, std::string("$1") + CLEAR_CREDENTIAL_MASK);

    // A member name written with escapes ("pu\u006b") still names the PUK: write the object anew.
    JsonObjectPtr root(json_tokener_parse(masked.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return masked;
    bool rewrite = false;
    json_object_object_foreach(root.get(), name, value)
    {
        if (IsClearCredential(name) && json_object_is_type(value, json_type_string)
            && std::strcmp(json_object_get_string(value), CLEAR_CREDENTIAL_MASK) != 0) {
            json_object_set_string(value, CLEAR_CREDENTIAL_MASK);
            rewrite = true;
        }
    }
    return rewrite ? json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN) : masked;
}
