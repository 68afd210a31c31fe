/*
 * Reads requests of the card-management protocol and builds their success responses with json-c.
 * Members looks up the command's member list in the command table. ReadRequest checks each value's
 * JSON type against TypeOf, which depends on the field alone, and Store copies the value into the
 * TaviroRequest as text or as a flag. Every builder starts from NewResponse, adds its own members
 * and serialises the object into the caller's string; list responses place one object per record
 * under "result".
 */
#include "protocol/JSONParserTaviro.h"

#include "protocol/JSONParser.h"
#include "protocol/JsonObject.h"
#include "protocol/ResponseJson.h"
#include "protocol/TaviroCommand.h"
#include "protocol/WireNames.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

// The JSON type a field is checked and stored as: Length is the only integer, AlsoDelete the only
// boolean, and every other field is a string. ReadRequest's type check and Store's branch both
// follow from this, so a field left out here is read as a string.
json_type TypeOf(TaviroField field)
{
    switch (field) {
    case TaviroField::Length:
        return json_type_int;
    case TaviroField::AlsoDelete:
        return json_type_boolean;
    default:
        return json_type_string;
    }
}

// Copies one value already checked against TypeOf(field). Strings keep their full length, so an
// embedded NUL survives. Whichever of Credential1 and ClearCredential1 is stored last decides
// firstEncrypted: true for Credential1, false for ClearCredential1.
void Store(TaviroField field, json_object* value, TaviroRequest& request)
{
    switch (TypeOf(field)) {
    case json_type_string:
        request.Text(field)->assign(json_object_get_string(value),
                                    static_cast<size_t>(json_object_get_string_len(value)));
        if (field == TaviroField::Credential1 || field == TaviroField::ClearCredential1)
            request.firstEncrypted = field == TaviroField::Credential1;
        break;
    case json_type_int:
        // The type is checked, so this only clamps to the 32-bit range.
        *request.Text(field) = std::to_string(json_object_get_int(value));
        break;
    // Only the boolean field reaches here, because TypeOf yields no fourth type, so this sets the
    // flag instead of a text.
    default:
        request.alsoDelete = json_object_get_boolean(value) != 0;
        break;
    }
}

using JsonBuild::Add;
using JsonBuild::AddText;

void AddInt(json_object* object, const char* name, int32_t value)
{
    Add(object, name, json_object_new_int(value));
}

void AddBool(json_object* object, const char* name, bool value)
{
    Add(object, name, json_object_new_boolean(value ? 1 : 0));
}

// Every success response starts here with "command" and the success status; callers add their own
// members after these two.
JsonObjectPtr NewResponse(const char* command)
{
    JsonObjectPtr object(json_object_new_object());
    AddText(object.get(), "command", command);
    AddText(object.get(), "status", Wire::ERROR_OK);
    return object;
}

void Serialise(const JsonObjectPtr& object, std::string& response)
{
    response = JsonBuild::Serialised(object.get());
}

// A list response: one object per record, written by `fill`, under "result".
template <class Record, class Fill>
void ListResponse(const char* command, const std::vector<Record>& records, Fill fill, std::string& response)
{
    JsonObjectPtr object = NewResponse(command);
    response = JsonBuild::WithResultList(object.get(), records, fill);
}

// Leading decimal digits; none give 0, more than 32 bits clamp to the largest value.
int32_t LeadingNumber(const std::string& text)
{
    int64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        // Clamping at every step keeps number at most 2147483647, so number * 10 + 9 never leaves
        // int64. Example: "4096bits" stops at 'b' and gives 4096; "99999999999" reaches the clamp
        // at its tenth digit and stays 2147483647.
        number = std::min<int64_t>(number * 10 + (c - '0'), std::numeric_limits<int32_t>::max());
    }
    return static_cast<int32_t>(number);
}

} // namespace

// An unknown command yields an empty span, and ReadRequest then accepts only "command" and rejects
// every other member.
std::span<const TaviroMember> JSONParserTaviro::Members(std::string_view command)
{
    const TaviroHandler::Command* entry = TaviroHandler::Find(command);
    return entry != nullptr ? entry->members : std::span<const TaviroMember>();
}

ReadStatus JSONParserTaviro::ReadRequest(json_object* root, std::span<const TaviroMember> members,
                                         TaviroRequest& request)
{
    // A failed text parse gives a null root, so malformed text and JSON that is not an object,
    // such as an array, both end as NotJson before request is touched.
    if (root == nullptr || !json_object_is_type(root, json_type_object))
        return ReadStatus::NotJson;

    request.command.clear();
    for (const TaviroMember& member : members) {
        // Text gives null for the boolean field, which has no text, so the else branch clears
        // alsoDelete instead; members that never appear therefore read as empty or false.
        if (std::string* text = request.Text(member.field))
            text->clear();
        else
            request.alsoDelete = false;
    }

    json_object_object_foreach(root, name, value)
    {
        // json-c coerces between types silently, so the type decides before the name does.
        const json_type type = json_object_get_type(value);
        // Only a string "command" is taken as the command; a "command" of another type falls
        // through and ends the parse as WrongType or UnknownMember.
        if (type == json_type_string && std::strcmp(name, "command") == 0) {
            request.command.assign(json_object_get_string(value),
                                   static_cast<size_t>(json_object_get_string_len(value)));
            continue;
        }
        const auto sameType = [type](const TaviroMember& member) { return TypeOf(member.field) == type; };
        // Types no member takes end here: null, double, object and array always, and integer or
        // boolean when the command has no member of that type. Example: "length": 2048.0 is a
        // double and gives WrongType.
        if (type != json_type_string && std::none_of(members.begin(), members.end(), sameType))
            return ReadStatus::WrongType;
        const auto match = std::find_if(members.begin(), members.end(), [&](const TaviroMember& member) {
            return TypeOf(member.field) == type && std::strcmp(member.name, name) == 0;
        });
        // A string with an unlisted name, or an integer or boolean under a name no member of that
        // type has, stops the parse here.
        if (match == members.end())
            return ReadStatus::UnknownMember;
        Store(match->field, value, request);
    }
    // Ok says nothing about presence: a required member that never appeared is left empty, and the
    // caller has to reject it.
    return ReadStatus::Ok;
}

ReadStatus JSONParserTaviro::ReadRequest(const std::string& text, std::span<const TaviroMember> members,
                                         TaviroRequest& request)
{
    // root owns the parsed tree and releases it on return, after the values have been copied out.
    JsonObjectPtr root(json_tokener_parse(text.c_str()));
    return ReadRequest(root.get(), members, request);
}

void JSONParserTaviro::CommandResponseGetReadersList(const std::vector<CardRecords::READER_INFO_TO_RETURN>& readers,
                                                     std::string& response)
{
    ListResponse(
        Wire::COMMAND_GET_READER_LIST, readers,
        [](json_object* item, const CardRecords::READER_INFO_TO_RETURN& reader) {
            AddText(item, "name", reader.name);
            AddBool(item, "card_present", reader.card_present);
        },
        response);
}

void JSONParserTaviro::CommandResponseGetCardsList(const std::vector<CardRecords::CARD_INFO_TO_RETURN>& cards,
                                                   std::string& response)
{
    ListResponse(
        Wire::COMMAND_GET_CARD_LIST, cards,
        [](json_object* item, const CardRecords::CARD_INFO_TO_RETURN& card) {
            AddText(item, "reader_name", card.reader_name);
            AddText(item, "model", card.model);
            // A card of a model not configured for its module is named, not described.
            if (card.model == "unknown")
                return;
            AddText(item, "number", card.number);
            AddText(item, "internal", card.internal);
            AddInt(item, "min_pin_len", card.min_pin_len);
            AddInt(item, "max_pin_len", card.max_pin_len);
            AddBool(item, "initialized", card.initialized);
            AddInt(item, "pin_counter", card.pin_counter);
            AddInt(item, "puk_counter", card.puk_counter);
            // An empty certificate text means there is none, so the member is left out instead of
            // being sent empty.
            if (!card.card_certificate.empty())
                AddText(item, "card_certificate", card.card_certificate);
        },
        response);
}

void JSONParserTaviro::CommandResponseGetPublicKeysList(const std::vector<CardRecords::PUBLIC_KEY_TO_RETURN>& keys,
                                                        std::string& response)
{
    ListResponse(
        Wire::COMMAND_GET_PUBLIC_KEY_LIST, keys,
        [](json_object* item, const CardRecords::PUBLIC_KEY_TO_RETURN& key) {
            AddText(item, "type", key.type);
            // Only RSA carries "length" and only EC carries "curve"; a key of any other type gets
            // neither.
            if (key.type == "RSA")
                AddInt(item, "length", key.length);
            // An EC key on a curve outside the table still says it has a curve.
            if (key.type == "EC")
                AddText(item, "curve", key.curve);
            AddText(item, "value", key.value);
            if (!key.proof_of_generation.empty())
                AddText(item, "proof_of_generation", key.proof_of_generation);
        },
        response);
}

void JSONParserTaviro::CommandResponseGetCertificatesList(
    const std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates, std::string& response)
{
    // "qualified" belongs to the signing protocol only.
    ListResponse(
        Wire::COMMAND_GET_CERTIFICATE_LIST, certificates,
        [](json_object* item, const CardRecords::CERTIFICATE_TO_RETURN& certificate) {
            JsonBuild::AddCertificate(item, certificate, false);
        },
        response);
}

void JSONParserTaviro::CommandResponseChangePin(int pinCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_CHANGE_PIN);
    AddInt(object.get(), "pin_counter", pinCounter);
    Serialise(object, response);
}

void JSONParserTaviro::CommandResponseChangePuk(int pukCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_CHANGE_PUK);
    AddInt(object.get(), "puk_counter", pukCounter);
    Serialise(object, response);
}

void JSONParserTaviro::CommandResponseResetPin(int pinCounter, int pukCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_RESET_PIN);
    AddInt(object.get(), "puk_counter", pukCounter);
    AddInt(object.get(), "pin_counter", pinCounter);
    Serialise(object, response);
}

void JSONParserTaviro::CommandResponseSetPukPin(int pinCounter, int pukCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_SET_PUK_PIN);
    AddInt(object.get(), "puk_counter", pukCounter);
    AddInt(object.get(), "pin_counter", pinCounter);
    Serialise(object, response);
}

void JSONParserTaviro::CommandResponseGenerateKeyPair(const std::string& keyType, const std::string& sizeOrCurve,
                                                      const std::string& value, const std::string& proofOfGeneration,
                                                      int pinCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_GENERATE_KEY_PAIR);
    // The key's members go into a nested "result" object, whereas the counter-only builders add
    // their members at the top level.
    JsonObjectPtr result(json_object_new_object());
    AddText(result.get(), "type", keyType);
    if (keyType == "RSA")
        AddInt(result.get(), "length", LeadingNumber(sizeOrCurve));
    else
        AddText(result.get(), "curve", sizeOrCurve);
    AddText(result.get(), "value", value);
    if (!proofOfGeneration.empty())
        AddText(result.get(), "proof_of_generation", proofOfGeneration);
    AddInt(result.get(), "pin_counter", pinCounter);
    // Ownership of result passes to Add, which releases it if it cannot be attached, so result
    // must not be used after this.
    Add(object.get(), "result", result.release());
    Serialise(object, response);
}

void JSONParserTaviro::CommandResponseDeleteKeyPair(const bool* certificateDeleted, int pinCounter,
                                                    std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_DELETE_KEY_PAIR);
    if (certificateDeleted != nullptr)
        AddBool(object.get(), "certificate_deleted", *certificateDeleted);
    AddInt(object.get(), "pin_counter", pinCounter);
    Serialise(object, response);
}

void JSONParserTaviro::CommandResponseStoreCertificate(int pinCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_STORE_CERTIFICATE);
    AddInt(object.get(), "pin_counter", pinCounter);
    Serialise(object, response);
}

void JSONParserTaviro::CommandResponseDeleteCertificate(const bool* keyPairDeleted, int pinCounter,
                                                        std::string& response)
{
    JsonObjectPtr object = NewResponse(Wire::COMMAND_DELETE_CERTIFICATE);
    if (keyPairDeleted != nullptr)
        AddBool(object.get(), "key_pair_deleted", *keyPairDeleted);
    AddInt(object.get(), "pin_counter", pinCounter);
    Serialise(object, response);
}
