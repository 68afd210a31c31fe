#include "protocol/JSONParserTaviro.h"

#include "protocol/JSONParser.h"
#include "protocol/JsonObject.h"
#include "protocol/KOVIA.h"
#include "protocol/KOVIATaviro.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

// One member a request may carry, and where its value goes. A string copies its text into
// `text` and, for the alternative credential names, also stores `marks` through `flag`; the
// integer "length" writes its decimal text into `text`; a boolean stores its value through `flag`.
struct Accepted {
    const char* name;
    json_type type;
    std::string* text = nullptr;
    bool* flag = nullptr;
    bool marks = false;
};

void Store(const Accepted& member, json_object* value)
{
    switch (member.type) {
    case json_type_string:
        member.text->assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
        if (member.flag != nullptr)
            *member.flag = member.marks;
        break;
    case json_type_int:
        // The type is checked, so this only clamps to the 32-bit range.
        *member.text = std::to_string(json_object_get_int(value));
        break;
    case json_type_boolean:
        if (member.flag != nullptr)
            *member.flag = json_object_get_boolean(value) != 0;
        break;
    default:
        break;
    }
}

// Every request also takes "command". presetFalse is the flag the command resets before reading.
int ParseRequest(const std::string& request, std::string& command, std::initializer_list<Accepted> members,
                 bool* presetFalse = nullptr)
{
    JsonObjectPtr root(json_tokener_parse(request.c_str()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return JSONParser::ERROR_NOT_JSON;

    std::vector<Accepted> accepted {{"command", json_type_string, &command}};
    accepted.insert(accepted.end(), members);
    for (const Accepted& member : accepted) {
        if (member.text != nullptr)
            member.text->clear();
    }
    if (presetFalse != nullptr)
        *presetFalse = false;

    json_object_object_foreach(root.get(), name, value)
    {
        // json-c coerces between types silently, so the type decides before the name does.
        const json_type type = json_object_get_type(value);
        const auto sameType = [type](const Accepted& member) { return member.type == type; };
        if (std::none_of(accepted.begin(), accepted.end(), sameType))
            return JSONParser::ERROR_WRONG_TYPE;
        const auto match = std::find_if(accepted.begin(), accepted.end(), [&](const Accepted& member) {
            return member.type == type && std::strcmp(member.name, name) == 0;
        });
        if (match == accepted.end())
            return JSONParser::ERROR_UNKNOWN_MEMBER;
        Store(*match, value);
    }
    return JSONParserTaviro::RESULT_OK;
}

using JsonBuild::Add;
using JsonBuild::AddText;
using JsonBuild::Append;

void AddInt(json_object* object, const char* name, int32_t value)
{
    Add(object, name, json_object_new_int(value));
}

void AddBool(json_object* object, const char* name, bool value)
{
    Add(object, name, json_object_new_boolean(value ? 1 : 0));
}

JsonObjectPtr NewResponse(const char* command)
{
    JsonObjectPtr object(json_object_new_object());
    AddText(object.get(), "command", command);
    AddText(object.get(), "status", KOVIA::ERROR_OK);
    return object;
}

int Serialise(const JsonObjectPtr& object, std::string& response)
{
    const char* text = json_object_to_json_string(object.get());
    response = text != nullptr ? text : "";
    return JSONParserTaviro::RESULT_OK;
}

// A list response: one object per record, written by `fill`, under "result".
template <class Record, class Fill>
int ListResponse(const char* command, const std::vector<Record>& records, Fill fill, std::string& response)
{
    JsonObjectPtr object = NewResponse(command);
    JsonObjectPtr list(json_object_new_array());
    for (const Record& record : records) {
        JsonObjectPtr item(json_object_new_object());
        fill(item.get(), record);
        Append(list.get(), item.release());
    }
    Add(object.get(), "result", list.release());
    return Serialise(object, response);
}

// Leading decimal digits; none give 0, more than 32 bits clamp to the largest value.
int32_t LeadingNumber(const std::string& text)
{
    int64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        number = std::min<int64_t>(number * 10 + (c - '0'), std::numeric_limits<int32_t>::max());
    }
    return static_cast<int32_t>(number);
}

} // namespace

int JSONParserTaviro::CommandRequestGetReadersList(const std::string& request, std::string& command)
{
    return ParseRequest(request, command, {});
}

int JSONParserTaviro::CommandRequestGetCardsList(const std::string& request, std::string& command)
{
    return ParseRequest(request, command, {});
}

int JSONParserTaviro::CommandRequestGetPublicKeysList(const std::string& request, std::string& command,
                                                      std::string& cardNumber)
{
    return ParseRequest(request, command, {{"card_number", json_type_string, &cardNumber}});
}

int JSONParserTaviro::CommandRequestGetCertificatesList(const std::string& request, std::string& command,
                                                        std::string& cardNumber)
{
    return ParseRequest(request, command, {{"card_number", json_type_string, &cardNumber}});
}

int JSONParserTaviro::CommandRequestChangePin(const std::string& request, std::string& command, std::string& cardNumber,
                                              std::string& currentPin, std::string& newPin)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"old_pin_encrypted", json_type_string, &currentPin},
                            {"new_pin_encrypted", json_type_string, &newPin},
                        });
}

int JSONParserTaviro::CommandRequestChangePuk(const std::string& request, std::string& command, std::string& cardNumber,
                                              std::string& currentPuk, bool* currentPukEncrypted, std::string& newPuk)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"old_puk_encrypted", json_type_string, &currentPuk, currentPukEncrypted, true},
                            {"old_puk", json_type_string, &currentPuk, currentPukEncrypted, false},
                            {"new_puk_encrypted", json_type_string, &newPuk},
                        });
}

int JSONParserTaviro::CommandRequestResetPin(const std::string& request, std::string& command, std::string& cardNumber,
                                             std::string& puk, bool* pukEncrypted, std::string& newPin)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"puk_encrypted", json_type_string, &puk, pukEncrypted, true},
                            {"puk", json_type_string, &puk, pukEncrypted, false},
                            {"new_pin_encrypted", json_type_string, &newPin},
                        });
}

int JSONParserTaviro::CommandRequestSetPukPin(const std::string& request, std::string& command, std::string& cardNumber,
                                              std::string& puk, std::string& newPuk, std::string& newPin)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"puk_encrypted", json_type_string, &puk},
                            {"new_puk_encrypted", json_type_string, &newPuk},
                            {"new_pin_encrypted", json_type_string, &newPin},
                        });
}

int JSONParserTaviro::CommandRequestGenerateKeyPair(const std::string& request, std::string& command,
                                                    std::string& cardNumber, std::string& pin, std::string& keyType,
                                                    std::string& sizeOrCurve)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"pin_encrypted", json_type_string, &pin},
                            {"type", json_type_string, &keyType},
                            {"length", json_type_int, &sizeOrCurve},
                            {"curve", json_type_string, &sizeOrCurve},
                        });
}

int JSONParserTaviro::CommandRequestDeleteKeyPair(const std::string& request, std::string& command,
                                                  std::string& cardNumber, std::string& pin, std::string& value,
                                                  bool* deleteCertificate)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"pin_encrypted", json_type_string, &pin},
                            {"value", json_type_string, &value},
                            {"delete_certificate", json_type_boolean, nullptr, deleteCertificate},
                        },
                        deleteCertificate);
}

int JSONParserTaviro::CommandRequestStoreCertificate(const std::string& request, std::string& command,
                                                     std::string& cardNumber, std::string& pin, std::string& value)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"pin_encrypted", json_type_string, &pin},
                            {"value", json_type_string, &value},
                        });
}

int JSONParserTaviro::CommandRequestDeleteCertificate(const std::string& request, std::string& command,
                                                      std::string& cardNumber, std::string& pin, std::string& value,
                                                      bool* deleteKeyPair)
{
    return ParseRequest(request, command,
                        {
                            {"card_number", json_type_string, &cardNumber},
                            {"pin_encrypted", json_type_string, &pin},
                            {"value", json_type_string, &value},
                            {"delete_key_pair", json_type_boolean, nullptr, deleteKeyPair},
                        },
                        deleteKeyPair);
}

int JSONParserTaviro::CommandResponseGetReadersList(const std::vector<TokensTools::READER_INFO_TO_RETURN>& readers,
                                                    std::string& response)
{
    return ListResponse(
        KOVIATaviro::COMMAND_GET_READER_LIST, readers,
        [](json_object* item, const TokensTools::READER_INFO_TO_RETURN& reader) {
            AddText(item, "name", reader.name);
            AddBool(item, "card_present", reader.card_present);
        },
        response);
}

int JSONParserTaviro::CommandResponseGetCardsList(const std::vector<TokensTools::CARD_INFO_TO_RETURN>& cards,
                                                  std::string& response)
{
    return ListResponse(
        KOVIATaviro::COMMAND_GET_CARD_LIST, cards,
        [](json_object* item, const TokensTools::CARD_INFO_TO_RETURN& card) {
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
            if (!card.card_certificate.empty())
                AddText(item, "card_certificate", card.card_certificate);
        },
        response);
}

int JSONParserTaviro::CommandResponseGetPublicKeysList(const std::vector<TokensTools::PUBLIC_KEY_TO_RETURN>& keys,
                                                       std::string& response)
{
    return ListResponse(
        KOVIATaviro::COMMAND_GET_PUBLIC_KEY_LIST, keys,
        [](json_object* item, const TokensTools::PUBLIC_KEY_TO_RETURN& key) {
            AddText(item, "type", key.type);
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

int JSONParserTaviro::CommandResponseGetCertificatesList(
    const std::vector<TokensTools::CERTIFICATE_TO_RETURN>& certificates, std::string& response)
{
    // "qualified" belongs to the signing protocol only.
    return ListResponse(
        KOVIATaviro::COMMAND_GET_CERTIFICATE_LIST, certificates,
        [](json_object* item, const TokensTools::CERTIFICATE_TO_RETURN& certificate) {
            AddText(item, "serial_number", certificate.serial_number);
            AddText(item, "issuer", certificate.issuer);
            AddText(item, "subject", certificate.subject);
            AddText(item, "not_before", certificate.not_before);
            AddText(item, "not_after", certificate.not_after);
            AddText(item, "value", certificate.value);
        },
        response);
}

int JSONParserTaviro::CommandResponseChangePin(int pinCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_CHANGE_PIN);
    AddInt(object.get(), "pin_counter", pinCounter);
    return Serialise(object, response);
}

int JSONParserTaviro::CommandResponseChangePuk(int pukCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_CHANGE_PUK);
    AddInt(object.get(), "puk_counter", pukCounter);
    return Serialise(object, response);
}

int JSONParserTaviro::CommandResponseResetPin(int pinCounter, int pukCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_RESET_PIN);
    AddInt(object.get(), "puk_counter", pukCounter);
    AddInt(object.get(), "pin_counter", pinCounter);
    return Serialise(object, response);
}

int JSONParserTaviro::CommandResponseSetPukPin(int pinCounter, int pukCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_SET_PUK_PIN);
    AddInt(object.get(), "puk_counter", pukCounter);
    AddInt(object.get(), "pin_counter", pinCounter);
    return Serialise(object, response);
}

int JSONParserTaviro::CommandResponseGenerateKeyPair(const std::string& keyType, const std::string& sizeOrCurve,
                                                     const std::string& value, const std::string& proofOfGeneration,
                                                     int pinCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_GENERATE_KEY_PAIR);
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
    Add(object.get(), "result", result.release());
    return Serialise(object, response);
}

int JSONParserTaviro::CommandResponseDeleteKeyPair(const bool* certificateDeleted, int pinCounter,
                                                   std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_DELETE_KEY_PAIR);
    if (certificateDeleted != nullptr)
        AddBool(object.get(), "certificate_deleted", *certificateDeleted);
    AddInt(object.get(), "pin_counter", pinCounter);
    return Serialise(object, response);
}

int JSONParserTaviro::CommandResponseStoreCertificate(int pinCounter, std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_STORE_CERTIFICATE);
    AddInt(object.get(), "pin_counter", pinCounter);
    return Serialise(object, response);
}

int JSONParserTaviro::CommandResponseDeleteCertificate(const bool* keyPairDeleted, int pinCounter,
                                                       std::string& response)
{
    JsonObjectPtr object = NewResponse(KOVIATaviro::COMMAND_DELETE_CERTIFICATE);
    if (keyPairDeleted != nullptr)
        AddBool(object.get(), "key_pair_deleted", *keyPairDeleted);
    AddInt(object.get(), "pin_counter", pinCounter);
    return Serialise(object, response);
}
