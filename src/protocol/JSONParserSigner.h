#pragma once

#include "protocol/JSONParser.h"
#include "token/CardRecords.h"

#include <json.h>
#include <string>
#include <vector>

// Codec of the signing protocol: reads the members of its two requests into texts and writes
// the success responses, which carry no "command" member. Error responses are the envelope's
// (JSONParser, two-member form).
//
// Parsers judge no value; they return Ok, or NotJson, UnknownMember or WrongType (a JSON type no
// member takes, or a non-string among "hashes") (ReadStatus).
// Members are read in text order and the first offending one stops the parse; outputs keep what
// came before it. Builders replace the response.
class JSONParserSigner {
public:
    JSONParserSigner() = delete;

    // From the request as parsed where it arrived (root), or from its text.
    static ReadStatus CommandRequestGetCertificatesList(json_object* root, std::string& command,
                                                        std::string& keyPresent, std::string& filter);
    static ReadStatus CommandRequestGetCertificatesList(const std::string& request, std::string& command,
                                                        std::string& keyPresent, std::string& filter);
    static ReadStatus CommandRequestSignHashes(json_object* root, std::string& command, std::string& certificate,
                                               std::string& hashType, std::vector<std::string>& hashes);
    static ReadStatus CommandRequestSignHashes(const std::string& request, std::string& command,
                                               std::string& certificate, std::string& hashType,
                                               std::vector<std::string>& hashes);

    static void CommandResponseGetCertificatesList(const std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates,
                                                   std::string& response);
    static void CommandResponseSignHashes(const std::vector<CardRecords::SIGNATURE_TO_RETURN>& signatures,
                                          std::string& response);
};
