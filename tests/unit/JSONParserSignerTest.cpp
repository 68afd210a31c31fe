/*
 * Table-driven checks of the signer protocol's two request readers and two response writers. Each
 * request case runs a reader over outputs preset to "before" and compares the returned ReadStatus
 * and the outputs. Text that is not a JSON object must leave the outputs alone. Any object clears
 * them first and then fills them in order, so members before an unknown or wrongly typed member
 * stay filled and later ones stay empty. The response checks compare exact text, including
 * spacing, member order and "/" written as "\/".
 */
#include "protocol/JSONParserSigner.h"
#include "protocol/JSONParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The signing protocol's requests member by member, and its success responses as sent.

namespace {

// Short aliases keep each case on one line; each names one ReadStatus the readers return.
constexpr ReadStatus OK = ReadStatus::Ok;
constexpr ReadStatus NOT_JSON = ReadStatus::NotJson;
constexpr ReadStatus UNKNOWN = ReadStatus::UnknownMember;
constexpr ReadStatus WRONG_TYPE = ReadStatus::WrongType;

} // namespace

TEST(JSONParserSigner, CertificateListRequests)
{
    // One request with its expected status and the three texts left behind; an empty string means
    // the output was cleared and never refilled.
    struct Case {
        const char* request;
        ReadStatus result;
        std::string command;
        std::string keyPresent;
        std::string filter;
    };
    const Case cases[] = {
        {R"({"command":"get_certificate_list"})", OK, "get_certificate_list", "", ""},
        {R"({"command":"get_certificate_list","key_present":"true","certificate_filter":"qualified"})", OK,
         "get_certificate_list", "true", "qualified"},
        // The parser judges no value.
        {R"({"key_present":"TRUE","certificate_filter":"some","command":"x"})", OK, "x", "TRUE", "some"},
        {R"({"command":"get_certificate_list","key_present":true})", WRONG_TYPE, "get_certificate_list", "", ""},
        {R"({"command":"get_certificate_list","certificate_filter":null})", WRONG_TYPE, "get_certificate_list", "", ""},
        {R"({"command":"get_certificate_list","key_present":"false","x":1})", WRONG_TYPE, "get_certificate_list",
         "false", ""},
        {R"({"command":"get_certificate_list","card_number":"1"})", UNKNOWN, "get_certificate_list", "", ""},
        {R"({"card_number":"1","command":"get_certificate_list"})", UNKNOWN, "", "", ""},
        {R"({"command":"get_certificate_list","hashes":[]})", WRONG_TYPE, "get_certificate_list", "", ""},
        {R"({"command":"a","command":"b"})", OK, "b", "", ""},
        {"{\"command\":\"get_certificate_list\",\"key_present\":\"a\\u0000b\"}", OK, "get_certificate_list",
         std::string("a\0b", 3), ""},
        {R"([1,2])", NOT_JSON, "", "", ""},
        {R"("text")", NOT_JSON, "", "", ""},
        {R"({"command":)", NOT_JSON, "", "", ""},
        {"", NOT_JSON, "", "", ""},
    };
    // Outputs start as "before" so each case shows whether the reader cleared, filled or left
    // them.
    for (const Case& c : cases) {
        std::string command = "before";
        std::string keyPresent = "before";
        std::string filter = "before";
        EXPECT_EQ(JSONParserSigner::CommandRequestGetCertificatesList(c.request, command, keyPresent, filter), c.result)
            << c.request;
        // For NotJson only command is compared; the other outputs hold "before" too, but the table
        // has no column for that.
        if (c.result == NOT_JSON) {
            EXPECT_EQ(command, "before") << c.request;
            continue;
        }
        EXPECT_EQ(command, c.command) << c.request;
        EXPECT_EQ(keyPresent, c.keyPresent) << c.request;
        EXPECT_EQ(filter, c.filter) << c.request;
    }
}

// Hashes are read element by element. In ["AAAA",7,"BBBB"] the number stops reading with WrongType
// after "AAAA" is kept, and a nested array keeps nothing. "hashes" with a string value is
// UnknownMember rather than WrongType, because strings are taken by other members of this request.
// Objects, numbers, booleans and null are WrongType.
TEST(JSONParserSigner, SignHashRequests)
{
    // Expected status plus the texts and hash list the reader should leave behind.
    struct Case {
        const char* request;
        ReadStatus result;
        const char* command;
        const char* certificate;
        const char* hashType;
        std::vector<std::string> hashes;
    };
    const Case cases[] = {
        {R"({"command":"sign_hash","certificate":"MIIB","hash_type":"SHA-256","hashes":["AAAA","BBBB"]})",
         OK,
         "sign_hash",
         "MIIB",
         "SHA-256",
         {"AAAA", "BBBB"}},
        {R"({"command":"sign_hash"})", OK, "sign_hash", "", "", {}},
        {R"({"command":"sign_hash","hashes":[]})", OK, "sign_hash", "", "", {}},
        // Hash texts are kept exactly, whatever they hold.
        {R"({"hashes":["a\/b","", "x y"],"command":"sign_hash"})", OK, "sign_hash", "", "", {"a/b", "", "x y"}},
        {R"({"command":"sign_hash","hashes":["AAAA",7,"BBBB"]})", WRONG_TYPE, "sign_hash", "", "", {"AAAA"}},
        {R"({"command":"sign_hash","hashes":[["AAAA"]]})", WRONG_TYPE, "sign_hash", "", "", {}},
        {R"({"command":"sign_hash","hashes":"AAAA"})", UNKNOWN, "sign_hash", "", "", {}},
        {R"({"command":"sign_hash","digests":["AAAA"]})", UNKNOWN, "sign_hash", "", "", {}},
        {R"({"command":"sign_hash","certificate":{"value":"MIIB"}})", WRONG_TYPE, "sign_hash", "", "", {}},
        {R"({"command":"sign_hash","hash_type":1})", WRONG_TYPE, "sign_hash", "", "", {}},
        {R"({"command":"sign_hash","certificate":"MIIB","key_present":"true"})", UNKNOWN, "sign_hash", "MIIB", "", {}},
        {R"({"hash_type":"SHA1","pin":"1234","command":"sign_hash"})", UNKNOWN, "", "", "SHA1", {}},
        {R"({"command":"sign_hash","hash_type":true})", WRONG_TYPE, "sign_hash", "", "", {}},
        {R"({"command":"sign_hash","hash_type":null})", WRONG_TYPE, "sign_hash", "", "", {}},
        {R"(["sign_hash"])", NOT_JSON, "", "", "", {}},
        {R"({"command":"sign_hash",)", NOT_JSON, "", "", "", {}},
    };
    for (const Case& c : cases) {
        std::string command = "before";
        std::string certificate = "before";
        std::string hashType = "before";
        // Seeded with one element so the tests show that any object empties the list before
        // reading.
        std::vector<std::string> hashes {"before"};
        EXPECT_EQ(JSONParserSigner::CommandRequestSignHashes(c.request, command, certificate, hashType, hashes),
                  c.result)
            << c.request;
        // Both command and the hash list must still hold their seeds when the text is not an
        // object.
        if (c.result == NOT_JSON) {
            EXPECT_EQ(command, "before") << c.request;
            EXPECT_EQ(hashes, std::vector<std::string> {"before"}) << c.request;
            continue;
        }
        EXPECT_EQ(command, c.command) << c.request;
        EXPECT_EQ(certificate, c.certificate) << c.request;
        EXPECT_EQ(hashType, c.hashType) << c.request;
        EXPECT_EQ(hashes, c.hashes) << c.request;
    }
}

// Each record is written as its seven members in a fixed order, with qualified as a bare true or
// false. Non-ASCII issuer text is passed through unescaped. The previous content of response is
// replaced, not appended to.
TEST(JSONParserSigner, CertificateListResponses)
{
    CardRecords::CERTIFICATE_TO_RETURN qualified {
        "1F", true, "CA", "Jan Nowak", "2024-03-05 14:07:09", "2026-03-05 14:07:09", "MIIB/w=="};
    CardRecords::CERTIFICATE_TO_RETURN other {"-0", false, "Zażółć", "", "", "", ""};
    std::string response = "previous";
    JSONParserSigner::CommandResponseGetCertificatesList({qualified, other}, response);
    EXPECT_EQ(response,
              R"({ "status": "ok", "result": [ { "serial_number": "1F", "qualified": true, "issuer": "CA", )"
              R"("subject": "Jan Nowak", "not_before": "2024-03-05 14:07:09", "not_after": "2026-03-05 14:07:09", )"
              R"("value": "MIIB\/w==" }, { "serial_number": "-0", "qualified": false, "issuer": "Zażółć", )"
              R"("subject": "", "not_before": "", "not_after": "", "value": "" } ] })");

    // An empty list still gives a complete object, with "[ ]" holding one space.
    JSONParserSigner::CommandResponseGetCertificatesList({}, response);
    EXPECT_EQ(response, R"({ "status": "ok", "result": [ ] })");
}

// Each pair becomes one object of hash then signature. The newline in "a/b\n" is written as the
// two characters \n, and "/" is written as \/.
TEST(JSONParserSigner, SignHashResponses)
{
    std::string response;
    JSONParserSigner::CommandResponseSignHashes({{"q83v", "c2ln"}, {"a/b\n", "AA=="}}, response);
    EXPECT_EQ(response, R"({ "status": "ok", "result": [ { "hash": "q83v", "signature": "c2ln" }, )"
                        R"({ "hash": "a\/b\n", "signature": "AA==" } ] })");
    JSONParserSigner::CommandResponseSignHashes({}, response);
    EXPECT_EQ(response, R"({ "status": "ok", "result": [ ] })");
}
