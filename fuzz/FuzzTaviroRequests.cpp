// The twelve card-management request parsers. The first byte picks the parser (and, for the two
// delete commands, whether the optional flag is asked for); the rest is the request text.
#include "FuzzCheck.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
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
    const unsigned selector = data[0];
    const bool withFlag = (selector / 12) % 2 == 0;
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string command, cardNumber, first, second, third, fourth;
    bool flag = false;
    bool* optionalFlag = withFlag ? &flag : nullptr;
    // Outputs that copy a string member's text; sizeOrCurve may also hold a number's text.
    std::vector<const std::string*> texts = {&command};
    int result = 0;
    using P = JSONParserTaviro;
    switch (selector % 12) {
    case 0:
        result = P::CommandRequestGetReadersList(request, command);
        break;
    case 1:
        result = P::CommandRequestGetCardsList(request, command);
        break;
    case 2:
        result = P::CommandRequestGetPublicKeysList(request, command, cardNumber);
        texts.push_back(&cardNumber);
        break;
    case 3:
        result = P::CommandRequestGetCertificatesList(request, command, cardNumber);
        texts.push_back(&cardNumber);
        break;
    case 4:
        result = P::CommandRequestChangePin(request, command, cardNumber, first, second);
        texts.insert(texts.end(), {&cardNumber, &first, &second});
        break;
    case 5:
        result = P::CommandRequestChangePuk(request, command, cardNumber, first, &flag, second);
        texts.insert(texts.end(), {&cardNumber, &first, &second});
        break;
    case 6:
        result = P::CommandRequestResetPin(request, command, cardNumber, first, &flag, second);
        texts.insert(texts.end(), {&cardNumber, &first, &second});
        break;
    case 7:
        result = P::CommandRequestSetPukPin(request, command, cardNumber, first, second, third);
        texts.insert(texts.end(), {&cardNumber, &first, &second, &third});
        break;
    case 8:
        result = P::CommandRequestGenerateKeyPair(request, command, cardNumber, first, second, fourth);
        texts.insert(texts.end(), {&cardNumber, &first, &second});
        break;
    case 9:
        result = P::CommandRequestDeleteKeyPair(request, command, cardNumber, first, second, optionalFlag);
        texts.insert(texts.end(), {&cardNumber, &first, &second});
        break;
    case 10:
        result = P::CommandRequestStoreCertificate(request, command, cardNumber, first, second);
        texts.insert(texts.end(), {&cardNumber, &first, &second});
        break;
    default:
        result = P::CommandRequestDeleteCertificate(request, command, cardNumber, first, second, optionalFlag);
        texts.insert(texts.end(), {&cardNumber, &first, &second});
        break;
    }

    FUZZ_CHECK(result == P::RESULT_OK || result == JSONParser::ERROR_NOT_JSON
               || result == JSONParser::ERROR_UNKNOWN_MEMBER || result == JSONParser::ERROR_WRONG_TYPE);
    JsonObjectPtr root(json_tokener_parse(request.c_str()));
    const bool object = root && json_object_is_type(root.get(), json_type_object);
    FUZZ_CHECK((result == JSONParser::ERROR_NOT_JSON) == !object);
    if (result != P::RESULT_OK)
        return 0;

    // Every text handed out is empty or some string member's whole value, and the command is
    // the one the envelope reads.
    std::set<std::string> values;
    json_object_object_foreach(root.get(), name, value)
    {
        (void)name;
        if (json_object_is_type(value, json_type_string))
            values.emplace(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
    }
    for (const std::string* text : texts)
        FUZZ_CHECK(text->empty() || values.count(*text) == 1);
    std::string envelopeCommand;
    if (JSONParser::CommandGetCommand(request, envelopeCommand) == 0)
        FUZZ_CHECK(envelopeCommand == command);
    else
        FUZZ_CHECK(command.empty());
    return 0;
}
