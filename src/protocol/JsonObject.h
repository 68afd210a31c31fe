#pragma once

#include <json.h>
#include <memory>
#include <string>

// Owns one reference to a json-c value.
struct JsonObjectPut {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonObjectPtr = std::unique_ptr<json_object, JsonObjectPut>;

// Builders that keep json-c's ownership rule in one place: a value that could not be added is
// the caller's, so it is released here.
namespace JsonBuild {

inline void Add(json_object* object, const char* name, json_object* value)
{
    if (json_object_object_add(object, name, value) != 0)
        json_object_put(value);
}

inline void Append(json_object* array, json_object* value)
{
    if (json_object_array_add(array, value) != 0)
        json_object_put(value);
}

inline void AddText(json_object* object, const char* name, const std::string& text)
{
    Add(object, name, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

} // namespace JsonBuild
