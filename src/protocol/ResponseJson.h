#pragma once

#include "protocol/JsonObject.h"
#include "token/CardRecords.h"

#include <string>
#include <vector>

// The pieces of a success response both protocols write the same way.
namespace JsonBuild {

// The response's text as it is sent.
inline std::string Serialised(json_object* object)
{
    const char* text = json_object_to_json_string(object);
    return text != nullptr ? text : "";
}

// Adds "result" to object: one object per record, written by fill. Returns the response's text.
template <class Record, class Fill>
std::string WithResultList(json_object* object, const std::vector<Record>& records, Fill fill)
{
    JsonObjectPtr list(json_object_new_array());
    for (const Record& record : records) {
        JsonObjectPtr item(json_object_new_object());
        fill(item.get(), record);
        Append(list.get(), item.release());
    }
    Add(object, "result", list.release());
    return Serialised(object);
}

// A certificate of a list; "qualified" (after the serial number) only where the protocol has it.
inline void AddCertificate(json_object* item, const CardRecords::CERTIFICATE_TO_RETURN& certificate, bool withQualified)
{
    AddText(item, "serial_number", certificate.serial_number);
    if (withQualified)
        Add(item, "qualified", json_object_new_boolean(certificate.qualified ? 1 : 0));
    AddText(item, "issuer", certificate.issuer);
    AddText(item, "subject", certificate.subject);
    AddText(item, "not_before", certificate.not_before);
    AddText(item, "not_after", certificate.not_after);
    AddText(item, "value", certificate.value);
}

} // namespace JsonBuild
