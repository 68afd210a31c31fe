#include "protocol/MessageMask.h"

#include "protocol/JsonObject.h"
#include "protocol/TaviroCommand.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The names of the members that carry a credential in clear ("old_puk", "puk"), from the
// commands' rows.
const std::vector<std::string_view>& ClearCredentialNames()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> found;
        for (const TaviroHandler::Command& command : TaviroHandler::Commands()) {
            for (const TaviroMember& member : command.members) {
                if (member.field == TaviroField::ClearCredential1
                    && std::find(found.begin(), found.end(), member.name) == found.end())
                    found.emplace_back(member.name);
            }
        }
        return found;
    }();
    return names;
}

bool IsClearCredential(std::string_view name)
{
    const auto& names = ClearCredentialNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The usual spelling, also in a text cut short or otherwise broken: wherever such a name stands
// quoted and is followed by a colon and an opening quote, the string after it (escapes
// included, up to its closing quote or the end of the text) becomes the mask. One pass, no
// backtracking.
std::string MaskQuotedMembers(std::string_view text)
{
    std::string masked;
    masked.reserve(text.size());
    size_t copied = 0;
    size_t at = text.find('"');
    while (at != std::string_view::npos) {
        size_t next = at + 1;
        for (std::string_view name : ClearCredentialNames()) {
            // The name between two quotes: at is the opening one.
            const size_t close = at + 1 + name.size();
            if (close >= text.size() || text.compare(at + 1, name.size(), name) != 0 || text[close] != '"')
                continue;
            size_t pos = close + 1;
            while (pos < text.size() && IsJsonSpace(text[pos]))
                ++pos;
            if (pos >= text.size() || text[pos] != ':')
                break;
            ++pos;
            while (pos < text.size() && IsJsonSpace(text[pos]))
                ++pos;
            if (pos >= text.size() || text[pos] != '"')
                break;
            const size_t valueStart = pos + 1;
            size_t valueEnd = valueStart;
            while (valueEnd < text.size() && text[valueEnd] != '"') {
                if (text[valueEnd] == '\\') {
                    if (valueEnd + 1 >= text.size())
                        break; // a lone backslash at the end stays, as it is no escape
                    ++valueEnd;
                }
                ++valueEnd;
            }
            masked.append(text.substr(copied, valueStart - copied));
            masked.append(CLEAR_CREDENTIAL_MASK);
            copied = valueEnd;
            next = valueEnd;
            break;
        }
        at = next < text.size() ? text.find('"', next) : std::string_view::npos;
    }
    masked.append(text.substr(copied));
    return masked;
}

} // namespace

std::string MaskClearCredentials(const std::string& message)
{
    // Only a text that names a PUK, or that hides a name behind escapes, can show one; most
    // requests need no parse here.
    const auto named = [&message](std::string_view name) { return message.find(name) != std::string::npos; };
    const auto& names = ClearCredentialNames();
    if (std::none_of(names.begin(), names.end(), named) && message.find('\\') == std::string::npos)
        return message;
    // A request the parsers can read is masked as they read it: json-c also takes single quotes
    // and escaped names ("pu\u006b"), and a lookalike inside another value must not mislead a
    // textual match. json-c's parser keeps its own bounded stack, so this is linear too.
    JsonObjectPtr root(json_tokener_parse(message.c_str()));
    if (root && json_object_is_type(root.get(), json_type_object)) {
        bool credential = false;
        json_object_object_foreach(root.get(), name, value)
        {
            if (IsClearCredential(name) && json_object_is_type(value, json_type_string)) {
                json_object_set_string(value, CLEAR_CREDENTIAL_MASK);
                credential = true;
            }
        }
        if (credential)
            return json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    }
    // Anything else is no request any parser takes, but a text cut short may still show a PUK.
    return MaskQuotedMembers(message);
}

std::string QuoteRequestForLog(const std::string& message)
{
    std::string quoted = MaskClearCredentials(message);
    if (quoted.size() <= REQUEST_QUOTE_LIMIT)
        return quoted;
    size_t cut = REQUEST_QUOTE_LIMIT;
    // Never end inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(quoted[cut]) & 0xC0) == 0x80)
        --cut;
    quoted.resize(cut);
    quoted += "... [" + std::to_string(message.size()) + " bytes in all]";
    return quoted;
}
