/*
 * Runs the agent as a child process and drives it through a loopback WebSocket server, a flooding
 * server and a scriptable PKCS#11 double. The tests check that oversized, flooding or early
 * messages, stalled modules and disallowed addresses end in error answers, close codes or log
 * lines, while the agent goes on answering. Each fixture owns its Agent and TestServer. A link is
 * delivered, the agent opens a connection and sends its hello, and only after that does a test
 * send requests on that connection's index. Connection indexes count up from zero in delivery
 * order. In every test here, message zero of a connection is the hello, so answers start at one.
 */
#include "AgentHarness.h"
#include "CredentialEncoder.h"
#include "FloodingServer.h"
#include "TestServer.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <fstream>

// The agent against servers and links that try to crash it, exhaust it or learn a secret.

using namespace TestSupport;

namespace {

// Rebuilds the key a connection settled in its hello: the hello's "key" member and the client key
// are each Base64-decoded, then XORed byte by byte. The loop stops at the shortest of 32, the
// hello's length and the client's length, so bytes past a shorter input keep the zero the array
// started with. Two 32-byte inputs fill all 32 key bytes.
std::array<unsigned char, 32> ConnectionKey(const QString& hello, const QString& clientKey)
{
    const QByteArray random =
        QByteArray::fromBase64(QJsonDocument::fromJson(hello.toUtf8()).object().value("key").toString().toLatin1());
    const QByteArray client = QByteArray::fromBase64(clientKey.toLatin1());
    std::array<unsigned char, 32> key {};
    for (size_t i = 0;
         i < key.size() && i < static_cast<size_t>(random.size()) && i < static_cast<size_t>(client.size()); ++i)
        key[i] = static_cast<unsigned char>(random[static_cast<qsizetype>(i)] ^ client[static_cast<qsizetype>(i)]);
    return key;
}

// Counts the entries under /proc/<pid>/task, one per thread of the process on Linux; the filter
// drops the . and .. entries.
int ThreadCount(qint64 pid)
{
    return static_cast<int>(
        QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Reads the "status" member of a JSON answer. Text that is not a JSON object, or that lacks the
// member, yields an empty string, which never equals an expected status.
QString Status(const QString& response)
{
    return QJsonDocument::fromJson(response.toUtf8()).object().value("status").toString();
}

// A request that a healthy connection answers with status "ok". It is used as a liveness probe
// after something meant to upset the agent.
const char* const kReaderList = R"({"command":"get_reader_list"})";

} // namespace

// Fixture with one agent started before each test and one loopback server that records, per
// connection, every message the agent sends.
class HostileServer : public testing::Test {
protected:
    void SetUp() override { agent.start(); }

    // Delivers a link for a new connection and waits for its hello.
    TestServer::Connection& Connect(const QString& clientKey = RandomClientKey())
    {
        // The connection the agent is about to open gets the next free index, so reading the count
        // before delivery names it; with no earlier connections it is 0.
        const size_t index = server.connectionCount();
        // These are non-fatal checks, so the helper can still return a reference. A return of 0
        // from deliver only means the link was handed over, as the AllowedServers test shows; only
        // the hello proves a connection.
        EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "hostile", clientKey)), 0);
        EXPECT_TRUE(server.waitForMessages(index, 1)) << "no hello";
        return server.connection(index);
    }

    // The connection still answers.
    static void ExpectAnswers(TestServer& server, size_t index)
    {
        TestServer::Connection& connection = server.connection(index);
        // Counting messages before sending lets the wait target exactly one new answer, whatever
        // the connection already holds. ASSERT inside a void helper ends only this helper, not the
        // calling test.
        const qsizetype before = connection.messages.size();
        connection.send(kReaderList);
        ASSERT_TRUE(server.waitForMessages(index, before + 1));
        EXPECT_EQ(Status(connection.messages.last()), "ok");
    }

    Agent agent;
    TestServer server;
};

TEST_F(HostileServer, AClearPukFillingNearlyAMebibyteIsMaskedAndAnswered)
{
    TestServer::Connection& connection = Connect();
    const std::string card = agent.softHsmStore().serial(agent.softHsmStore().label());
    std::string puk;
    // Appends four-byte chunks until the PUK reaches 1048576 - 200 = 1048376 bytes. That is a
    // multiple of four, so it ends exactly there. The roughly 200 bytes left over cover the other
    // members and keep the whole request under the 1048576-byte limit that closes a connection
    // with 1009.
    while (puk.size() < 1024 * 1024 - 200)
        puk += "QUJD";
    connection.send(QString::fromStdString(R"({"command":"reset_pin","card_number":")" + card + R"(","puk":")" + puk
                                           + R"(","new_pin_encrypted":"AAAAAAAAAAAAAAAAAAAAAA=="})"));
    ASSERT_TRUE(server.waitForMessages(0, 2));
    // Index 1 is the reset_pin answer. Only its command is checked, so any status passes: the
    // request merely has to be answered.
    EXPECT_EQ(QJsonDocument::fromJson(connection.messages.at(1).toUtf8()).object().value("command"), "reset_pin");
    // Any other big request is quoted cut at 4 KiB with its length.
    const std::string filler(512 * 1024, 'z');
    // The wrapper adds 41 bytes around the filler, 39 before it and 2 after. The request is
    // therefore 524288 + 41 = 524329 bytes, the figure the log line must quote.
    connection.send(QString::fromStdString(R"({"command":"get_reader_list","filler":")" + filler + R"("})"));
    ASSERT_TRUE(server.waitForMessages(0, 3));
    // The padded reader-list request is refused with invalid_parameter, and the probe that follows
    // shows the connection survived it.
    EXPECT_EQ(Status(connection.messages.at(2)), "invalid_parameter");
    ExpectAnswers(server, 0);

    const std::string log = agent.logText();
    // No stretch of the PUK may reach the log. Its member must still appear, with the value
    // replaced by a fixed run of twenty x whatever the PUK's length.
    EXPECT_EQ(log.find("QUJDQUJDQUJD"), std::string::npos);
    EXPECT_NE(log.find(R"("puk":"xxxxxxxxxxxxxxxxxxxx")"), std::string::npos);
    EXPECT_NE(log.find("zzzz... [" + std::to_string(filler.size() + 41) + " bytes in all]"), std::string::npos);
    // No single log record may reach 16 KiB, although both requests were far larger.
    for (const std::string& record : agent.records())
        EXPECT_LT(record.size(), 16u * 1024);
}

TEST_F(HostileServer, ServerTextInAnyMemberIsQuotedCutInTheLog)
{
    // Members the agent names in its own records besides the quoted request.
    TestServer::Connection& connection = Connect();
    // Each request puts 307200 bytes of server text into a different member: the command name, a
    // lone card_number, and a card_number beside otherwise complete delete_certificate parameters.
    const std::string big(300 * 1024, 'q');
    const std::vector<std::string> requests = {
        R"({"command":")" + big + R"("})",
        R"({"command":"get_certificate_list","card_number":")" + big + R"("})",
        R"({"command":"delete_certificate","card_number":")" + big
            + R"(","pin":"MTIzNA==","certificate_id":"01","certificate_type":"sign"})",
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        connection.send(QString::fromStdString(requests[i]));
        // Answer i sits at index i + 1 after the hello. Waiting for i + 2 messages therefore means
        // request i was answered before the next one is sent.
        ASSERT_TRUE(server.waitForMessages(0, static_cast<qsizetype>(i) + 2));
    }
    ExpectAnswers(server, 0);
    // The first 200 bytes of an offending record are printed to show which member reached the log
    // unshortened.
    for (const std::string& record : agent.records())
        EXPECT_LT(record.size(), 16u * 1024) << record.substr(0, 200);
}

TEST_F(HostileServer, AMessageOverOneMebibyteClosesOnlyItsConnectionWith1009)
{
    TestServer::Connection& big = Connect();
    // Index 0 gets the oversized message; index 1 exists only to show that closing one connection
    // leaves the other open.
    Connect();
    // 2097152 characters, twice the 1048576-byte limit; the text is not JSON, so its size is what
    // ends the connection.
    big.send(QString(2 * 1024 * 1024, 'a'));
    ASSERT_TRUE(server.waitForClose(0));
    // 1009 is the WebSocket close code for a message too big to process.
    EXPECT_EQ(big.socket->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_TRUE(agent.waitForLog("Server message larger than 1048576 bytes: connection closed (1009).\n"));
    ExpectAnswers(server, 1);
}

TEST_F(HostileServer, AThousandCredentialMessagesAtOnceKeepThreadsBoundedAndTheIvInStep)
{
    const QString clientKey = RandomClientKey();
    TestServer::Connection& connection = Connect(clientKey);
    const std::string card = agent.softHsmStore().serial(agent.softHsmStore().label());
    // The encoder uses the key this connection's hello settled, so it can only be built after
    // Connect has returned that hello at index 0.
    CredentialEncoder encoder(ConnectionKey(connection.messages.at(0), clientKey));
    const int threadsBefore = ThreadCount(agent.pid());

    constexpr int kMessages = 1000;
    // All 1000 requests are sent without waiting, so they queue up together. That is still below
    // the 1024 waiting messages that would close the connection with 1008. One encoder prepares
    // them all, call after call, in the order they are sent.
    for (int i = 0; i < kMessages; ++i) {
        std::string request, error;
        ASSERT_TRUE(encoder.Prepare(
            R"({"command":"change_pin","card_number":")" + card
                + R"(","old_pin_encrypted":{"encrypt":"123456"},"new_pin_encrypted":{"encrypt":"123456"}})",
            request, error))
            << error;
        connection.send(QString::fromStdString(request));
    }
    int mostThreads = 0;
    // On every poll the predicate samples the thread count and keeps the highest value seen. It
    // waits up to 120000 ms for the hello plus 1000 answers.
    ASSERT_TRUE(WaitUntil(
        [&] {
            mostThreads = std::max(mostThreads, ThreadCount(agent.pid()));
            return connection.messages.size() >= kMessages + 1;
        },
        120000));
    // The peak may exceed the count taken before the burst by at most ten threads, however many
    // requests are queued.
    EXPECT_LE(mostThreads, threadsBefore + 8 + 2) << "threads before the burst: " << threadsBefore;
    // Every one of the 1000 answers must be ok; the first failing index is printed with its text.
    for (qsizetype i = 1; i < connection.messages.size(); ++i)
        ASSERT_EQ(Status(connection.messages.at(i)), "ok")
            << "answer " << i << ": " << connection.messages.at(i).toStdString();
}

TEST_F(HostileServer, AMessageSentBeforeTheHelloIsAnsweredAfterIt)
{
    // The server sends a reader-list request as soon as the connection opens, before the agent's
    // hello has been read.
    server.setGreeting(kReaderList);
    const QString clientKey = RandomClientKey();
    TestServer::Connection& connection = Connect(clientKey);
    // Two messages arrive: the hello still comes first at index 0, and the early request's answer
    // comes second.
    ASSERT_TRUE(server.waitForMessages(0, 2));
    EXPECT_TRUE(connection.messages.at(0).startsWith(R"({"name":"Quorvane")"));
    EXPECT_EQ(Status(connection.messages.at(1)), "ok");

    // The key the hello settled is the one the agent decrypts with.
    CredentialEncoder encoder(ConnectionKey(connection.messages.at(0), clientKey));
    const std::string card = agent.softHsmStore().serial(agent.softHsmStore().label());
    std::string request, error;
    ASSERT_TRUE(
        encoder.Prepare(R"({"command":"change_pin","card_number":")" + card
                            + R"(","old_pin_encrypted":{"encrypt":"123456"},"new_pin_encrypted":{"encrypt":"123456"}})",
                        request, error));
    connection.send(QString::fromStdString(request));
    ASSERT_TRUE(server.waitForMessages(0, 3));
    // Index 2 follows the hello and the early answer. An ok here means the change_pin decrypted
    // under the key rebuilt from the hello.
    EXPECT_EQ(Status(connection.messages.at(2)), "ok") << connection.messages.at(2).toStdString();
}

// Starts the agent with one link on its command line, then hands it a second link through deliver,
// so both ways a client key arrives are checked.
TEST(HostileLaunch, NeitherTheProcessListNorTheLogShowsTheClientKeyOrR)
{
    TestServer server;
    Agent agent;
    const QString clientKey = RandomClientKey();
    agent.start(TaviroLink(server.port(), "first", clientKey));
    ASSERT_TRUE(server.waitForMessages(0, 1));
    const QString secondKey = RandomClientKey();
    EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "second", secondKey)), 0);
    ASSERT_TRUE(server.waitForMessages(1, 1));

    // /proc/<pid>/cmdline holds the arguments separated by NUL bytes. Reading it in binary keeps
    // them all, so the search for "key=" covers every argument.
    std::ifstream cmdline("/proc/" + std::to_string(agent.pid()) + "/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(arguments.find("key="), std::string::npos);
    EXPECT_EQ(arguments.find(clientKey.toStdString()), std::string::npos);

    const std::string log = agent.logText();
    for (size_t i = 0; i < 2; ++i) {
        const QString random =
            QJsonDocument::fromJson(server.connection(i).messages.at(0).toUtf8()).object().value("key").toString();
        // 44 Base64 characters with padding encode 32 bytes, the length ConnectionKey uses.
        // Neither connection's value may appear in the log.
        ASSERT_EQ(random.size(), 44);
        EXPECT_EQ(log.find(random.toStdString()), std::string::npos);
    }
    EXPECT_EQ(log.find(clientKey.toStdString()), std::string::npos);
    EXPECT_EQ(log.find(secondKey.toStdString()), std::string::npos);
    // Logged JSON must end with a key member masked by twenty x, so the value is masked rather
    // than the record being left out.
    EXPECT_NE(log.find(R"(,"key":"xxxxxxxxxxxxxxxxxxxx"})"), std::string::npos);
}

TEST(HostileLaunch, AllowedServersAdmitsOnlyMatchingAddresses)
{
    TestServer server;
    const std::string allowed = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    // Only this exact loopback URL, port and /ws path included, is listed in AllowedServers.
    Agent agent(ModuleConfiguration(SOFTHSM2_MODULE,
                                    "<key>AllowedServers</key><array><string>" + allowed + "</string></array>"));
    agent.start();
    EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "allowed")), 0);
    ASSERT_TRUE(server.waitForMessages(0, 1));

    // The same port and path on another loopback host, so the link differs from the allowed URL in
    // its host alone.
    const QString other = QString("quorvane://addr=ws://127.0.0.2:%1/ws;protocol=taviro;task=other;key=%2")
                              .arg(server.port())
                              .arg(RandomClientKey());
    // deliver still returns 0; the refusal shows only in the log and in the connection count.
    EXPECT_EQ(agent.deliver(other), 0);
    EXPECT_TRUE(agent.waitForLog(
        "Server address not in AllowedServers refused -> ws://127.0.0.2:" + std::to_string(server.port()) + "/ws\n"));
    // No second connection reached the server.
    EXPECT_EQ(server.connectionCount(), 1u);
}

// A remote address is only ever tried inside a network namespace of the test's own, where no
// interface but loopback exists: nothing can leave the machine even if the refusal failed.
class RemoteAddress : public testing::Test {
protected:
    void SetUp() override
    {
        // QProcess::execute returns the program's exit code, or a negative value when it cannot
        // start. A missing unshare and a refused namespace therefore both lead to the skip.
        if (QProcess::execute("unshare", {"--net", "true"}) != 0)
            GTEST_SKIP() << "no network namespaces here (unshare --net needs privileges)";
    }

    static QString RemoteLink()
    {
        // TEST-NET-1: reserved for documentation, routed nowhere.
        return QString("quorvane://addr=ws://192.0.2.1:9/;protocol=taviro;task=remote;key=%1").arg(RandomClientKey());
    }
};

TEST_F(RemoteAddress, PlainTextToAHostBeyondLoopbackIsRefusedBeforeConnecting)
{
    Agent agent;
    // The prefix runs the agent under unshare --net, so its network namespace has only loopback.
    agent.start(RemoteLink(), {"unshare", "--net", "--"});
    EXPECT_TRUE(agent.waitForLog("Plain-text server address refused (ws:// only to loopback) -> ws://192.0.2.1:9/\n"));
    // Without a "Before openSync" line, the refusal happened before any connection attempt.
    EXPECT_EQ(agent.logText().find("Before openSync"), std::string::npos);
}

TEST_F(RemoteAddress, AllowInsecureServersLetsTheLinkThrough)
{
    // Without the question before a new server, which has tests of its own.
    Agent agent(ModuleConfiguration(SOFTHSM2_MODULE,
                                    "<key>AllowInsecureServers</key><true/><key>AskBeforeConnecting</key><false/>"));
    // Both lines get 30 s each. openSync has to fail because the namespace has no route beyond
    // loopback.
    agent.start(RemoteLink(), {"unshare", "--net", "--"});
    EXPECT_TRUE(agent.waitForLog("Before openSync for url ws://192.0.2.1:9/\n", 30000));
    EXPECT_TRUE(agent.waitForLog("openSync() failed.\n", 30000));
    // The plain-text refusal must not be logged once AllowInsecureServers is set.
    EXPECT_EQ(agent.logText().find("Plain-text server address refused"), std::string::npos);
}

// The double lets a test hold every operation inside the module, or report absurd lengths.
class HostileModule : public testing::Test {
protected:
    // One slot holding one token, serial 0012, with one EC public key object. The other tests send
    // card_number 0012 to reach it.
    static std::string Description()
    {
        return R"({"slots":[{"id":1,"description":"Reader A","token":{"serial":"0012","model":"CardOS V5.3",
          "objects":[{"class":"public_key","key_type":"ec","id":"01","ec_params":"06082a8648ce3d030107",
          "ec_point":"04410400000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"}]}}]})";
    }

    // knobs become PKCS11_DOUBLE_CONFIG and extraKeys are added to the agent's configuration. The
    // description file is written first because the environment names its path.
    void StartWith(const std::string& knobs, const std::string& extraKeys = {})
    {
        TempDir& dir = descriptionDir;
        WriteFile(dir.path() / "double.json", Description());
        agent = std::make_unique<Agent>(ModuleConfiguration(PKCS11_DOUBLE_PATH, extraKeys));
        agent->setEnv("PKCS11_DOUBLE_DESCRIPTION", QString::fromStdString((dir.path() / "double.json").string()));
        agent->setEnv("PKCS11_DOUBLE_CONFIG", QString::fromStdString(knobs));
        agent->start();
    }

    // Declared before agent, and members are destroyed in reverse order: server, then agent, then
    // this directory. The description therefore outlives the Agent object.
    TempDir descriptionDir;
    std::unique_ptr<Agent> agent;
    TestServer server;
};

// A server that floods faster than the agent reads still reads our close frame: the agent keeps the
// connection until the server closes it instead of resetting it with the flood unread.
TEST_F(HostileModule, TooManyWaitingMessagesCloseTheConnectionWith1008)
{
    // The module holds every message for the whole test: on a loaded machine the test outlasts the
    // default 30 s, after which a stalled module would answer at once and nothing would wait.
    StartWith("hold_slot_list=1", "<key>ModuleTimeout</key><integer>3600</integer>");
    // Twenty connections in all; one of each kind where a sanitizer makes every byte slow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int TRIES = 1;
    constexpr bool RAW = false; // megabytes through an instrumented agent take longer than a test may
#else
    // With RAW set, both loops below run, 2 × 10 = 20 connections, and each is expected to end
    // with a 1008 close.
    constexpr int TRIES = 10;
    constexpr bool RAW = true;
#endif
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        ASSERT_EQ(agent->deliver(TaviroLink(server.port(), QString("flood%1").arg(attempt))), 0);
        ASSERT_TRUE(server.waitForMessages(attempt, 1));
        // 1100 queued requests pass the 1024-message limit named in the log line below, while the
        // module holds the first one.
        for (int i = 0; i < 1100; ++i)
            server.connection(attempt).send(R"({"command":"get_card_list"})");
        // Megabytes still on their way when the agent closes.
        const QString padded = R"({"command":"get_card_list","pad":")" + QString(4096, 'p') + R"("})";
        // 2000 messages of a little over 4 KiB each add roughly 8 MB more, still being sent after
        // the limit is reached.
        for (int i = 0; i < 2000; ++i)
            server.connection(attempt).send(padded);
        // The close arrives while the server is still sending; each attempt is allowed up to 30 s.
        ASSERT_TRUE(server.waitForClose(attempt, 30000)) << attempt;
        EXPECT_EQ(server.connection(attempt).socket->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated)
            << attempt;
        // 1008 is the policy-violation close code; the reason text must match exactly.
        EXPECT_EQ(server.connection(attempt).socket->closeReason(), "Too many waiting messages") << attempt;
    }
    // A server that writes without reading, megabytes still on their way when the agent closes.
    for (int attempt = 0; RAW && attempt < TRIES; ++attempt) {
        FloodingServer flooding(20000, 1024);
        ASSERT_EQ(agent->deliver(TaviroLink(flooding.port(), QString("blind%1").arg(attempt))), 0);
        // The outcome must be the code 1008 followed by the same reason text.
        EXPECT_EQ(flooding.Outcome(), "1008 Too many waiting messages") << attempt;
    }
    // A message over the limit: the client closes (1009) after its header, the rest still coming.
    if (RAW) {
        FloodingServer oversized(2, 4 * 1024 * 1024);
        ASSERT_EQ(agent->deliver(TaviroLink(oversized.port(), "oversized")), 0);
        // Only the code is fixed here; whatever reason follows the space goes unchecked.
        EXPECT_EQ(oversized.Outcome().substr(0, 5), "1009 ");
    }
    const std::string line = "More than 1024 messages or 16777216 bytes waiting: connection closed (1008).\n";
    ASSERT_TRUE(agent->waitForLog(line));
    const std::string log = agent->logText();
    size_t count = 0;
    // Each search starts one byte past the previous hit, so every occurrence of the line is
    // counted.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    // Only 1008 closes count, so the 1009 close of the oversized message adds nothing: 2 × TRIES
    // with RAW, TRIES without.
    EXPECT_EQ(count, static_cast<size_t>(RAW ? 2 * TRIES : TRIES)); // each close logged once
}

TEST_F(HostileModule, AnAbsurdAttributeLengthIsAnErrorAnswerAndTheAgentLives)
{
    // The double reports the given oversized value as an attribute's length.
    StartWith("reported_length=0x100000000000");
    ASSERT_EQ(agent->deliver(TaviroLink(server.port(), "lengths")), 0);
    ASSERT_TRUE(server.waitForMessages(0, 1));
    server.connection(0).send(R"({"command":"get_public_key_list","card_number":"0012"})");
    ASSERT_TRUE(server.waitForMessages(0, 2));
    const QJsonObject answer = QJsonDocument::fromJson(server.connection(0).messages.at(1).toUtf8()).object();
    EXPECT_EQ(answer.value("command"), "get_public_key_list");
    // The answer must name the command and carry any status but ok; the exact error is left open.
    EXPECT_NE(answer.value("status"), "ok") << server.connection(0).messages.at(1).toStdString();
    // A reader-list probe answered ok afterwards shows the process outlived the bad length.
    server.connection(0).send(kReaderList);
    ASSERT_TRUE(server.waitForMessages(0, 3));
    EXPECT_EQ(Status(server.connection(0).messages.at(2)), "ok");
}

TEST_F(HostileModule, ShutdownWithMessageThreadsStuckInAModuleEndsCleanly)
{
    StartWith("hold_slot_list=1");
    ASSERT_EQ(agent->deliver(TaviroLink(server.port(), "stuck")), 0);
    ASSERT_TRUE(server.waitForMessages(0, 1));
    server.connection(0).send(R"({"command":"get_card_list"})");
    // Waiting for the ENTER line makes sure the card-list thread is inside the held module call
    // before shutdown begins.
    ASSERT_TRUE(agent->waitForLog("TokensToolsPKCS11Taviro::_GetCardsList().[ENTER].\n"));

    // QProcess::terminate sends SIGTERM on Unix. The agent must still exit normally with code 0
    // within 20 s, although one thread never returns from the module.
    agent->terminate();
    ASSERT_TRUE(agent->waitForExit(20000));
    EXPECT_EQ(agent->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent->exitCode(), 0);
    const std::string log = agent->logText();
    // Both lines show that shutdown left the module loaded and skipped cleanup instead of waiting
    // for the stuck thread.
    EXPECT_NE(log.find("Token operations still running, pkcs#11 libraries stay loaded.\n"), std::string::npos);
    EXPECT_NE(log.find("main(). Message threads still running: the process ends without cleanup.\n"),
              std::string::npos);
}

namespace {

// The double (every slot list held inside the module) before SoftHSM2, with a one-second bound.
std::string StalledAndHealthyModules()
{
    // One provider entry per module for the protocol's list, each with an empty SupportedCards
    // array.
    std::string modules;
    for (const char* module : {PKCS11_DOUBLE_PATH, SOFTHSM2_MODULE})
        modules += std::string("<dict><key>Provider</key><string>") + module
                   + "</string><key>SupportedCards</key><array/></dict>";
    // The double comes first in both provider lists. ModuleTimeout is 1, the bound the next test
    // waits out.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>PKCS11Providers</key><array><string>")
           + PKCS11_DOUBLE_PATH + "</string><string>" + SOFTHSM2_MODULE
           + "</string></array><key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>" + modules
           + "</array></dict><key>ModuleTimeout</key><integer>1</integer></dict></plist>\n";
}

} // namespace

TEST_F(HostileModule, AStalledModuleGetsItsCommandAnsweredAndOtherModulesGoOn)
{
    // A second SoftHSM2 store with a card of its own, reached through SOFTHSM2_CONF below.
    SoftHsm store("Healthy Card");
    WriteFile(descriptionDir.path() / "double.json", Description());
    // This configuration names two modules, so the setup StartWith performs is repeated by hand
    // with the same description file.
    agent = std::make_unique<Agent>(StalledAndHealthyModules());
    agent->setEnv("PKCS11_DOUBLE_DESCRIPTION",
                  QString::fromStdString((descriptionDir.path() / "double.json").string()));
    // Every slot-list call into the double is held, so the first command stalls until the
    // one-second bound passes.
    agent->setEnv("PKCS11_DOUBLE_CONFIG", "hold_slot_list=1");
    agent->setEnv("SOFTHSM2_CONF", QString::fromStdString(store.configFile()));
    agent->start();
    ASSERT_EQ(agent->deliver(TaviroLink(server.port(), "stalled")), 0);
    ASSERT_TRUE(server.waitForMessages(0, 1));
    TestServer::Connection& connection = server.connection(0);

    // Stuck inside the double: answered once the bound has passed.
    connection.send(R"({"command":"get_card_list"})");
    // Allows up to 20 s for the bound to pass and the stalled command to be answered; the whole
    // answer text is compared.
    ASSERT_TRUE(server.waitForMessages(0, 2, 20000));
    EXPECT_EQ(
        connection.messages.at(1).toStdString(),
        R"({ "command": "get_card_list", "status": "pkcs_error", "comment": "Smart card module did not respond in time - code 00000030" })");
    EXPECT_TRUE(agent->waitForLog("Marked unresponsive until it returns.\n"));

    // The double is passed over at once; SoftHSM2's card is listed.
    connection.send(R"({"command":"get_card_list"})");
    // The double is now skipped without waiting, so the default wait suffices and the healthy card
    // shows up.
    ASSERT_TRUE(server.waitForMessages(0, 3));
    EXPECT_EQ(Status(connection.messages.at(2)), "ok");
    EXPECT_NE(connection.messages.at(2).toStdString().find(store.serial("Healthy Card")), std::string::npos);

    // A card that may sit behind the stalled module is no absent card.
    connection.send(R"({"command":"get_public_key_list","card_number":"0012"})");
    ASSERT_TRUE(server.waitForMessages(0, 4));
    // The full answer is compared; its comment text differs from the one given to the command that
    // timed out.
    EXPECT_EQ(
        connection.messages.at(3).toStdString(),
        R"({ "command": "get_public_key_list", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000030" })");
    // Nothing else was sent: the stalled command's own late answer never comes.
    EXPECT_EQ(connection.messages.size(), 4);
}
