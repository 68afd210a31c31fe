/*
 * Reads the signer protocol's two requests into strings and builds their list responses. Each
 * reader has a text overload that parses and defers to the json_object overload, so a root parsed
 * once can be reused. Readers are strict: each member must be a name the command takes with the
 * expected JSON type, else UnknownMember or WrongType. Members may be absent and then stay empty.
 * Outputs are cleared first, so no value from an earlier call survives.
 */
#include "protocol/JSONParserSigner.h"

#include "protocol/JSONParser.h"
#include "protocol/JsonObject.h"
#include "protocol/ResponseJson.h"
#include "protocol/WireNames.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// A string member a request takes, and the text it fills.
struct TextMember {
    const char* name;
    std::string* text;
};

bool IsObject(json_object* root)
{
    // root is null when parsing failed.
    return root != nullptr && json_object_is_type(root, json_type_object);
}

std::string Text(json_object* value)
{
    // Copying by length keeps any zero bytes inside the string.
    return std::string(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
}

// Stores a string member under its name; false when the command takes no such name.
bool StoreText(std::initializer_list<TextMember> members, const char* name, json_object* value)
{
    for (const TextMember& member : members) {
        // Names match exactly and case-sensitively; the first member listed with that name takes
        // the text.
        if (std::strcmp(member.name, name) == 0) {
            *member.text = Text(value);
            return true;
        }
    }
    return false;
}

using JsonBuild::Add;
using JsonBuild::AddText;

// "status" "ok" and "result": one object per record, written by fill.
template <class Record, class Fill>
void ListResponse(const std::vector<Record>& records, Fill fill, std::string& response)
{
    JsonObjectPtr object(json_object_new_object());
    // "status" is added before the list, so it comes first in the response.
    AddText(object.get(), "status", Wire::ERROR_OK);
    response = JsonBuild::WithResultList(object.get(), records, fill);
}

} // namespace

ReadStatus JSONParserSigner::CommandRequestGetCertificatesList(const std::string& request, std::string& command,
                                                               std::string& keyPresent, std::string& filter)
{
    // The parsed tree is freed on return; the outputs are copies and outlive it.
    const JsonObjectPtr root(json_tokener_parse(request.c_str()));
    return CommandRequestGetCertificatesList(root.get(), command, keyPresent, filter);
}

ReadStatus JSONParserSigner::CommandRequestGetCertificatesList(json_object* root, std::string& command,
                                                               std::string& keyPresent, std::string& filter)
{
    if (!IsObject(root))
        return ReadStatus::NotJson;
    // A failure returns at once, so outputs keep what was read before it: {"command":"x","a":"y"}
    // leaves command "x" and returns UnknownMember.
    command.clear();
    keyPresent.clear();
    filter.clear();
    json_object_object_foreach(root, name, value)
    {
        // The type is checked before the name, so {"other":5} gives WrongType, not UnknownMember,
        // and a null value is WrongType too.
        if (!json_object_is_type(value, json_type_string))
            return ReadStatus::WrongType;
        if (!StoreText({{"command", &command}, {"key_present", &keyPresent}, {"certificate_filter", &filter}}, name,
                       value))
            return ReadStatus::UnknownMember;
    }
    return ReadStatus::Ok;
}

ReadStatus JSONParserSigner::CommandRequestSignHashes(const std::string& request, std::string& command,
                                                      std::string& certificate, std::string& hashType,
                                                      std::vector<std::string>& hashes)
{
    const JsonObjectPtr root(json_tokener_parse(request.c_str()));
    return CommandRequestSignHashes(root.get(), command, certificate, hashType, hashes);
}

ReadStatus JSONParserSigner::CommandRequestSignHashes(json_object* root, std::string& command, std::string& certificate,
                                                      std::string& hashType, std::vector<std::string>& hashes)
{
    if (!IsObject(root))
        return ReadStatus::NotJson;
    command.clear();
    certificate.clear();
    hashType.clear();
    hashes.clear();
    json_object_object_foreach(root, name, value)
    {
        switch (json_object_get_type(value)) {
        case json_type_array: {
            // Only "hashes" may be an array; an empty one is accepted and leaves hashes empty.
            if (std::strcmp(name, "hashes") != 0)
                return ReadStatus::UnknownMember;
            const size_t count = json_object_array_length(value);
            for (size_t i = 0; i < count; ++i) {
                json_object* element = json_object_array_get_idx(value, i);
                // One non-string element ends the read with WrongType, keeping the elements before
                // it.
                if (!json_object_is_type(element, json_type_string))
                    return ReadStatus::WrongType;
                hashes.push_back(Text(element));
            }
            break;
        }
        case json_type_string:
            // A string "hashes" is not among these names and gives UnknownMember.
            if (!StoreText({{"command", &command}, {"certificate", &certificate}, {"hash_type", &hashType}}, name,
                           value))
                return ReadStatus::UnknownMember;
            break;
        // Objects, numbers, booleans and null all give WrongType.
        default:
            return ReadStatus::WrongType;
        }
    }
    return ReadStatus::Ok;
}

void JSONParserSigner::CommandResponseGetCertificatesList(
    const std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates, std::string& response)
{
    ListResponse(
        certificates,
        [](json_object* item, const CardRecords::CERTIFICATE_TO_RETURN& certificate) {
            // Each certificate becomes one object, in the order of the list.
            JsonBuild::AddCertificate(item, certificate, true);
        },
        response);
}

void JSONParserSigner::CommandResponseSignHashes(const std::vector<CardRecords::SIGNATURE_TO_RETURN>& signatures,
                                                 std::string& response)
{
    ListResponse(
        signatures,
        [](json_object* item, const CardRecords::SIGNATURE_TO_RETURN& signature) {
            // Each hash sits with its signature in one object, in the order of signatures.
            AddText(item, "hash", signature.hash);
            AddText(item, "signature", signature.signature);
        },
        response);
}
