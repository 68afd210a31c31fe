#include "AgentHarness.h"
#include "TestServer.h"
#include "VirtualCardKit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

// The agent as users run it, on the virtual card behind pcscd and OpenSC: cards pulled while
// commands run, and tries left read from the token flags.

using namespace TestSupport;

namespace {

// Seconds a card operation may stay inside OpenSC before the module counts as stalled; every
// answer must come within it (and the time the agent needs to send it).
constexpr int MODULE_TIMEOUT_SECONDS = 15;
constexpr int ANSWER_LIMIT_MS = (MODULE_TIMEOUT_SECONDS + 5) * 1000;
// Milliseconds a contact card takes for every APDU: at that pace a card pulled at a random moment
// is pulled in the middle of OpenSC's reads often enough.
constexpr int CONTACT_CARD_PACE_MS = 40;

std::string CardConfiguration()
{
    const std::string module = VirtualCardKit::MODULE;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>PKCS11Providers</key><array><string>"
           + module
           + "</string></array><key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array><dict>"
             "<key>Provider</key><string>"
           + module
           + "</string><key>TriesLeft</key><string>flags</string><key>SupportedCards</key><array/></dict></array>"
             "</dict><key>ModuleTimeout</key><integer>"
           + std::to_string(MODULE_TIMEOUT_SECONDS) + "</integer></dict></plist>\n";
}

QJsonObject Json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QJsonObject Json(const std::string& text)
{
    return Json(QString::fromStdString(text));
}

class VirtualCardAgent : public testing::Test {
protected:
    void SetUp() override
    {
        QUORVANE_SKIP_WITHOUT_VIRTUAL_CARD();
        agent = std::make_unique<Agent>(CardConfiguration());
        agent->setEnv("OPENSC_CONF", QString::fromStdString(VirtualCardKit::OpenscConf()));
        agent->start();
    }

    // A new connection; its index on the server.
    size_t Connect(const QString& task)
    {
        const size_t index = server.connectionCount();
        EXPECT_EQ(agent->deliver(TaviroLink(server.port(), task)), 0);
        EXPECT_TRUE(server.waitForMessages(index, 1));
        return index;
    }

    // The card's number as get_card_list reports it, or empty while no card shows.
    std::string CardNumber(size_t connection)
    {
        TestServer::Connection& c = server.connection(connection);
        const qsizetype before = c.messages.size();
        c.send(R"({"command":"get_card_list"})");
        if (!server.waitForMessages(connection, before + 1, ANSWER_LIMIT_MS))
            return {};
        const QJsonArray cards = Json(c.messages.last()).value("result").toArray();
        return cards.isEmpty() ? std::string() : cards.first().toObject().value("number").toString().toStdString();
    }

    std::unique_ptr<Agent> agent;
    TestServer server;
};

} // namespace

// Pulled while OpenSC reads the card: every request is answered within the bound, and the agent
// goes on serving and sees the card again once it is back.
TEST_F(VirtualCardAgent, CardsPulledDuringCommandsNeverLeaveARequestUnanswered)
{
    VirtualCardKit::SetPace(CONTACT_CARD_PACE_MS);
    const size_t first = Connect("removals");
    const std::string number = CardNumber(first);
    ASSERT_FALSE(number.empty());

    const char* configured = std::getenv("QUORVANE_VCARD_REMOVALS");
    const int removals = configured != nullptr ? std::atoi(configured) : 20;
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delayMs(0, 1500);
    TestServer::Connection& connection = server.connection(first);
    for (int i = 0; i < removals; ++i) {
        SCOPED_TRACE("removal " + std::to_string(i));
        const qsizetype before = connection.messages.size();
        const std::string request = i % 2 == 0
                                        ? R"({"command":"get_card_list"})"
                                        : R"({"command":"get_certificate_list","card_number":")" + number + R"("})";
        connection.send(QString::fromStdString(request));
        const int delay = delayMs(random);
        std::thread pull([delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            VirtualCardKit::Remove();
        });
        const bool answered = server.waitForMessages(first, before + 1, ANSWER_LIMIT_MS);
        pull.join();
        ASSERT_TRUE(answered) << "no answer within " << ANSWER_LIMIT_MS << " ms";
        const QJsonObject answer = Json(connection.messages.last());
        // Listed, or an error that says the card is gone; never a PIN status.
        const QString status = answer.value("status").toString();
        EXPECT_TRUE(status == "ok" || status == "card_not_found" || status == "pkcs_error")
            << connection.messages.last().toStdString();
        VirtualCardKit::Insert();
    }

    // A new connection is served and sees the card again.
    const size_t later = Connect("after-removals");
    std::string seen;
    for (int attempt = 0; attempt < 20 && seen.empty(); ++attempt) {
        seen = CardNumber(later);
        if (seen.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(seen, number);
    VirtualCardKit::SetPace(0);
}

// TriesLeft "flags": the standard token flags tell the tries left, where the version bytes of this
// card always say 0.
TEST_F(VirtualCardAgent, TriesLeftFromTheTokenFlags)
{
    const size_t connection = Connect("tries");
    const std::string number = CardNumber(connection);
    ASSERT_FALSE(number.empty());
    server.connection(connection).socket->close();

    const std::string card = R"("card_number":")" + number + R"(")";
    // A login with a wrong PIN; no key is generated (OpenSC keeps PIV cards read-only).
    const std::string wrong = R"({"command":"generate_key_pair",)" + card
                              + R"(,"pin_encrypted":{"encrypt":"999999"},"type":"RSA","length":2048})";
    // The PUK unblocks the PIN again: later tests find the card as it was.
    const std::string reset = R"({"command":"reset_pin",)" + card + R"(,"puk":{"clear":")" + VirtualCardKit::PUK
                              + R"("},"new_pin_encrypted":{"encrypt":")" + VirtualCardKit::PIN + R"("}})";
    const ServerRun run = RunServer(*agent, reset + "\n" + wrong + "\n" + wrong + "\n" + wrong + "\n" + reset + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    ASSERT_EQ(run.responses.size(), 5u);
    EXPECT_EQ(Json(run.responses[0]).value("status"), "ok") << run.responses[0];
    const int expected[] = {-1, 1, 0};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject answer = Json(run.responses[static_cast<size_t>(i) + 1]);
        EXPECT_EQ(answer.value("pin_counter").toInt(-99), expected[i]) << run.responses[static_cast<size_t>(i) + 1];
    }
    EXPECT_EQ(Json(run.responses[4]).value("status"), "ok") << run.responses[4];
}
