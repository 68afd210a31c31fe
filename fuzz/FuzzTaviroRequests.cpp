// The card-management request reader with each command's members. The first byte picks the
// command; the rest is the request text.
#include "FuzzCheck.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/JsonObject.h"
#include "protocol/TaviroCommand.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const auto commands = TaviroHandler::Commands();
    const char* const commandName = commands[data[0] % commands.size()].name;
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

    using P = JSONParserTaviro;
    TaviroRequest parsed;
    const ReadStatus result = P::ReadRequest(request, P::Members(commandName), parsed);
    // Outputs that copy a string member's text ("length" may also have put a number's text).
    std::vector<const std::string*> texts = {&parsed.command,        &parsed.cardNumber,     &parsed.credentials[0],
                                             &parsed.credentials[1], &parsed.credentials[2], &parsed.keyType,
                                             &parsed.value};
    const std::string& command = parsed.command;

    FUZZ_CHECK(result == ReadStatus::Ok || result == ReadStatus::NotJson || result == ReadStatus::UnknownMember
               || result == ReadStatus::WrongType);
    JsonObjectPtr root(json_tokener_parse(request.c_str()));
    const bool object = root && json_object_is_type(root.get(), json_type_object);
    FUZZ_CHECK((result == ReadStatus::NotJson) == !object);
    if (result != ReadStatus::Ok)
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
    const ServerMessage envelope(request);
    if (envelope.status == ReadStatus::Ok)
        FUZZ_CHECK(envelope.command == command);
    else
        FUZZ_CHECK(command.empty());
    return 0;
}
