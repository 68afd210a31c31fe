// Reads a description of slots, tokens, objects and injected failures (format in Pkcs11Double.h).
// Strict on purpose: a misspelt member would otherwise leave a test describing a different card
// than it believes.

#include "DoubleState.h"

#include <json.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>

namespace pkcs11double {

namespace {

// Releases the root's reference when the unique_ptr in ParseDescription leaves scope, which frees
// the whole parsed tree with it.
struct JsonDeleter {
    void operator()(json_object* object) const { json_object_put(object); }
};
struct TokenerDeleter {
    void operator()(json_tokener* tokener) const { json_tokener_free(tokener); }
};

// Turns a parsed json-c tree into Description, Slot, Token, Object and FailureRule values. Every
// method returns false at the first problem after Fail has written "path: message" into the
// caller's string, so the message names the place, for example "slots[0].token.objects[2].id: not
// a hexadecimal text". Readers of optional members return true and leave their target untouched
// when the member is absent, which is how defaults from DefaultSlot survive.
class Parser {
public:
    explicit Parser(std::string& error)
        : error_(error)
    {
    }

    // Returning false lets callers write "return Fail(...)" or "ok || Fail(...)"; only the latest
    // message is kept.
    bool Fail(const std::string& where, const std::string& what)
    {
        error_ = where + ": " + what;
        return false;
    }

    // An object whose members are all among the allowed names.
    bool Members(json_object* object, const std::string& where, std::initializer_list<const char*> allowed)
    {
        // The check stops at the first name outside allowed and runs before any member is read, so
        // a misspelt member fails even when all other members are valid.
        if (!json_object_is_type(object, json_type_object))
            return Fail(where, "not an object");
        json_object_iter it {};
        json_object_object_foreachC(object, it)
        {
            bool known = false;
            for (const char* name : allowed)
                known = known || std::strcmp(name, it.key) == 0;
            if (!known)
                return Fail(where, std::string("unknown member \"") + it.key + "\"");
        }
        return true;
    }

    // Member lookup: false when absent; a JSON null is present with a null member.
    static bool Has(json_object* object, const char* name, json_object*& member)
    {
        // A JSON null counts as present with a null member, which is why callers that treat null
        // specially test member != nullptr after this.
        return json_object_object_get_ex(object, name, &member) != 0;
    }

    // A non-negative number, or a text such as "0xFFFF0200".
    bool Number(json_object* member, const std::string& where, unsigned long long& out)
    {
        // An integer whose signed reading is negative is rejected; otherwise the unsigned reading
        // is stored.
        if (json_object_is_type(member, json_type_int)) {
            if (json_object_get_int64(member) < 0)
                return Fail(where, "negative number");
            out = json_object_get_uint64(member);
            return true;
        }
        // strtoull with base 0 reads "0x10" as 16, "010" as 8 and "10" as 10. The text must be
        // non-empty, must not start with '-', must be used up entirely and must not overflow;
        // "12abc" fails. Floats, booleans and null fall through to "not a number".
        if (json_object_is_type(member, json_type_string)) {
            const char* text = json_object_get_string(member);
            char* end = nullptr;
            errno = 0;
            out = std::strtoull(text, &end, 0);
            if (*text != '\0' && *text != '-' && *end == '\0' && errno == 0)
                return true;
        }
        return Fail(where, "not a number");
    }

    // On failure out already holds the parsed value; with limit 255, "300" fails with "larger than
    // 255".
    bool Number(json_object* member, const std::string& where, unsigned long long limit, unsigned long long& out)
    {
        if (!Number(member, where, out))
            return false;
        return out <= limit || Fail(where, "larger than " + std::to_string(limit));
    }

    // Absent leaves out unchanged; a JSON null is present but is not a number, so it fails.
    bool Ulong(json_object* object, const char* name, const std::string& where, CK_ULONG& out)
    {
        json_object* member = nullptr;
        unsigned long long number = 0;
        if (!Has(object, name, member))
            return true;
        if (!Number(member, where + "." + name, number))
            return false;
        out = static_cast<CK_ULONG>(number);
        return true;
    }

    // Only JSON true or false; 0, 1 or "true" are rejected.
    bool Boolean(json_object* member, const std::string& where, bool& out)
    {
        if (!json_object_is_type(member, json_type_boolean))
            return Fail(where, "not true or false");
        out = json_object_get_boolean(member) != 0;
        return true;
    }

    // Hexadecimal digits; blanks and colons between bytes are allowed for readability.
    bool Hex(json_object* member, const std::string& where, Bytes& out)
    {
        if (!json_object_is_type(member, json_type_string))
            return Fail(where, "not a hexadecimal text");
        out.clear();
        // Holds the first digit of the byte being read, or -1 between bytes.
        int high = -1;
        for (const char* p = json_object_get_string(member); *p != '\0'; ++p) {
            // Separators are skipped only between bytes: "0a:1B" gives 0x0a 0x1b, while "0 a"
            // fails because the blank falls inside a byte. An empty text gives no bytes.
            if ((*p == ' ' || *p == ':') && high < 0)
                continue;
            int digit = -1;
            if (*p >= '0' && *p <= '9')
                digit = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                digit = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                digit = *p - 'A' + 10;
            if (digit < 0)
                return Fail(where, "not a hexadecimal text");
            if (high < 0) {
                high = digit;
            } else {
                out.push_back(static_cast<unsigned char>(high * 16 + digit));
                high = -1;
            }
        }
        // "abc" ends with high set, so it fails as an odd count.
        return high < 0 || Fail(where, "odd number of hexadecimal digits");
    }

    // A text as its UTF-8 bytes, or {"hex": "..."} for exact bytes.
    bool Text(json_object* member, const std::string& where, Bytes& out)
    {
        if (json_object_is_type(member, json_type_string)) {
            const char* text = json_object_get_string(member);
            out.assign(text, text + json_object_get_string_len(member));
            return true;
        }
        if (!json_object_is_type(member, json_type_object))
            return Fail(where, "neither a text nor {\"hex\": ...}");
        json_object* hex = nullptr;
        // The object may hold only "hex"; {} passes this check and then fails for having no hex
        // member.
        if (!Members(member, where, {"hex"}))
            return false;
        if (!Has(member, "hex", hex))
            return Fail(where, "no hex member");
        return Hex(hex, where + ".hex", out);
    }

    // A fixed-size PKCS#11 text field: blank-padded, never cut.
    template <size_t N>
    bool Padded(json_object* object, const char* name, const std::string& where, std::array<CK_UTF8CHAR, N>& field)
    {
        json_object* member = nullptr;
        if (!Has(object, name, member))
            return true;
        Bytes bytes;
        if (!Text(member, where + "." + name, bytes))
            return false;
        // Longer texts fail instead of being cut; shorter ones are padded.
        if (bytes.size() > N)
            return Fail(where + "." + name, std::to_string(bytes.size()) + " bytes do not fit " + std::to_string(N));
        // Filling first blanks out earlier contents, so "abc" into an 8-byte field becomes "abc"
        // followed by five blanks.
        field.fill(' ');
        std::copy(bytes.begin(), bytes.end(), field.begin());
        return true;
    }

    // Needs exactly two numbers of at most 255; [2, 40] gives major 2, minor 40. Absent leaves the
    // version unchanged.
    bool Version(json_object* object, const char* name, const std::string& where, CK_VERSION& version)
    {
        json_object* member = nullptr;
        if (!Has(object, name, member))
            return true;
        const std::string path = where + "." + name;
        if (!json_object_is_type(member, json_type_array) || json_object_array_length(member) != 2)
            return Fail(path, "not [major, minor]");
        unsigned long long major = 0;
        unsigned long long minor = 0;
        if (!Number(json_object_array_get_idx(member, 0), path, 255, major)
            || !Number(json_object_array_get_idx(member, 1), path, 255, minor))
            return false;
        version = {static_cast<CK_BYTE>(major), static_cast<CK_BYTE>(minor)};
        return true;
    }

    // Reads name and name + "_max". Either one alone sets both: pin_tries 3 gives 3 of 3,
    // pin_tries_max 5 gives 5 of 5. Both 2 and 5 give 2 of 5; 6 with a max of 5 fails. With
    // neither present the Pin is left uncounted as it was.
    bool Tries(json_object* object, const char* name, const std::string& where, Pin& pin)
    {
        const std::string triesName = name;
        const std::string maxName = triesName + "_max";
        json_object* member = nullptr;
        unsigned long long tries = 0;
        unsigned long long maxTries = 0;
        const bool hasTries = Has(object, triesName.c_str(), member);
        if (hasTries && !Number(member, where + "." + triesName, 255, tries))
            return false;
        const bool hasMax = Has(object, maxName.c_str(), member);
        if (hasMax && !Number(member, where + "." + maxName, 255, maxTries))
            return false;
        if (!hasTries && !hasMax)
            return true;
        pin.counted = true;
        pin.tries = static_cast<long>(hasTries ? tries : maxTries);
        pin.maxTries = static_cast<long>(hasMax ? maxTries : tries);
        return pin.tries <= pin.maxTries || Fail(where + "." + triesName, "more than " + maxName);
    }

    bool Class(json_object* member, const std::string& where, CK_OBJECT_CLASS& cls)
    {
        if (json_object_is_type(member, json_type_string)) {
            // A text that ClassByName knows wins; any other text must parse as a number.
            if (const std::optional<CK_OBJECT_CLASS> named = ClassByName(json_object_get_string(member))) {
                cls = *named;
                return true;
            }
        }
        unsigned long long number = 0;
        if (!Number(member, where, number))
            return Fail(where, "not data, certificate, public_key, private_key, secret_key or a number");
        cls = static_cast<CK_OBJECT_CLASS>(number);
        return true;
    }

    // A named constant ("rsa", "x509") or its number.
    bool Named(json_object* member, const std::string& where,
               std::initializer_list<std::pair<const char*, CK_ULONG>> names, CK_ULONG& out)
    {
        // An unknown name falls through to Number, so "0x3" is accepted but "dsa" fails as not a
        // number.
        if (json_object_is_type(member, json_type_string)) {
            for (const auto& [name, number] : names) {
                if (std::strcmp(name, json_object_get_string(member)) == 0) {
                    out = number;
                    return true;
                }
            }
        }
        unsigned long long number = 0;
        if (!Number(member, where, number))
            return false;
        out = static_cast<CK_ULONG>(number);
        return true;
    }

    bool ObjectDescription(json_object* json, const std::string& where, Object& object)
    {
        if (!Members(json, where,
                     {"class", "key_type", "certificate_type", "token", "private", "id", "label", "value", "subject",
                      "modulus", "modulus_bits", "public_exponent", "ec_params", "ec_point", "proof", "attributes"}))
            return false;
        json_object* member = nullptr;
        CK_OBJECT_CLASS cls = 0;
        // class is the only required member, and it is read first because later defaults depend on
        // it.
        if (!Has(json, "class", member))
            return Fail(where, "no class");
        if (!Class(member, where + ".class", cls))
            return false;
        object.SetUlong(CKA_CLASS, cls);

        CK_ULONG number = 0;
        // A null key_type is skipped, leaving whatever the object held.
        if (Has(json, "key_type", member) && member != nullptr) {
            if (!Named(member, where + ".key_type", {{"rsa", CKK_RSA}, {"ec", CKK_EC}}, number))
                return false;
            object.SetUlong(CKA_KEY_TYPE, number);
        }
        // Certificates default to X.509 before certificate_type is read, so an explicit type
        // overrides it.
        if (cls == CKO_CERTIFICATE)
            object.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
        if (Has(json, "certificate_type", member) && member != nullptr) {
            if (!Named(member, where + ".certificate_type", {{"x509", CKC_X_509}}, number))
                return false;
            object.SetUlong(CKA_CERTIFICATE_TYPE, number);
        }
        // A null token or private leaves the flag as it was.
        for (const auto& [name, type] : {std::pair {"token", CKA_TOKEN}, std::pair {"private", CKA_PRIVATE}}) {
            bool flag = false;
            if (Has(json, name, member) && member != nullptr) {
                if (!Boolean(member, where + "." + name, flag))
                    return false;
                object.SetFlag(type, flag);
            }
        }
        // Runs after class, types and flags are set and before the byte members, so anything it
        // adds can still be replaced or erased below.
        AddDefaultAttributes(object, true);

        struct ByteMember {
            const char* name;
            CK_ATTRIBUTE_TYPE type;
            bool text;
        };
        // Only label is read as text (UTF-8 or {"hex": ...}); every other member must be
        // hexadecimal. proof is stored under the first type after CKA_VENDOR_DEFINED.
        constexpr ByteMember kBytes[] = {
            {"id", CKA_ID, false},
            {"label", CKA_LABEL, true},
            {"value", CKA_VALUE, false},
            {"subject", CKA_SUBJECT, false},
            {"modulus", CKA_MODULUS, false},
            {"public_exponent", CKA_PUBLIC_EXPONENT, false},
            {"ec_params", CKA_EC_PARAMS, false},
            {"ec_point", CKA_EC_POINT, false},
            {"proof", CKA_VENDOR_DEFINED + 1, false},
        };
        for (const ByteMember& attribute : kBytes) {
            if (!Has(json, attribute.name, member))
                continue;
            // Null erases the attribute, including one added by AddDefaultAttributes.
            if (member == nullptr) {
                object.attributes.erase(attribute.type);
                continue;
            }
            Bytes bytes;
            const std::string path = where + "." + attribute.name;
            if (!(attribute.text ? Text(member, path, bytes) : Hex(member, path, bytes)))
                return false;
            object.attributes[attribute.type] = bytes;
        }
        // What a card derives itself unless the test says otherwise.
        if (cls == CKO_CERTIFICATE && !Has(json, "subject", member) && object.Find(CKA_VALUE) != nullptr)
            object.attributes[CKA_SUBJECT] = SubjectOfCertificate(*object.Find(CKA_VALUE));
        // An explicit number wins and null erases; when absent, the bit count is derived from a
        // modulus if one is still present, so a null modulus also leaves no derived bits.
        if (Has(json, "modulus_bits", member)) {
            if (member == nullptr) {
                object.attributes.erase(CKA_MODULUS_BITS);
            } else {
                unsigned long long bits = 0;
                if (!Number(member, where + ".modulus_bits", bits))
                    return false;
                object.SetUlong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(bits));
            }
        } else if (const Bytes* modulus = object.Find(CKA_MODULUS)) {
            object.SetUlong(CKA_MODULUS_BITS, BitLength(*modulus));
        }

        // Raw attributes keyed by type number, in any form strtoull base 0 reads, with hexadecimal
        // values. They are applied last, so they override every member above.
        if (Has(json, "attributes", member)) {
            const std::string path = where + ".attributes";
            if (!json_object_is_type(member, json_type_object))
                return Fail(path, "not an object");
            json_object_iter it {};
            json_object_object_foreachC(member, it)
            {
                char* end = nullptr;
                const unsigned long long type = std::strtoull(it.key, &end, 0);
                // An empty key or one with trailing characters such as "0x1g" is rejected.
                if (*it.key == '\0' || *end != '\0')
                    return Fail(path, std::string("\"") + it.key + "\" is not an attribute type");
                // A null value erases that type.
                if (it.val == nullptr) {
                    object.attributes.erase(type);
                    continue;
                }
                Bytes bytes;
                if (!Hex(it.val, path + "." + it.key, bytes))
                    return false;
                object.attributes[type] = bytes;
            }
        }
        return true;
    }

    bool TokenDescription(json_object* json, const std::string& where, Token& token)
    {
        if (!Members(json, where,
                     {"label",
                      "manufacturer",
                      "model",
                      "serial",
                      "utc_time",
                      "flags",
                      "min_pin",
                      "max_pin",
                      "max_session_count",
                      "max_rw_session_count",
                      "firmware",
                      "hardware",
                      "user_pin",
                      "so_pin",
                      "pin_tries",
                      "pin_tries_max",
                      "puk_tries",
                      "puk_tries_max",
                      "card_certificate_block",
                      "proof_on_generate",
                      "objects"}))
            return false;
        // Each absent member leaves the blank or default value from DefaultSlot; the first bad one
        // stops the chain.
        if (!Padded(json, "label", where, token.label) || !Padded(json, "manufacturer", where, token.manufacturer)
            || !Padded(json, "model", where, token.model) || !Padded(json, "serial", where, token.serial)
            || !Padded(json, "utc_time", where, token.utcTime) || !Ulong(json, "flags", where, token.flags)
            || !Ulong(json, "min_pin", where, token.minPin) || !Ulong(json, "max_pin", where, token.maxPin)
            || !Ulong(json, "max_session_count", where, token.maxSessionCount)
            || !Version(json, "firmware", where, token.firmware) || !Version(json, "hardware", where, token.hardware)
            || !Tries(json, "pin_tries", where, token.user) || !Tries(json, "puk_tries", where, token.so))
            return false;
        // Checked after both limits are read, so either one alone can make the defaults
        // inconsistent.
        if (token.minPin > token.maxPin)
            return Fail(where, "min_pin above max_pin");

        json_object* member = nullptr;
        Bytes bytes;
        // PINs are taken as text bytes; a {"hex": ...} form gives exact bytes.
        for (const auto& [name, pin] : {std::pair {"user_pin", &token.user}, std::pair {"so_pin", &token.so}}) {
            if (!Has(json, name, member))
                continue;
            if (!Text(member, where + "." + name, bytes))
                return false;
            pin->pin.assign(bytes.begin(), bytes.end());
        }
        // A card cannot hold a PIN that its own limits refuse; defaults included.
        for (const auto& [name, pin] : {std::pair {"user_pin", &token.user}, std::pair {"so_pin", &token.so}}) {
            // Sizes are in bytes and both PINs are checked even when only the limits changed:
            // min_pin 4 with user_pin "123" fails.
            if (pin->pin.size() < token.minPin || pin->pin.size() > token.maxPin)
                return Fail(where + "." + name, "\"" + pin->pin + "\" is outside min_pin..max_pin");
        }
        if (Has(json, "card_certificate_block", member)) {
            if (!Hex(member, where + ".card_certificate_block", token.certificateBlock))
                return false;
            // 65535 is the most that fits in the low 16 bits used below.
            if (token.certificateBlock.empty() || token.certificateBlock.size() > 0xFFFF)
                return Fail(where + ".card_certificate_block", "needs 1 to 65535 bytes");
            // A card with a block announces it, unless the test announces something else.
            token.maxRwSessionCount = 0xFFFF0000UL | token.certificateBlock.size();
        }
        // Read after the block, so an explicit max_rw_session_count replaces the announced value.
        if (!Ulong(json, "max_rw_session_count", where, token.maxRwSessionCount))
            return false;
        if (Has(json, "proof_on_generate", member)
            && !Boolean(member, where + ".proof_on_generate", token.proofOnGenerate))
            return false;

        // Objects are appended in array order; the first bad one stops with its index in the path.
        if (Has(json, "objects", member)) {
            if (!json_object_is_type(member, json_type_array))
                return Fail(where + ".objects", "not an array");
            for (size_t i = 0; i < json_object_array_length(member); ++i) {
                Object object;
                if (!ObjectDescription(json_object_array_get_idx(member, i),
                                       where + ".objects[" + std::to_string(i) + "]", object))
                    return false;
                token.objects.push_back(std::move(object));
            }
        }
        return true;
    }

    bool SlotDescription(json_object* json, const std::string& where, Slot& slot)
    {
        if (!Members(json, where, {"id", "description", "manufacturer", "flags", "token"}))
            return false;
        json_object* member = nullptr;
        unsigned long long id = 0;
        // id is required, and DefaultSlot supplies the blank-padded defaults before the other
        // members are read.
        if (!Has(json, "id", member))
            return Fail(where, "no id");
        if (!Number(member, where + ".id", id))
            return false;
        slot = DefaultSlot(static_cast<CK_SLOT_ID>(id));
        // A slot has no token unless the description gives a non-null token member.
        slot.token.reset();
        if (!Padded(json, "description", where, slot.description)
            || !Padded(json, "manufacturer", where, slot.manufacturer) || !Ulong(json, "flags", where, slot.flags))
            return false;
        // Cleared whatever flags said, so the description's flags never set token presence.
        slot.flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
        if (Has(json, "token", member) && member != nullptr) {
            // The token starts from the default blank-padded one, then the description overrides
            // it.
            slot.token = DefaultSlot(slot.id).token;
            return TokenDescription(member, where + ".token", *slot.token);
        }
        return true;
    }

    bool Rule(json_object* json, const std::string& where, FailureRule& rule)
    {
        if (!Members(json, where, {"function", "rv", "after", "times", "slot"}))
            return false;
        json_object* member = nullptr;
        // A function that is absent or is not a text fails with the same message.
        if (!Has(json, "function", member) || !json_object_is_type(member, json_type_string))
            return Fail(where, "no function name");
        const std::optional<Fn> function = FunctionByName(json_object_get_string(member));
        if (!function)
            return Fail(where + ".function", std::string("no modelled entry point ") + json_object_get_string(member));
        rule.function = *function;
        unsigned long long number = 0;
        if (!Has(json, "rv", member))
            return Fail(where, "no rv");
        if (!Number(member, where + ".rv", number))
            return false;
        rule.rv = static_cast<CK_RV>(number);
        if (Has(json, "after", member)) {
            // after and times are capped at 1000000000 so they fit the long fields; absent leaves
            // the rule's defaults.
            if (!Number(member, where + ".after", 1000000000, number))
                return false;
            rule.after = static_cast<long>(number);
        }
        if (Has(json, "times", member)) {
            if (!Number(member, where + ".times", 1000000000, number))
                return false;
            rule.times = static_cast<long>(number);
        }
        // A null slot leaves the rule's slot unset.
        if (Has(json, "slot", member) && member != nullptr) {
            if (!Number(member, where + ".slot", number))
                return false;
            rule.slot = static_cast<CK_SLOT_ID>(number);
        }
        return true;
    }

    bool DescriptionRoot(json_object* json, Description& out)
    {
        // Error paths below start at "slots" or "fail", not at "description".
        if (!Members(json, "description", {"slots", "fail"}))
            return false;
        json_object* member = nullptr;
        std::set<CK_SLOT_ID> ids;
        if (Has(json, "slots", member)) {
            if (!json_object_is_type(member, json_type_array))
                return Fail("slots", "not an array");
            for (size_t i = 0; i < json_object_array_length(member); ++i) {
                Slot slot;
                const std::string where = "slots[" + std::to_string(i) + "]";
                if (!SlotDescription(json_object_array_get_idx(member, i), where, slot))
                    return false;
                // Slot ids must be unique across the array; the second use fails with its own
                // index.
                if (!ids.insert(slot.id).second)
                    return Fail(where + ".id", "used twice");
                out.slots.push_back(std::move(slot));
            }
        }
        if (Has(json, "fail", member)) {
            if (!json_object_is_type(member, json_type_array))
                return Fail("fail", "not an array");
            for (size_t i = 0; i < json_object_array_length(member); ++i) {
                FailureRule rule;
                if (!Rule(json_object_array_get_idx(member, i), "fail[" + std::to_string(i) + "]", rule))
                    return false;
                out.rules.push_back(rule);
            }
        }
        return true;
    }

private:
    std::string& error_;
};

} // namespace

// Blank-fills every text field and gives the slot a token; numeric fields keep the defaults of
// Slot and Token. SlotDescription builds on this and removes the token unless one is described.
Slot DefaultSlot(CK_SLOT_ID id)
{
    Slot slot;
    slot.id = id;
    slot.description.fill(' ');
    slot.manufacturer.fill(' ');
    Token token;
    token.label.fill(' ');
    token.manufacturer.fill(' ');
    token.model.fill(' ');
    token.serial.fill(' ');
    token.utcTime.fill(' ');
    slot.token = std::move(token);
    return slot;
}

// The text must end with a zero byte. On success error is empty and out is replaced; on failure
// out is left as it was and error holds one message.
bool ParseDescription(const char* json, Description& out, std::string& error)
{
    error.clear();
    const size_t length = std::strlen(json);
    std::unique_ptr<json_tokener, TokenerDeleter> tokener(json_tokener_new());
    if (!tokener) {
        error = "out of memory";
        return false;
    }
    std::unique_ptr<json_object, JsonDeleter> root(
        json_tokener_parse_ex(tokener.get(), json, static_cast<int>(length)));
    const json_tokener_error parseError = json_tokener_get_error(tokener.get());
    if (parseError != json_tokener_success) {
        error = std::string("not JSON: ") + json_tokener_error_desc(parseError);
        return false;
    }
    // Only blanks, tabs and line ends may follow the value: "{} x" fails.
    for (size_t end = json_tokener_get_parse_end(tokener.get()); end < length; ++end) {
        if (std::strchr(" \t\r\n", json[end]) == nullptr) {
            error = "text after the JSON value";
            return false;
        }
    }
    // Parsing into a local keeps out unchanged on failure. A top-level null gives a null root,
    // which Members rejects as not an object.
    Description description;
    if (!Parser(error).DescriptionRoot(root.get(), description))
        return false;
    out = std::move(description);
    return true;
}

} // namespace pkcs11double
