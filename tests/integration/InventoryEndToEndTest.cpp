/*
 * Drives a started agent end to end against a SoftHSM2 token and compares its one-line JSON
 * answers with exact strings or regular expressions. Expected values come from outside the agent:
 * pkcs11-tool for the reader name, the token store for serials and public keys, and openssl for
 * certificate dates. The helpers in the anonymous namespace turn those values into the agent's
 * output form, or reduce a listing to an order-free shape so modules that return objects in any
 * order still compare equal. Each test builds its token contents before calling agent.start(),
 * then sends every request in one RunServer script.
 */
#include "AgentHarness.h"
#include "CertificateFactory.h"

#include "util/Base64Utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

using namespace TestSupport;

namespace {

// The JSON writer escapes every slash.
std::string Json(std::string text)
{
    // The search restarts at at + 2 to step past the backslash and slash just written. For
    // "a/b/c", the first slash becomes "a\/b/c" and the next search starts at index 3, so the same
    // slash is never escaped twice.
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2))
        text.replace(at, 1, "\\/");
    return text;
}

// Base64 values can contain '/', so expected strings that embed them still need to go through
// Json.
std::string Base64(const std::vector<unsigned char>& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

std::string ReaderOf(const SoftHsm& hsm, const std::string& serial)
{
    // pkcs11-tool -L lists every slot, with a header line per slot followed by that slot's token
    // fields, including its serial.
    const std::string list =
        RunTool("SOFTHSM2_CONF=" + ShellQuote(hsm.configFile()) + " pkcs11-tool --module " SOFTHSM2_MODULE " -L")
            .output;
    const size_t at = list.find("serial num         : " + serial);
    // Searching backwards from the serial's line finds the "): " of the header of the slot that
    // holds the token. The text after it, up to the end of that line, is the reader name.
    const size_t slot = list.rfind("): ", at);
    return list.substr(slot + 3, list.find('\n', slot) - slot - 3);
}

// The serial number of each certificate of a listing, by its value; empty for an answer that is
// not "ok".
std::map<std::string, std::string> SerialsByValue(const std::string& response)
{
    // Keying by certificate value makes the comparison with the expected map independent of the
    // order the module lists objects in.
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(response)).object();
    std::map<std::string, std::string> serials;
    if (answer.value("status") != "ok")
        return serials;
    for (const QJsonValue entry : answer.value("result").toArray())
        serials[entry["value"].toString().toStdString()] = entry["serial_number"].toString().toStdString();
    return serials;
}

// A listing's status, then its entries in sorted order.
std::vector<std::string> Entries(const std::string& response)
{
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(response)).object();
    std::vector<std::string> entries;
    for (const QJsonValue entry : answer.value("result").toArray())
        entries.push_back(QJsonDocument(entry.toObject()).toJson(QJsonDocument::Compact).toStdString());
    // The status is inserted only after sorting, so it stays in front whatever the entries are.
    std::sort(entries.begin(), entries.end());
    entries.insert(entries.begin(), answer.value("status").toString().toStdString());
    return entries;
}

} // namespace

// Fills the token store with an RSA key pair under id 01 and an EC P-256 key pair under id 02,
// plus a certificate with serial 0x2A stored under id 01. It then checks the four inventory
// listings in one run, in the order they are sent.
TEST(InventoryEndToEnd, FourInventoryCommandsAgainstSoftHsm)
{
    Agent agent;
    const SoftHsm& hsm = agent.softHsmStore();
    hsm.generateKeyPair("rsa:2048", "01");
    hsm.generateKeyPair("EC:prime256v1", "02");
    const std::string certificate = hsm.makeCertificate("q", "/C=DE/O=Example/CN=Test User", true, "0x2A");
    hsm.writeCertificate(certificate, "01");
    // These values are read before the agent starts, straight from SoftHSM2 and pkcs11-tool, so
    // they do not depend on the agent under test.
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

    // Two readers are expected: the slot holding the initialised token and the free slot SoftHSM2
    // always offers next to it. Their ids vary between runs, so only their form is checked here,
    // and the next line pins down the token's own reader.
    static const std::regex readers(
        R"(\{ "command": "get_reader_list", "status": "ok", "result": \[ \{ "name": "SoftHSM slot ID 0x[0-9a-f]+", "card_present": true \}, \{ "name": "SoftHSM slot ID 0x[0-9a-f]+", "card_present": true \} \] \})");
    EXPECT_TRUE(std::regex_match(run.responses[0], readers)) << run.responses[0];
    EXPECT_NE(run.responses[0].find("\"name\": \"" + reader + "\""), std::string::npos);

    // SoftHSM2 writes its clock, UTC, into every token's information; the free slot's token is
    // not initialised and is listed all the same.
    const std::string clock =
        R"("internal": "\d{4}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])([01]\d|2[0-3])[0-5]\d[0-5]\d00", )";
    const std::string card =
        R"(\{ "reader_name": ")" + reader + R"(", "model": "SoftHSM v2", "number": ")" + serial + R"(", )" + clock
        + R"("min_pin_len": 4, "max_pin_len": 255, "initialized": true, "pin_counter": 6, "puk_counter": 6 \})";
    const std::string uninitialised =
        R"(\{ "reader_name": "SoftHSM slot ID 0x[0-9a-f]+", "model": "SoftHSM v2", "number": "", )" + clock
        + R"("min_pin_len": 4, "max_pin_len": 255, "initialized": false, "pin_counter": 0, "puk_counter": 0 \})";
    // The alternation accepts the two cards in either order. The free slot's card has an empty
    // number and zero counters.
    const std::regex cards(R"(\{ "command": "get_card_list", "status": "ok", "result": \[ ()" + card + ", "
                           + uninitialised + "|" + uninitialised + ", " + card + R"() \] \})");
    EXPECT_TRUE(std::regex_match(run.responses[1], cards)) << run.responses[1];

    // Public keys are listed RSA first, then EC. An RSA entry carries a bit length and an EC entry
    // carries a curve name instead.
    EXPECT_EQ(
        run.responses[2],
        Json(
            R"({ "command": "get_public_key_list", "status": "ok", "result": [ { "type": "RSA", "length": 2048, "value": ")"
            + rsa + R"(" }, { "type": "EC", "curve": "P-256", "value": ")" + ec + R"(" } ] })"));

    // The iso_8601 option prints dates as "YYYY-MM-DD HH:MM:SSZ". The capture groups drop the
    // trailing Z, which is the form expected in not_before and not_after.
    const std::string dates =
        RunTool("openssl x509 -inform DER -noout -startdate -enddate -dateopt iso_8601 -in " + certificate).output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(dates, match, std::regex(R"(notBefore=(\S+ \S+)Z\s+notAfter=(\S+ \S+)Z)"))) << dates;
    // Serial 0x2A is expected as "2A". Issuer and subject are both the subject's CN, "Test User",
    // taken from "/C=DE/O=Example/CN=Test User".
    EXPECT_EQ(
        run.responses[3],
        Json(
            R"({ "command": "get_certificate_list", "status": "ok", "result": [ { "serial_number": "2A", "issuer": "Test User", "subject": "Test User", "not_before": ")"
            + match[1].str() + R"(", "not_after": ")" + match[2].str() + R"(", "value": ")"
            + Base64(ReadBytes(certificate)) + R"(" } ] })"));
}

// Each case is one request line and its exact answer. A bad request gets an error answer, and the
// requests after it are still answered.
TEST(InventoryEndToEnd, BadRequestsAreAnsweredAndTheConnectionStaysOpen)
{
    Agent agent;
    const std::string serial = agent.softHsmStore().serial(agent.softHsmStore().label());
    // The token serial in upper case is expected to give card_not_found, so card_number is matched
    // exactly as written.
    std::string upper = serial;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    agent.start();

    // An unknown member placed before "command" gives a comment with an empty command name. A null
    // or numeric card_number counts as an unknown parameter, while an empty string counts as an
    // absent one. The last case lists no certificates because this token has none.
    const std::vector<Exchange> cases = {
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
    ExpectExchanges(agent, cases);
}

// Both protocols' lists write a serial number in upper-case hexadecimal whole bytes, a leading
// zero digit kept; the signer's key_present changes no list, here of certificates without keys.
TEST(InventoryEndToEnd, SerialNumbersAreWholeBytesInBothListsAndKeyPresentChangesNoList)
{
    // This store is separate from the agent's default one. The agent reaches it through
    // SOFTHSM2_CONF and the explicit module configuration below.
    SoftHsm hsm;
    const struct {
        long serial;
        const char* text;
    } serials[] = {{0x0123, "0123"}, {0x1A2B, "1A2B"}, {1, "01"}, {0x010000, "010000"}, {0, "0"}, {-5, "-05"}};
    std::map<std::string, std::string> expected;
    for (const auto& s : serials) {
        const Bytes der = MakeCertificate(std::string("Serial ") + s.text, s.serial, true);
        const std::string file = (hsm.directory().path() / (std::string(s.text) + ".der")).string();
        WriteFile(file, std::string(der.begin(), der.end()));
        // Ids 10 to 15 are assigned in loop order. Distinct subjects give distinct DER values, so
        // the map grows by one on every pass.
        hsm.writeCertificate(file, std::to_string(10 + expected.size()));
        expected[Base64(der)] = s.text;
    }
    Agent agent(ModuleConfiguration(SOFTHSM2_MODULE, SignerSection(SOFTHSM2_MODULE)));
    agent.setEnv("SOFTHSM2_CONF", QString::fromStdString(hsm.configFile()));
    agent.start();

    // The default protocol needs a card_number. The signer requests below carry none.
    const ServerRun taviro = RunServer(agent, "{\"command\":\"get_certificate_list\",\"card_number\":\""
                                                  + hsm.serial(hsm.label()) + "\"}\n");
    ASSERT_EQ(taviro.exitCode, 0) << taviro.errors;
    ASSERT_EQ(taviro.responses.size(), 1u);
    EXPECT_EQ(SerialsByValue(taviro.responses[0]), expected) << taviro.responses[0];

    const struct {
        const char* members;
        std::string response; // empty: the listing without key_present
    } cases[] = {
        {"", ""},
        {R"(,"key_present":"true")", ""},
        {R"(,"key_present":"false")", ""},
        {R"(,"key_present":"")", ""},
        {R"(,"key_present":"yes")",
         R"({ "status": "invalid_parameter", "comment": "Paramter <key_present> has wrong value -> yes .Neiher true nor false" })"},
        {R"(,"key_present":true)",
         R"({ "status": "invalid_parameter", "comment": "Not known paramters in command -> get_certificate_list" })"},
    };
    // All six requests go into one script, so every listing comes from the same agent run and the
    // same token contents.
    std::string script;
    for (const auto& c : cases)
        script += std::string(R"({"command":"get_certificate_list")") + c.members + "}\n";
    const ServerRun signer = RunServer(agent, script, {"--protocol", "signer"});
    ASSERT_EQ(signer.exitCode, 0) << signer.errors;
    // The first signer request has no key_present, so its listing is the baseline that the "true",
    // "false" and empty-string cases must match. A boolean true instead of a string is refused as
    // an unknown parameter.
    ASSERT_EQ(signer.responses.size(), std::size(cases));
    EXPECT_EQ(SerialsByValue(signer.responses[0]), expected) << signer.responses[0];
    for (size_t i = 1; i < std::size(cases); ++i) {
        // The same listing, entry for entry (a module may hand out its objects in another order).
        if (cases[i].response.empty())
            EXPECT_EQ(Entries(signer.responses[i]), Entries(signer.responses[0])) << cases[i].members;
        else
            EXPECT_EQ(signer.responses[i], cases[i].response) << cases[i].members;
    }
}
