// The two signing request parsers and, for what they accept, the response builders. The first
// byte picks the parser; the rest is the request text.
#include "FuzzCheck.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserSigner.h"
#include "protocol/JsonObject.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool signHash = data[0] % 2 == 1;
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string command, first, second;
    std::vector<std::string> hashes;
    const int result = signHash ? JSONParserSigner::CommandRequestSignHashes(request, command, first, second, hashes)
                                : JSONParserSigner::CommandRequestGetCertificatesList(request, command, first, second);
    FUZZ_CHECK(result == JSONParserSigner::RESULT_OK || result == JSONParser::ERROR_NOT_JSON
               || result == JSONParser::ERROR_UNKNOWN_MEMBER || result == JSONParser::ERROR_WRONG_TYPE);
    JsonObjectPtr root(json_tokener_parse(request.c_str()));
    const bool object = root && json_object_is_type(root.get(), json_type_object);
    FUZZ_CHECK((result == JSONParser::ERROR_NOT_JSON) == !object);
    if (result != JSONParserSigner::RESULT_OK)
        return 0;

    // Every text handed out is empty or some string member's whole value; every hash is an
    // element of the "hashes" array, in order.
    std::set<std::string> values;
    std::vector<std::string> elements;
    json_object_object_foreach(root.get(), name, value)
    {
        if (json_object_is_type(value, json_type_string))
            values.emplace(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
        if (json_object_is_type(value, json_type_array) && std::string(name) == "hashes") {
            for (size_t i = 0; i < json_object_array_length(value); ++i) {
                json_object* element = json_object_array_get_idx(value, i);
                elements.emplace_back(json_object_get_string(element),
                                      static_cast<size_t>(json_object_get_string_len(element)));
            }
        }
    }
    for (const std::string* text : {&command, &first, &second})
        FUZZ_CHECK(text->empty() || values.count(*text) == 1);
    FUZZ_CHECK(hashes == elements);
    std::string envelopeCommand;
    if (JSONParser::CommandGetCommand(request, envelopeCommand) == 0)
        FUZZ_CHECK(envelopeCommand == command);
    else
        FUZZ_CHECK(command.empty());

    // The builders write back any text the parsers let through as JSON that reads back the same.
    std::string response;
    if (signHash) {
        std::vector<TokensTools::SIGNATURE_TO_RETURN> signatures;
        for (const std::string& hash : hashes)
            signatures.push_back({hash, first});
        JSONParserSigner::CommandResponseSignHashes(signatures, response);
    } else {
        TokensTools::CERTIFICATE_TO_RETURN certificate {command, first == "true", first, second,
                                                        command, second,          first};
        JSONParserSigner::CommandResponsetGetCertificatesList({certificate}, response);
    }
    JsonObjectPtr written(json_tokener_parse(response.c_str()));
    FUZZ_CHECK(written && json_object_is_type(written.get(), json_type_object));
    json_object* list = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(written.get(), "result", &list));
    FUZZ_CHECK(json_object_array_length(list) == (signHash ? hashes.size() : 1u));
    if (signHash && !hashes.empty()) {
        json_object* hash = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(list, 0), "hash", &hash);
        FUZZ_CHECK(std::string(json_object_get_string(hash), static_cast<size_t>(json_object_get_string_len(hash)))
                   == hashes[0]);
    }
    return 0;
}
