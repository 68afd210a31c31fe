/*
 * Drives a real agent process against a test WebSocket server. Links are delivered through second
 * runs of the agent binary. The tests then check the messages the server receives, close codes,
 * exit status, standard error and the agent's log text. The fixture starts the agent in SetUp. The
 * lifecycle tests build their own agent and server so they control both the start and the end.
 */
#include "AgentHarness.h"
#include "TestServer.h"
#include "app/launch/LinkDelivery.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace TestSupport;

namespace {

// Counts overlapping matches too, because the search resumes one byte after each hit: Count("aaa",
// "aa") is 2.
int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

class AgentConnection : public testing::Test {
protected:
    void SetUp() override { agent.start(); }

    // Delivers a link for a new connection and waits for its hello.
    TestServer::Connection& Connect(const QString& task = "task-1")
    {
        // The index is taken before delivery, because the new connection will be the next one the
        // server records.
        const size_t index = server.connectionCount();
        EXPECT_EQ(agent.deliver(TaviroLink(server.port(), task)), 0);
        EXPECT_TRUE(server.waitForMessages(index, 1)) << "no hello";
        return server.connection(index);
    }

    Agent agent;
    TestServer server;
};

TEST_F(AgentConnection, HelloIsTheFirstMessageWithExactMembersAndAFreshKey)
{
    // The task holds a quote, a slash and angle brackets. The hello must carry it with only the
    // quote escaped, as t\"1/<x>.
    TestServer::Connection& first = Connect("t\"1/<x>");
    TestServer::Connection& second = Connect("t2");

    // Pins the member order and set exactly. The key group is 43 base64 characters plus '=', 44 in
    // all, which decodes to 32 bytes.
    static const QRegularExpression shape(
        R"re(^\{"name":"Quorvane","version":"1\.0\.0","system":"Linux [^"\\]+","task":"(.*)","key":"([A-Za-z0-9+/]{43}=)"\}$)re");
    const auto hello1 = shape.match(first.messages.at(0));
    const auto hello2 = shape.match(second.messages.at(0));
    ASSERT_TRUE(hello1.hasMatch()) << first.messages.at(0).toStdString();
    ASSERT_TRUE(hello2.hasMatch()) << second.messages.at(0).toStdString();
    EXPECT_EQ(hello1.captured(1), R"(t\"1/<x>)");
    EXPECT_EQ(QByteArray::fromBase64(hello1.captured(2).toLatin1()).size(), 32);
    // Each connection gets a key of its own.
    EXPECT_NE(hello1.captured(2), hello2.captured(2));

    const std::string log = agent.logText();
    EXPECT_NE(log.find("APPDelegate::getUrl(). Request parameters ok. Start websocket worker...\n"), std::string::npos);
    EXPECT_NE(log.find("WebSocketKOVIA::startWork(). Sending 'hello' message for protocol taviro : \n{\"name\""),
              std::string::npos);
    EXPECT_EQ(Count(log, "APPDelegate::getUrl(). New webSocketWorker ("), 2);
    // The client key must never be written to the log after "key=".
    EXPECT_EQ(log.find("key=" + hello1.captured(2).toStdString()), std::string::npos);
}

TEST_F(AgentConnection, MessagesWithoutAUsableCommandCloseTheConnectionUnanswered)
{
    // Each case opens a fresh connection, because each of these messages closes its connection.
    const struct {
        const char* message;
        const char* logLine;
    } cases[] = {
        {"plain text", "None command ( valid command structure ) arrived to client."},
        {"[1,2]", "None command ( valid command structure ) arrived to client."},
        {R"({"card_number":"1"})", "None command ( valid command structure ) arrived to client."},
        {R"({"command":5})", "None command ( valid command structure ) arrived to client."},
        {R"({"command":""})", "None command ( command field not present ) arrived to client."},
    };
    // Covers non-JSON text, a JSON array, an object without a command, a non-string command and an
    // empty command. Only the empty command logs "command field not present".
    for (const auto& c : cases) {
        const size_t index = server.connectionCount();
        TestServer::Connection& connection = Connect();
        connection.send(c.message);
        EXPECT_TRUE(server.waitForClose(index)) << c.message;
        // Expects a normal 1000 closure through the WebSocket handshake, and no reply sent after
        // the hello.
        EXPECT_EQ(connection.handshakeCloseCode, 1000) << c.message;
        EXPECT_EQ(connection.messages.size(), 1) << c.message; // the hello only
        EXPECT_TRUE(agent.waitForLog(std::string(c.logLine)
                                     + " Will not be proceded and connection will be closed.\n"
                                       "Message is ->"
                                     + c.message + "\n"))
            << c.message;
    }
}

TEST_F(AgentConnection, UnknownCommandsAreAnsweredAndTheConnectionStaysOpen)
{
    TestServer::Connection& connection = Connect();
    connection.send(R"({"command":"abc"})");
    // The answer names "zzz", so with a repeated "command" key, the last value is the one used.
    connection.send(R"({"command":"get_card_list","command":"zzz"})");
    // Three messages on connection 0: the hello plus one answer to each of the two commands.
    ASSERT_TRUE(server.waitForMessages(0, 3));
    QStringList answers = connection.messages.mid(1);
    answers.sort(); // back-to-back messages run on threads of their own and may answer in either order
    EXPECT_EQ(answers,
              (QStringList {
                  R"({ "command": "abc", "status": "invalid_command", "comment": "Not known command -> abc" })",
                  R"({ "command": "zzz", "status": "invalid_command", "comment": "Not known command -> zzz" })",
              }));

    // A command of the signing protocol gets the same unknown-command answer on this connection,
    // and the connection stays open.
    connection.send(R"({"command":"sign_hash"})"); // a command of the other protocol
    ASSERT_TRUE(server.waitForMessages(0, 4));
    EXPECT_FALSE(connection.closed);
    EXPECT_EQ(
        connection.messages.at(3),
        R"({ "command": "sign_hash", "status": "invalid_command", "comment": "Not known command -> sign_hash" })");
}

TEST_F(AgentConnection, BinaryMessagesChangeNothingButTheLog)
{
    TestServer::Connection& connection = Connect();
    // After the binary frame, the text command is still answered (hello plus one answer), so the
    // frame neither closed nor blocked the connection.
    connection.socket->sendBinaryMessage("\x01\x02");
    connection.send(R"({"command":"abc"})");
    ASSERT_TRUE(server.waitForMessages(0, 2));
    EXPECT_TRUE(
        agent.waitForLog("WebSocketKOVIA::didReceiveMessageWithData(). WebSocket received message with data\n"));
    EXPECT_FALSE(connection.closed);
}

TEST_F(AgentConnection, AServerThatNeverCompletesTheHandshakeIsGivenUp)
{
    // A plain TCP listener accepts the connection but never answers the WebSocket handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> accepted;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] { accepted.push_back(silent.nextPendingConnection()); });

    // The link is built by hand because the port belongs to this TCP listener, not to the test
    // server.
    EXPECT_EQ(agent.deliver(QString("quorvane://addr=ws://127.0.0.1:%1/;protocol=taviro;task=t;key=%2")
                                .arg(silent.serverPort())
                                .arg(RandomClientKey())),
              0);
    // The 20-second timeout leaves room for the agent's own handshake wait to run out.
    ASSERT_TRUE(agent.waitForLog("WebSocketKOVIA::startWork(). openSync() failed.\n", 20000));
    EXPECT_TRUE(agent.waitForLog("APPDelegate::getUrl(). Can not connect new webSocketWorker ("));
    // The agent did reach the listener, so the failure came from the handshake and not from the
    // connect.
    EXPECT_FALSE(accepted.empty());

    // A later link still connects, so the failed worker left the agent running.
    Connect(); // the agent goes on serving
}

// Only a link over 8 KiB fails the process that delivers it; the agent refuses the others after
// taking them, which the delivering process never learns.
TEST_F(AgentConnection, RefusedLinksAreLoggedAndOnlyAnOverlongOneFailsItsDelivery)
{
    const QString address = QString("addr=ws://127.0.0.1:%1/").arg(server.port());
    const QString key = ";key=" + RandomClientKey();
    const QString overlong = TaviroLink(server.port(), QString(9000, 'x'));
    // Exactly 8192 bytes: not over the limit, so the agent reads it and refuses its protocol.
    const QString head = "quorvane://" + address + ";task=t;protocol=";
    // Pads the link to exactly 8192. The QString size counts UTF-16 units, which equal bytes here
    // because the head is ASCII.
    const std::string padding(8192 - static_cast<size_t>(head.size()), 'p');
    const QString longest = head + QString::fromStdString(padding);
    // Each case lists the delivering process's exit status, its exact standard error and the log
    // line the agent must write.
    const struct {
        const char* name;
        QString link;
        int status;
        std::string standardError;
        std::string logLine;
    } cases[] = {
        {"over 8 KiB", overlong, 1, "quorvane: a link longer than 8192 bytes is refused\n",
         "main(). Launch request longer than 8192 bytes refused.\n"},
        {"8 KiB exactly", longest, 0, "", "Unknown protocol -> " + padding + "\n"},
        {"unknown protocol", "quorvane://" + address + ";protocol=frobnicate;task=t" + key, 0, "",
         "Unknown protocol -> frobnicate\n"},
        {"signer unconfigured", "quorvane://" + address + ";protocol=signer;task=t", 0, "",
         "Unsupported protocol -> signer\n"},
        {"no task", "quorvane://" + address + ";protocol=taviro" + key, 0, "",
         "Task id must be present in request !\n"},
        {"short key", "quorvane://" + address + ";protocol=taviro;task=t;key=AAAA", 0, "",
         "Incorrect client key passed in taviro protocol !\n"},
    };
    // All cases go to the same running agent in turn.
    for (const auto& c : cases) {
        QByteArray message;
        EXPECT_EQ(agent.run({c.link}, &message), c.status) << c.name;
        EXPECT_EQ(message.toStdString(), c.standardError) << c.name;
        EXPECT_TRUE(agent.waitForLog(c.logLine)) << c.name;
    }
    // Straight on the socket, an overlong link is refused by the agent.
    const std::string socketPath = LinkDelivery::SocketPath(agent.runtime().str(), agent.home().str());
    // SendLink writes straight to the agent's socket and skips the delivering process's length
    // check. The agent's link server must then refuse the link itself.
    EXPECT_EQ(LinkDelivery::SendLink(socketPath, overlong.toStdString()), LinkDelivery::SendResult::Sent);
    EXPECT_TRUE(agent.waitForLog("LinkServer::onNewConnection(). Launch request longer than 8192 bytes refused.\n"));
    // A run of 8001 task characters never appears in the log, so the refused links are not logged
    // in full.
    EXPECT_EQ(agent.logText().find(std::string(8001, 'x')), std::string::npos);
    // None of the refused links opened a connection to the test server.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(AgentConnection, ASecondPlainStartLeavesTheRunningAgentAlone)
{
    QByteArray message;
    // A second start without a link exits with 0 and reports "already running".
    EXPECT_EQ(agent.run({}, &message), 0);
    EXPECT_TRUE(message.contains("already running"));
    // The first agent still accepts a new connection afterward.
    Connect();
}

TEST(AgentLifecycle, FirstStartWithALinkServesItAndSigtermClosesEveryConnection)
{
    TestServer server;
    Agent agent;
    // The first link is given on the command line of the first start instead of being delivered.
    agent.start(TaviroLink(server.port(), "first"));
    ASSERT_TRUE(server.waitForMessages(0, 1));
    EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "second")), 0);
    ASSERT_TRUE(server.waitForMessages(1, 1));

    // SIGTERM must close both connections with code 1000 and end the agent with a normal exit and
    // code 0.
    agent.terminate();
    ASSERT_TRUE(agent.waitForExit());
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    for (size_t connection : {0u, 1u}) {
        EXPECT_TRUE(server.waitForClose(connection));
        EXPECT_EQ(server.connection(connection).handshakeCloseCode, 1000);
    }

    const std::string log = agent.logText();
    const std::vector<std::string> order = {
        "APPDelegate::closeApplication().Closing existing connections...\n",
        "APPDelegate::CleanupOnQuitThread().Start application cleaning and terminating...\n",
        "TokensToolsPKCS11::Finalize(). Released pkcs#11 library ->" SOFTHSM2_MODULE ".\n",
        "Application terminated\n",
    };
    // Each search starts where the previous line was found, so the lines must appear in the log in
    // this order.
    size_t at = 0;
    for (const auto& line : order) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
    // One worker removal is logged per closed connection.
    EXPECT_EQ(Count(log, "APPDelegate::didCloseWebSocketWithCode().Removing worker.\n"), 2);
}

TEST(AgentLifecycle, WithoutConfigurationTheAgentStopsAndServesNothing)
{
    Agent agent;
    // Removes the configuration the constructor wrote, before any agent process runs.
    std::filesystem::remove(agent.home().path() / "Quorvane.xml");
    // The agent ends by itself, and a failed start says so: status 1 and a line on stderr.
    QByteArray errors;
    // run() starts the agent itself with no arguments; it must end on its own with status 1.
    EXPECT_EQ(agent.run({}, &errors), 1);
    EXPECT_EQ(errors.toStdString(), "quorvane: " + (agent.home().path() / "Quorvane.xml").string()
                                        + ": no such file (it names the PKCS#11 modules of the smart cards; write a "
                                          "first one with: quorvane --write-config)\n");
    const std::string log = agent.logText();
    EXPECT_NE(log.find("Quorvane.xml not found.\n"), std::string::npos);
    // No PKCS#11 initialization is logged, so the agent stops before loading any module.
    EXPECT_EQ(log.find("TokensToolsPKCS11::Initialize()"), std::string::npos);
    EXPECT_NE(log.find("Application terminated\n"), std::string::npos);
}
