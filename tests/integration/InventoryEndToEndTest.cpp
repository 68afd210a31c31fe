#include "AgentHarness.h"

#include "util/Base64Utils.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <regex>

using namespace TestSupport;

namespace {

// The JSON writer escapes every slash.
std::string Json(std::string text)
{
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2))
        text.replace(at, 1, "\\/");
    return text;
}

std::string Base64(const std::vector<unsigned char>& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

std::string ReaderOf(const SoftHsm& hsm, const std::string& serial)
{
    const std::string list =
        RunTool("SOFTHSM2_CONF=" + ShellQuote(hsm.configFile()) + " pkcs11-tool --module " SOFTHSM2_MODULE " -L")
            .output;
    const size_t at = list.find("serial num         : " + serial);
    const size_t slot = list.rfind("): ", at);
    return list.substr(slot + 3, list.find('\n', slot) - slot - 3);
}

} // namespace

TEST(InventoryEndToEnd, FourInventoryCommandsAgainstSoftHsm)
{
    Agent agent;
    const SoftHsm& hsm = agent.softHsmStore();
    hsm.generateKeyPair("rsa:2048", "01");
    hsm.generateKeyPair("EC:prime256v1", "02");
    const std::string certificate = hsm.makeCertificate("q", "/C=DE/O=Example/CN=Test User", true, "0x2A");
    hsm.writeCertificate(certificate, "01");
    const std::string serial = hsm.serial(hsm.label());
    const std::string reader = ReaderOf(hsm, serial);
    const std::string rsa = Base64(hsm.readPublicKey("01"));
    const std::string ec = Base64(hsm.readPublicKey("02"));
    agent.start();

    const ServerRun run = RunServer(agent, "{\"command\":\"get_reader_list\"}\n"
                                           "{\"command\":\"get_card_list\"}\n"
                                           "{\"command\":\"get_public_key_list\",\"card_number\":\""
                                               + serial
                                               + "\"}\n"
                                                 "{\"command\":\"get_certificate_list\",\"card_number\":\""
                                               + serial + "\"}\n");
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.responses.size(), 4u);

    static const std::regex readers(
        R"(\{ "command": "get_reader_list", "status": "ok", "result": \[ \{ "name": "SoftHSM slot ID 0x[0-9a-f]+", "card_present": true \}, \{ "name": "SoftHSM slot ID 0x[0-9a-f]+", "card_present": true \} \] \})");
    EXPECT_TRUE(std::regex_match(run.responses[0], readers)) << run.responses[0];
    EXPECT_NE(run.responses[0].find("\"name\": \"" + reader + "\""), std::string::npos);

    EXPECT_EQ(run.responses[1].rfind(R"({ "command": "get_card_list", "status": "ok", "result": [ )", 0), 0u);
    EXPECT_NE(run.responses[1].find("{ \"reader_name\": \"" + reader + "\", \"model\": \"SoftHSM v2\", \"number\": \""
                                    + serial + "\", \"internal\": \""),
              std::string::npos)
        << run.responses[1];
    EXPECT_NE(run.responses[1].find("\", \"min_pin_len\": 4, \"max_pin_len\": 255, \"initialized\": true, "
                                    "\"pin_counter\": 6, \"puk_counter\": 6 }"),
              std::string::npos)
        << run.responses[1];

    EXPECT_EQ(
        run.responses[2],
        Json(
            R"({ "command": "get_public_key_list", "status": "ok", "result": [ { "type": "RSA", "length": 2048, "value": ")"
            + rsa + R"(" }, { "type": "EC", "curve": "P-256", "value": ")" + ec + R"(" } ] })"));

    const std::string dates =
        RunTool("openssl x509 -inform DER -noout -startdate -enddate -dateopt iso_8601 -in " + certificate).output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(dates, match, std::regex(R"(notBefore=(\S+ \S+)Z\s+notAfter=(\S+ \S+)Z)"))) << dates;
    EXPECT_EQ(
        run.responses[3],
        Json(
            R"({ "command": "get_certificate_list", "status": "ok", "result": [ { "serial_number": "2A", "issuer": "Test User", "subject": "Test User", "not_before": ")"
            + match[1].str() + R"(", "not_after": ")" + match[2].str() + R"(", "value": ")"
            + Base64(ReadBytes(certificate)) + R"(" } ] })"));
}

TEST(InventoryEndToEnd, BadRequestsAreAnsweredAndTheConnectionStaysOpen)
{
    Agent agent;
    const std::string serial = agent.softHsmStore().serial(agent.softHsmStore().label());
    std::string upper = serial;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    agent.start();

    const struct {
        std::string request;
        std::string response;
    } cases[] = {
        {R"({"command":"get_card_list","x":1})",
         R"({ "command": "get_card_list", "status": "invalid_parameter", "comment": "Not known paramters in command -> get_card_list" })"},
        {R"({"x":1,"command":"get_reader_list"})",
         R"({ "command": "get_reader_list", "status": "invalid_parameter", "comment": "Not known paramters in command -> " })"},
        {R"({"command":"get_public_key_list","card_number":null})",
         R"({ "command": "get_public_key_list", "status": "invalid_parameter", "comment": "Not known paramters in command -> get_public_key_list" })"},
        {R"({"command":"get_public_key_list","card_number":12})",
         R"({ "command": "get_public_key_list", "status": "invalid_parameter", "comment": "Not known paramters in command -> get_public_key_list" })"},
        {R"({"command":"get_public_key_list"})",
         R"({ "command": "get_public_key_list", "status": "invalid_parameter", "comment": "Paramter <card_number> is absent." })"},
        {R"({"command":"get_certificate_list","card_number":""})",
         R"({ "command": "get_certificate_list", "status": "invalid_parameter", "comment": "Paramter <card_number> is absent." })"},
        {R"({"command":"get_certificate_list","card_number":"nope"})",
         R"({ "command": "get_certificate_list", "status": "card_not_found", "comment": "Requested card not present in user's system." })"},
        {"{\"command\":\"get_public_key_list\",\"card_number\":\"" + upper + "\"}",
         R"({ "command": "get_public_key_list", "status": "card_not_found", "comment": "Requested card not present in user's system." })"},
        {"{\"command\":\"get_certificate_list\",\"card_number\":\"" + serial + "\"}",
         R"({ "command": "get_certificate_list", "status": "ok", "result": [ ] })"},
    };
    std::string script;
    for (const auto& c : cases)
        script += c.request + "\n";
    const ServerRun run = RunServer(agent, script);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.responses.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(run.responses[i], cases[i].response) << cases[i].request;
}
