// The envelope's first look at every server message: the command name.
#include "FuzzCheck.h"
#include "protocol/JSONParser.h"
#include "protocol/JsonObject.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string message(reinterpret_cast<const char*>(data), size);
    const ServerMessage parsed(message);
    const ReadStatus result = parsed.status;
    const std::string& command = parsed.command;

    // json-c keeps one member per name, so "the first string member" is the one it hands out.
    JsonObjectPtr root(json_tokener_parse(message.c_str()));
    json_object* member = nullptr;
    const bool hasCommand = root && json_object_is_type(root.get(), json_type_object)
                            && json_object_object_get_ex(root.get(), "command", &member)
                            && json_object_is_type(member, json_type_string);
    if (!root) {
        FUZZ_CHECK(result == ReadStatus::NotJson);
    } else if (!hasCommand) {
        FUZZ_CHECK(result == ReadStatus::NoCommand);
    } else {
        FUZZ_CHECK(result == ReadStatus::Ok);
        FUZZ_CHECK(
            command
            == std::string(json_object_get_string(member), static_cast<size_t>(json_object_get_string_len(member))));
    }
    if (result != ReadStatus::Ok)
        FUZZ_CHECK(command.empty());
    return 0;
}
