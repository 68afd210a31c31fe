// The two signing request parsers and, for what they accept, the response builders and the
// signing limits; and what the signing dialog makes of outside texts (server addresses, names,
// labels). The first byte picks the part (0, 1: the parsers; 2: a text for a dialog line, its
// second byte the most characters shown; 3: a server address); the rest is the input.
#include "FuzzCheck.h"
#include "connection/ServerDisplay.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserSigner.h"
#include "protocol/JsonObject.h"
#include "token/CardSigning.h"
#include "util/DisplayText.h"
#include "util/Utf8Utils.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

// Every character of a valid UTF-8 text, for the checks below.
std::vector<char32_t> Characters(const std::string& text)
{
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

// A dialog line: well-formed, nothing hidden, never longer than allowed.
void CheckShown(const std::string& shown, size_t maxCharacters)
{
    int characters = 0;
    FUZZ_CHECK(Utf8Utils::IsValid(shown, &characters, nullptr));
    FUZZ_CHECK(shown.find('\0') == std::string::npos);
    const std::vector<char32_t> list = Characters(shown);
    FUZZ_CHECK(list.size() <= maxCharacters);
    for (const char32_t c : list)
        FUZZ_CHECK(!DisplayText::Hidden(c));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] % 4 == 2 && size >= 2) {
        const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
        const size_t most = data[1];
        const std::string shown = DisplayText::Clean(text, most);
        CheckShown(shown, most);
        // A short text of printable ASCII is shown as it is.
        bool printable = text.size() <= most;
        for (const char c : text)
            printable = printable && c >= 0x20 && c <= 0x7E;
        if (printable)
            FUZZ_CHECK(shown == text);
        return 0;
    }
    if (data[0] % 4 == 3) {
        const std::string address(reinterpret_cast<const char*>(data + 1), size - 1);
        const std::string shown = ServerDisplay::Shown(address, CardSigning::MAX_SHOWN_CHARACTERS);
        CheckShown(shown, CardSigning::MAX_SHOWN_CHARACTERS);
        // User information and path are never shown.
        FUZZ_CHECK(shown.find('@') == std::string::npos);
        const size_t scheme = shown.find("://");
        FUZZ_CHECK(scheme == std::string::npos || shown.find('/', scheme + 3) == std::string::npos);
        return 0;
    }
    const bool signHash = data[0] % 2 == 1;
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string command, first, second;
    std::vector<std::string> hashes;
    const ReadStatus result =
        signHash ? JSONParserSigner::CommandRequestSignHashes(request, command, first, second, hashes)
                 : JSONParserSigner::CommandRequestGetCertificatesList(request, command, first, second);
    FUZZ_CHECK(result == ReadStatus::Ok || result == ReadStatus::NotJson || result == ReadStatus::UnknownMember
               || result == ReadStatus::WrongType);
    JsonObjectPtr root(json_tokener_parse(request.c_str()));
    const bool object = root && json_object_is_type(root.get(), json_type_object);
    FUZZ_CHECK((result == ReadStatus::NotJson) == !object);
    if (result != ReadStatus::Ok)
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
    // The length rule: a hash fits its type only at that type's length.
    if (signHash) {
        const CardRecords::HASH_TYPE types[] = {CardRecords::HASH_SHA1, CardRecords::HASH_SHA256,
                                                CardRecords::HASH_SHA384, CardRecords::HASH_SHA512};
        const size_t lengths[] = {20, 32, 48, 64};
        for (size_t t = 0; t < 4; ++t)
            FUZZ_CHECK(CardSigning::HashLength(types[t]) == lengths[t]);
        FUZZ_CHECK(CardSigning::HashLength(static_cast<CardRecords::HASH_TYPE>(4)) == 0);
    }
    const ServerMessage envelope(request);
    if (envelope.status == ReadStatus::Ok)
        FUZZ_CHECK(envelope.command == command);
    else
        FUZZ_CHECK(command.empty());

    // The builders write back any text the parsers let through as JSON that reads back the same.
    std::string response;
    if (signHash) {
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        for (const std::string& hash : hashes)
            signatures.push_back({hash, first});
        JSONParserSigner::CommandResponseSignHashes(signatures, response);
    } else {
        CardRecords::CERTIFICATE_TO_RETURN certificate {command, first == "true", first, second,
                                                        command, second,          first};
        JSONParserSigner::CommandResponseGetCertificatesList({certificate}, response);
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
