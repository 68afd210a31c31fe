#pragma once

#include <json.h>
#include <memory>

// Owns one reference to a json-c value.
struct JsonObjectPut {
    void operator()(json_object* object) const { json_object_put(object); }
};
using JsonObjectPtr = std::unique_ptr<json_object, JsonObjectPut>;
