/*
 * Prepares request lines for sending by replacing placeholder objects in credential members with
 * encrypted or Base64 text. A CredentialEncoder keeps the connection key and a 16-byte IV counter
 * across calls, so Prepare must see the requests in the order they are sent. Each credential is
 * encrypted under the counter advanced by its slot plus one. After a request with credentials that
 * would reach the token operation, the counter moves on by the number of slots. Lines that are not
 * JSON objects pass through unchanged and leave the counter untouched.
 */
#include "CredentialEncoder.h"

#include "protocol/JSONParserTaviro.h"
#include "protocol/JsonObject.h"
#include "util/Base64Utils.h"
#include "util/CryptoUtils.h"
#include "util/OpenSslPtr.h"
#include "util/Wipe.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <openssl/crypto.h>
#include <vector>

namespace {

using CredentialSlots = std::vector<std::vector<std::string>>;

// The credential members of a command in the order the agent decrypts them, a slot filled by one
// of one or two names; empty for a command without credentials. Read from the agent's own member
// table, so a new command needs nothing here.
CredentialSlots CredentialOrder(const std::string& command)
{
    CredentialSlots order;
    for (const TaviroMember& member : JSONParserTaviro::Members(command)) {
        const size_t slot = CredentialSlot(member.field);
        if (slot == NO_CREDENTIAL)
            continue;
        // Slots may be numbered with gaps; resizing fills them with empty lists, so the size is
        // always the highest slot plus one.
        if (order.size() <= slot)
            order.resize(slot + 1);
        order[slot].push_back(member.name);
    }
    return order;
}

// Whether the agent's handler lets the request through to its token operation: it parses and
// carries every required value.
bool ReachesTokenOperation(const std::string& command, const std::string& request)
{
    TaviroRequest parsed;
    // The request is parsed with the same member table the agent uses, and a parse failure means
    // the token operation is never reached.
    if (JSONParserTaviro::ReadRequest(request, JSONParserTaviro::Members(command), parsed) != ReadStatus::Ok)
        return false;
    for (const TaviroMember& member : JSONParserTaviro::Members(command)) {
        if (member.required && parsed.Text(member.field)->empty())
            return false;
    }
    // generate_key_pair also needs a key type of "RSA" or "EC".
    return command != "generate_key_pair" || parsed.keyType == "RSA" || parsed.keyType == "EC";
}

// AES-256-CBC with the cipher's default padding adds at most one 16-byte block, which the extra 32
// bytes cover. A 4-byte PIN gives one block, which is 24 Base64 characters. Any OpenSSL failure
// yields an empty string.
std::string Encrypt(const std::string& clear, const unsigned char* key, const unsigned char* iv)
{
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(clear.size() + 32);
    int written = 0;
    int final = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1
        || EVP_EncryptUpdate(context.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(clear.data()),
                             static_cast<int>(clear.size()))
               != 1
        || EVP_EncryptFinal_ex(context.get(), out.data() + written, &final) != 1)
        return {};
    return Base64Utils::Encode(out.data(), static_cast<size_t>(written) + static_cast<size_t>(final));
}

// A placeholder object: {"encrypt": text} or {"clear": text}.
bool Placeholder(json_object* value, std::string& kind, std::string& text)
{
    // Only an object with exactly one member counts as a placeholder.
    if (!json_object_is_type(value, json_type_object) || json_object_object_length(value) != 1)
        return false;
    json_object_object_foreach(value, name, inner)
    {
        if ((std::strcmp(name, "encrypt") != 0 && std::strcmp(name, "clear") != 0)
            || !json_object_is_type(inner, json_type_string))
            return false;
        kind = name;
        // The length comes from json-c, so a text with embedded NUL bytes is copied whole.
        text.assign(json_object_get_string(inner), static_cast<size_t>(json_object_get_string_len(inner)));
    }
    return true;
}

} // namespace

CredentialEncoder::CredentialEncoder(const std::array<unsigned char, 32>& connectionKey)
    : key(connectionKey)
{
}

CredentialEncoder::~CredentialEncoder()
{
    OPENSSL_cleanse(key.data(), key.size());
}

bool CredentialEncoder::Prepare(const std::string& line, std::string& request, std::string& error)
{
    // The line is preset as the request, so every early return sends it unchanged.
    request = line;
    JsonObjectPtr root(json_tokener_parse(line.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return true;
    json_object* commandValue = nullptr;
    const std::string command = json_object_object_get_ex(root.get(), "command", &commandValue)
                                        && json_object_is_type(commandValue, json_type_string)
                                    ? json_object_get_string(commandValue)
                                    : "";
    const CredentialSlots order = CredentialOrder(command);

    bool placeholders = false;
    std::string kind, text;
    json_object_object_foreach(root.get(), name, value)
    {
        if (!Placeholder(value, kind, text))
            continue;
        placeholders = true;
        bool known = false;
        for (size_t slot = 0; slot < order.size(); ++slot) {
            for (const std::string& member : order[slot]) {
                if (member != name)
                    continue;
                known = true;
                // The credential in slot i is decrypted with the counter advanced by i + 1.
                std::array<unsigned char, 16> iv = counter;
                CryptoUtils::ModifyIV(iv.data(), 16, static_cast<unsigned char>(slot + 1));
                const std::string sent =
                    kind == "encrypt"
                        ? Encrypt(text, key.data(), iv.data())
                        : Base64Utils::Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
                // Replaces the placeholder object under the same member name with the resulting
                // string.
                json_object_object_add(root.get(), name, json_object_new_string(sent.c_str()));
            }
        }
        // The clear text is wiped after each placeholder, including one that names no credential.
        WipeString(text);
        // A placeholder in a non-credential member fails the whole line before the counter moves.
        if (!known) {
            error = std::string("no credential goes into \"") + name + "\" of "
                    + (command.empty() ? "this request" : command);
            return false;
        }
    }
    if (!placeholders && order.empty())
        return true;
    // The request is serialized again only when placeholders changed it, without escaping slashes,
    // which Base64 may contain.
    if (placeholders)
        request = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    // Only commands with credentials step the IV, and only once their request reaches the card.
    if (!order.empty() && ReachesTokenOperation(command, request))
        CryptoUtils::ModifyIV(counter.data(), 16, static_cast<unsigned char>(order.size()));
    return true;
}
