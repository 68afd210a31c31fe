#include "TestSupport.h"
#include "protocol/JSONParser.h"
#include "protocol/SignerHandler.h"
#include "protocol/TaviroHandler.h"
#include "util/IvSequence.h"

#include <gtest/gtest.h>
#include <json.h>

TEST(JSONParserEnvelope, AMessageIsReadOnceForItsFirstStringCommandMember)
{
    const struct {
        const char* message;
        ReadStatus result;
        const char* command; // expected output; empty on failure
    } cases[] = {
        {R"({"command":"get_reader_list"})", ReadStatus::Ok, "get_reader_list"},
        {R"({"command":""})", ReadStatus::Ok, ""},
        {R"({"Command":"get_card_list"})", ReadStatus::NoCommand, ""},
        {R"({"command":7})", ReadStatus::NoCommand, ""},
        {R"({"command":null})", ReadStatus::NoCommand, ""},
        {R"({"command":7,"x":1})", ReadStatus::NoCommand, ""},
        {R"({"card":"1","command":"get_card_list"})", ReadStatus::Ok, "get_card_list"},
        {R"({"command":"get_card_list","command":"zzz"})", ReadStatus::Ok, "zzz"}, // first position, last value
        {R"([1,2])", ReadStatus::NoCommand, ""},
        {R"("abc")", ReadStatus::NoCommand, ""},
        {"42", ReadStatus::NoCommand, ""},
        {R"({"command":)", ReadStatus::NotJson, ""},
        {"plain text", ReadStatus::NotJson, ""},
        {"", ReadStatus::NotJson, ""},
    };
    for (const auto& c : cases) {
        const std::string text = c.message;
        const ServerMessage message(text);
        EXPECT_EQ(message.status, c.result) << c.message;
        EXPECT_EQ(message.command, c.command) << c.message;
    }
}

TEST(JSONParserEnvelope, ErrorResponsesKeepMemberOrderAndLeaveOutAbsentMembers)
{
    std::string response = "old";
    JSONParser::CommandResponseError("invalid_command", "Not known command -> x", response);
    EXPECT_EQ(response, R"({ "status": "invalid_command", "comment": "Not known command -> x" })");

    JSONParser::CommandResponseError("abc", "invalid_command", "c", response);
    EXPECT_EQ(response, R"({ "command": "abc", "status": "invalid_command", "comment": "c" })");

    JSONParser::CommandResponseError("change_pin", "wrong_pin", "pin_counter", -1, "Wrong PIN", response);
    EXPECT_EQ(response,
              R"({ "command": "change_pin", "status": "wrong_pin", "pin_counter": -1, "comment": "Wrong PIN" })");

    JSONParser::CommandResponseError("x", "s", nullptr, 5, nullptr, response);
    EXPECT_EQ(response, R"({ "command": "x", "status": "s" })");

    JSONParser::CommandResponseError(nullptr, nullptr, nullptr, response);
    EXPECT_EQ(response, "{ }");

    JSONParser::CommandResponseError("a/b", "\"q\"\\", "tab\there\x01/usr/lib/x.so", response);
    EXPECT_EQ(response, R"({ "command": "a\/b", "status": "\"q\"\\", "comment": "tab\there\u0001\/usr\/lib\/x.so" })");
}

TEST(JSONParserEnvelope, UnknownCommandAnswersOfBothTables)
{
    TestSupport::LogCapture log;
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    int owner = 0;
    const struct {
        const char* command;
        const char* taviro;
        const char* signer;
    } cases[] = {
        {"abc", R"({ "command": "abc", "status": "invalid_command", "comment": "Not known command -> abc" })",
         R"({ "status": "invalid_command", "comment": "Not known command -> abc" })"},
        {"GET_CARD_LIST",
         R"({ "command": "GET_CARD_LIST", "status": "invalid_command", "comment": "Not known command -> GET_CARD_LIST" })",
         R"({ "status": "invalid_command", "comment": "Not known command -> GET_CARD_LIST" })"},
        {"sign_hash\"/",
         R"({ "command": "sign_hash\"\/", "status": "invalid_command", "comment": "Not known command -> sign_hash\"\/" })",
         R"({ "status": "invalid_command", "comment": "Not known command -> sign_hash\"\/" })"},
    };
    for (const auto& c : cases) {
        IvSequence sequence;
        IvTurn turn(sequence, sequence.Arrive());
        TaviroHandler taviro(&owner, {}, key, iv, turn);
        const std::string empty = "{}";
        ServerMessage message(empty);
        message.command = c.command;
        EXPECT_EQ(taviro.ProcessCommand(message), c.taviro);
        SignerHandler signer(&owner, {}, "");
        EXPECT_EQ(signer.ProcessCommand(message), c.signer);
    }

    // The operator reads the refusal with the response that was sent.
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "(%p)KOVIATaviro::ProcessCommand().[ERROR].Command ( abc ) not known. Sending response -> %s.\n",
                  static_cast<void*>(&owner), cases[0].taviro);
    EXPECT_NE(log.text().find(expected), std::string::npos);
}

TEST(JSONParserEnvelope, HelloIsCompactOrderedAndEscapesEveryValue)
{
    EXPECT_EQ(
        JSONParser::BuildHello("Quorvane", "1.0.0", "Linux Debian GNU/Linux 12 (bookworm)", "t-1", "S0VZ"),
        R"j({"name":"Quorvane","version":"1.0.0","system":"Linux Debian GNU/Linux 12 (bookworm)","task":"t-1","key":"S0VZ"})j");
    EXPECT_EQ(JSONParser::BuildHello("Quorvane", "1.0.0", "s", "t", nullptr),
              R"({"name":"Quorvane","version":"1.0.0","system":"s","task":"t"})");

    const std::string hostile = "a\",\"key\":\"forged\\\n";
    const std::string hello = JSONParser::BuildHello("Quorvane", "1.0.0", "s", hostile, "K");
    json_object* parsed = json_tokener_parse(hello.c_str());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(json_object_object_length(parsed), 5);
    json_object* task = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(parsed, "task", &task));
    EXPECT_EQ(std::string(json_object_get_string(task)), hostile);
    json_object* key = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(parsed, "key", &key));
    EXPECT_STREQ(json_object_get_string(key), "K");
    json_object_put(parsed);
}
