/*
 * Exercises the card credential commands (change_pin, change_puk, reset_pin, set_puk_pin) end to
 * end against the SoftHSM2 token the Agent harness provides, then asks pkcs11-tool which PIN and
 * SO PIN the token now accepts. The first test feeds a script of requests through RunServer and
 * compares each exact response. The second opens a real link, derives the connection key from the
 * client key and the agent's hello, and sends many encrypted requests without waiting. The helpers
 * build request JSON and wrap pkcs11-tool logins.
 */
#include "AgentHarness.h"
#include "CredentialEncoder.h"
#include "TestServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace TestSupport;

namespace {

// card_number is appended after the given members, so members must be bare JSON members with no
// braces. For example, card "X" with members "\"a\":1" gives {"a":1,"card_number":"X"}.
std::string Request(const std::string& card, const std::string& members)
{
    return "{" + members + ",\"card_number\":\"" + card + "\"}";
}

bool UserLogin(const SoftHsm& hsm, const std::string& pin)
{
    // Success means only that pkcs11-tool exits with 0 when it logs in with this PIN and lists
    // objects (-O).
    return hsm.tool("--login --pin " + pin + " -O").status == 0;
}

// The SO PIN proves itself by setting the user PIN (to the value it already has).
bool SoLogin(const SoftHsm& hsm, const std::string& puk, const std::string& userPin)
{
    return hsm.tool("--init-pin --login --login-type so --so-pin " + puk + " --new-pin " + userPin).status == 0;
}

} // namespace

TEST(CredentialEndToEnd, FourCommandsChangeTheCardAsPkcs11ToolSees)
{
    Agent agent;
    const SoftHsm& hsm = agent.softHsmStore();
    // Requests name the card by the token's serial, looked up through the store's label.
    const std::string card = hsm.serial(hsm.label());
    agent.start();

    // The steps depend on their order: each one starts from the PIN and PUK the earlier steps left
    // behind, beginning at PIN 123456 and PUK 12345678.
    const struct {
        std::string request;
        std::string response;
    } steps[] = {
        // A card that is not there still takes its two IV steps; a refused request takes none.
        {Request(
             "nope",
             R"("command":"change_pin","old_pin_encrypted":{"encrypt":"123456"},"new_pin_encrypted":{"encrypt":"111111"})"),
         R"({ "command": "change_pin", "status": "card_not_found", "comment": "Requested card not present in user's system." })"},
        {Request(card, R"("command":"change_pin","old_pin_encrypted":{"encrypt":"123456"})"),
         R"({ "command": "change_pin", "status": "invalid_parameter", "comment": "Paramter <new_pin_encrypted> is absent." })"},
        {Request(
             card,
             R"("command":"change_pin","old_pin_encrypted":{"encrypt":"123456"},"new_pin_encrypted":{"encrypt":"111111"})"),
         R"({ "command": "change_pin", "status": "ok", "pin_counter": 6 })"},
        {Request(
             card,
             R"("command":"change_puk","old_puk_encrypted":{"encrypt":"12345678"},"new_puk_encrypted":{"encrypt":"87654321"})"),
         R"({ "command": "change_puk", "status": "ok", "puk_counter": 6 })"},
        {Request(card, R"("command":"reset_pin","puk":{"clear":"87654321"},"new_pin_encrypted":{"encrypt":"222222"})"),
         R"({ "command": "reset_pin", "status": "ok", "puk_counter": 6, "pin_counter": 6 })"},
        {Request(
             card,
             R"("command":"set_puk_pin","puk_encrypted":{"encrypt":"87654321"},"new_puk_encrypted":{"encrypt":"11223344"},"new_pin_encrypted":{"encrypt":"333333"})"),
         R"({ "command": "set_puk_pin", "status": "ok", "puk_counter": 6, "pin_counter": 6 })"},
        {Request(
             card,
             R"("command":"change_pin","old_pin_encrypted":{"encrypt":"999999"},"new_pin_encrypted":{"encrypt":"444444"})"),
         R"({ "command": "change_pin", "status": "pin_incorrect", "pin_counter": 6, "comment": "" })"},
        {Request(card,
                 R"("command":"change_puk","old_puk":{"clear":"00000000"},"new_puk_encrypted":{"encrypt":"55667788"})"),
         R"({ "command": "change_puk", "status": "puk_incorrect", "puk_counter": 6, "comment": "" })"},
        {Request(
             card,
             R"("command":"reset_pin","puk_encrypted":{"encrypt":"12345678"},"new_pin_encrypted":{"encrypt":"555555"})"),
         R"({ "command": "reset_pin", "status": "puk_incorrect", "puk_counter": 6, "comment": "" })"},
        {Request(
             card,
             R"("command":"change_pin","old_pin_encrypted":{"encrypt":"333333"},"new_pin_encrypted":{"encrypt":"12"})"),
         R"({ "command": "change_pin", "status": "pin_length_invalid", "comment": "At least one of passed PIN codes has incorrect length (6 bytes-6 chars, 2 bytes-2 chars)." })"},
        {Request(
             card,
             R"("command":"set_puk_pin","puk_encrypted":{"encrypt":"11223344"},"new_puk_encrypted":{"encrypt":"123"},"new_pin_encrypted":{"encrypt":"123456"})"),
         R"({ "command": "set_puk_pin", "status": "pin_length_invalid", "comment": "Passed new PUK(PIN) codes have incorrect length (3 bytes-6 bytes)." })"},
    };
    // Responses are matched to steps by index, so the order of the script is the order of the
    // expected responses.
    std::string script;
    for (const auto& step : steps)
        script += step.request + "\n";
    const ServerRun run = RunServer(agent, script);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.responses.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(run.responses[i], steps[i].response) << steps[i].request;

    // Tracing the steps: the PIN goes 123456 to 111111, is reset with the clear PUK to 222222, and
    // set_puk_pin leaves it at 333333. The PUK goes 12345678 to 87654321 to 11223344. The
    // incorrect and wrong-length steps change nothing, so only the newest values log in.
    EXPECT_TRUE(UserLogin(hsm, "333333"));
    EXPECT_FALSE(UserLogin(hsm, "123456"));
    EXPECT_TRUE(SoLogin(hsm, "11223344", "333333"));
    EXPECT_FALSE(SoLogin(hsm, "12345678", "333333"));

    const std::string log = agent.logText();
    // One step sent its PUK in the clear. The log may hold the puk member only in the masked form
    // checked on the next line.
    EXPECT_EQ(log.find("ODc2NTQzMjE="), std::string::npos) << "the clear PUK reached the log";
    EXPECT_NE(log.find(R"("puk":"xxxxxxxxxxxxxxxxxxxx")"), std::string::npos);
}

TEST(CredentialEndToEnd, BackToBackCredentialCommandsOnOneConnectionAllDecrypt)
{
    Agent agent;
    const SoftHsm& hsm = agent.softHsmStore();
    const std::string card = hsm.serial(hsm.label());
    agent.start();
    TestServer server;

    // A fixed client key with bytes 5, 18, 31 and so on (i*13+5, wrapping in char) makes the run
    // repeatable.
    QByteArray clientKey(32, '\0');
    for (int i = 0; i < 32; ++i)
        clientKey[i] = static_cast<char>(i * 13 + 5);
    ASSERT_EQ(agent.deliver(TaviroLink(server.port(), "burst", QString::fromLatin1(clientKey.toBase64()))), 0);
    ASSERT_TRUE(server.waitForMessages(0, 1));
    // The agent's first message on the connection is its hello. Its key member carries 32 random
    // bytes in base64.
    const QByteArray random =
        QByteArray::fromBase64(QJsonDocument::fromJson(server.connection(0).messages.at(0).toUtf8())
                                   .object()
                                   .value("key")
                                   .toString()
                                   .toLatin1());
    ASSERT_EQ(random.size(), 32);
    std::array<unsigned char, 32> connectionKey;
    // The connection key is the byte-wise XOR of the agent's random bytes and the client key. The
    // encoder built from it prepares every request below.
    for (int i = 0; i < 32; ++i)
        connectionKey[static_cast<size_t>(i)] = static_cast<unsigned char>(random[i] ^ clientKey[i]);
    CredentialEncoder encoder(connectionKey);

    // Sent without waiting: the agent handles each on a thread of its own, and the inventory
    // and refused requests between them take no IV step.
    const std::vector<std::string> lines = {
        Request(
            card,
            R"("command":"change_pin","old_pin_encrypted":{"encrypt":"123456"},"new_pin_encrypted":{"encrypt":"100001"})"),
        R"({"command":"get_card_list"})",
        Request(
            card,
            R"("command":"change_pin","old_pin_encrypted":{"encrypt":"100001"},"new_pin_encrypted":{"encrypt":"100002"})"),
        Request(card, R"("command":"change_pin","new_pin_encrypted":{"encrypt":"1"})"),
        Request(
            card,
            R"("command":"change_puk","old_puk_encrypted":{"encrypt":"12345678"},"new_puk_encrypted":{"encrypt":"20000001"})"),
        R"({"command":"get_reader_list"})",
        Request(
            card,
            R"("command":"reset_pin","puk_encrypted":{"encrypt":"20000001"},"new_pin_encrypted":{"encrypt":"100003"})"),
        Request(
            card,
            R"("command":"change_pin","old_pin_encrypted":{"encrypt":"100003"},"new_pin_encrypted":{"encrypt":"123456"})"),
        Request(card,
                R"("command":"change_puk","old_puk":{"clear":"20000001"},"new_puk_encrypted":{"encrypt":"12345678"})"),
    };
    // Prepare turns each line into the request sent on the wire. A failure stops the test before
    // that line is sent.
    for (const std::string& line : lines) {
        std::string request, error;
        ASSERT_TRUE(encoder.Prepare(line, request, error)) << error;
        server.connection(0).send(QString::fromStdString(request));
    }
    // The count is one response per request plus the hello, hence size()+1. The long timeout
    // covers the token work of nine requests.
    ASSERT_TRUE(server.waitForMessages(0, static_cast<qsizetype>(lines.size() + 1), 60000));

    int ok = 0;
    // mid(1) skips the hello.
    for (const QString& message : server.connection(0).messages.mid(1)) {
        const QJsonObject response = QJsonDocument::fromJson(message.toUtf8()).object();
        const QString status = response.value("status").toString();
        // The change_pin that lacks old_pin_encrypted is the one request expected as
        // invalid_parameter. Every other response, including the two list commands, must be ok.
        if (response.value("command").toString() == "change_pin" && status == "invalid_parameter")
            continue;
        EXPECT_EQ(status, "ok") << message.toStdString();
        ok += status == "ok";
    }
    EXPECT_EQ(ok, 8);
    // The chain returns the token to its start: the PIN goes 123456, 100001, 100002, is reset to
    // 100003, then back to 123456; the PUK goes 12345678, 20000001, 12345678. A single failed step
    // would leave one of these logins failing.
    EXPECT_TRUE(UserLogin(hsm, "123456"));
    EXPECT_TRUE(SoLogin(hsm, "12345678", "123456"));
}
