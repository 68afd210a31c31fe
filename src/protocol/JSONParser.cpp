/*
 * Builds error responses and the hello as json-c objects and serialises them, and ServerMessage
 * parses a received text once to find its command name. AddText leaves out any member whose text
 * is null, so the two shorter CommandResponseError overloads just pass nulls to the full one.
 */
#include "protocol/JSONParser.h"

#include "protocol/JsonObject.h"
#include "protocol/ResponseJson.h"

#include <cstring>

namespace JSONParser {

namespace {

void AddText(json_object* object, const char* name, const char* value)
{
    // A null value omits the member rather than writing JSON null.
    if (value != nullptr)
        json_object_object_add(object, name, json_object_new_string(value));
}

} // namespace

void CommandResponseError(const char* status, const char* comment, std::string& response)
{
    CommandResponseError(nullptr, status, nullptr, 0, comment, response);
}

void CommandResponseError(const char* command, const char* status, const char* comment, std::string& response)
{
    CommandResponseError(command, status, nullptr, 0, comment, response);
}

void CommandResponseError(const char* command, const char* status, const char* name, int32_t value, const char* comment,
                          std::string& response)
{
    JsonObjectPtr object(json_object_new_object());
    AddText(object.get(), "command", command);
    AddText(object.get(), "status", status);
    // The counter is written only when it has a name; a value of 0 is still written.
    if (name != nullptr)
        json_object_object_add(object.get(), name, json_object_new_int(value));
    AddText(object.get(), "comment", comment);
    response = JsonBuild::Serialised(object.get());
}

std::string BuildHello(const std::string& name, const std::string& version, const std::string& system,
                       const std::string& task, const char* key)
{
    JsonObjectPtr object(json_object_new_object());
    AddText(object.get(), "name", name.c_str());
    AddText(object.get(), "version", version.c_str());
    AddText(object.get(), "system", system.c_str());
    AddText(object.get(), "task", task.c_str());
    AddText(object.get(), "key", key);
    // PLAIN writes no spaces and NOSLASHESCAPE keeps "/" unescaped. The std::string copies
    // json-c's buffer, which belongs to object, before object is freed.
    return json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

} // namespace JSONParser

ServerMessage::ServerMessage(const std::string& text)
    : text(text)
    , root(json_tokener_parse(text.c_str()))
{
    // json_tokener_parse gives null for text that is not valid JSON.
    if (!root) {
        status = ReadStatus::NotJson;
        return;
    }
    // Valid JSON that is not an object, such as an array, stays NoCommand.
    status = ReadStatus::NoCommand;
    if (!json_object_is_type(root.get(), json_type_object))
        return;
    json_object_object_foreach(root.get(), name, value)
    {
        // The first string member "command" wins; a non-string one is skipped, so {"command":1}
        // gives NoCommand. The length-based copy keeps zero bytes, which FindCommand later cuts
        // at.
        if (std::strcmp(name, "command") == 0 && json_object_is_type(value, json_type_string)) {
            command.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
            status = ReadStatus::Ok;
            return;
        }
    }
}
