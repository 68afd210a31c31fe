#pragma once

#include "protocol/JSONParser.h"
#include "protocol/TaviroRequest.h"
#include "token/CardRecords.h"

#include <json.h>
#include <span>
#include <string_view>

#include <string>
#include <vector>

// Codec of the card-management protocol: reads the members of each request into typed values
// and writes the success responses. Error responses are the envelope's (JSONParser).
//
// Parsers return Ok, or NotJson, UnknownMember or WrongType (a JSON type the command takes for
// no member) (ReadStatus). Members are read
// in text order and the first offending one stops the parse; outputs keep what came before it.
// Builders replace the response.
class JSONParserTaviro {
public:
    JSONParserTaviro() = delete;

    // The members command takes besides "command", in the order their presence is checked; empty
    // for a command the protocol does not know or one that takes nothing else.
    static std::span<const TaviroMember> Members(std::string_view command);

    // Reads "command" and the given members of a parsed request into request. The texts the
    // members can fill, and a boolean member's flag, are reset first (firstEncrypted is written
    // only by the member that fills the first credential).
    static ReadStatus ReadRequest(json_object* root, std::span<const TaviroMember> members, TaviroRequest& request);
    // The same from the text, for tools and tests.
    static ReadStatus ReadRequest(const std::string& text, std::span<const TaviroMember> members,
                                  TaviroRequest& request);

    static void CommandResponseGetReadersList(const std::vector<CardRecords::READER_INFO_TO_RETURN>& readers,
                                              std::string& response);
    static void CommandResponseGetCardsList(const std::vector<CardRecords::CARD_INFO_TO_RETURN>& cards,
                                            std::string& response);
    static void CommandResponseGetPublicKeysList(const std::vector<CardRecords::PUBLIC_KEY_TO_RETURN>& keys,
                                                 std::string& response);
    static void CommandResponseGetCertificatesList(const std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates,
                                                   std::string& response);
    static void CommandResponseChangePin(int pinCounter, std::string& response);
    static void CommandResponseChangePuk(int pukCounter, std::string& response);
    // The PIN counter comes first here, but "puk_counter" comes first in the text.
    static void CommandResponseResetPin(int pinCounter, int pukCounter, std::string& response);
    static void CommandResponseSetPukPin(int pinCounter, int pukCounter, std::string& response);
    // For keyType "RSA" the leading digits of sizeOrCurve become the integer "length"; any other
    // type reports sizeOrCurve as "curve".
    static void CommandResponseGenerateKeyPair(const std::string& keyType, const std::string& sizeOrCurve,
                                               const std::string& value, const std::string& proofOfGeneration,
                                               int pinCounter, std::string& response);
    // "certificate_deleted" only when certificateDeleted is not null.
    static void CommandResponseDeleteKeyPair(const bool* certificateDeleted, int pinCounter, std::string& response);
    static void CommandResponseStoreCertificate(int pinCounter, std::string& response);
    // "key_pair_deleted" only when keyPairDeleted is not null.
    static void CommandResponseDeleteCertificate(const bool* keyPairDeleted, int pinCounter, std::string& response);
};
