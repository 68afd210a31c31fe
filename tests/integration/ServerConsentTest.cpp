#include "AgentHarness.h"
#include "Namespace.h"
#include "TestServer.h"

#include <QHostAddress>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

// A server outside loopback that the user has not allowed learns nothing before the answer. The
// agent and the server run in a network namespace of the test's own, where 192.0.2.1 (reserved
// for documentation, routed nowhere) is an address of the loopback device: nothing can leave the
// machine. The user answers through a pinentry program of the test.

using namespace TestSupport;

namespace {

const QStringList kNetwork {"--net"};
const QString kRemoteAddress = "ip link set lo up\nip addr add 192.0.2.1/32 dev lo";

class ServerConsentRemote : public testing::Test {
protected:
    // Answers the question with what the test writes into "answer", counting the questions in
    // "asked" and keeping their descriptions: allow is OK, then "Not confirmed" (GnuPG's NOTOK) to
    // remembering the server; always is OK to both; anything else is a cancel.
    std::string PinEntry() const
    {
        const std::string dir = programs.str();
        return WritePinEntryProgram(
            programs.path() / "pinentry",
            "    SETDESC*) printf '%s\\n' \"$line\" >> \"$dir/descriptions\"; echo OK ;;\n"
            "    CONFIRM*) if [ -n \"$second\" ]; then echo \"$second\"; second=; continue; fi\n"
            "      echo asked >> \"$dir/asked\"\n"
            "      while [ ! -s \"$dir/answer\" ]; do sleep 0.02; done\n"
            "      answer=$(cat \"$dir/answer\"); rm -f \"$dir/answer\"\n"
            "      case \"$answer\" in\n"
            "        allow) echo OK; second='ERR 83886194 Not confirmed <Pinentry>' ;;\n"
            "        always) echo OK; second=OK ;;\n"
            "        *) echo 'ERR 83886179 Operation cancelled <Pinentry>' ;;\n"
            "      esac ;;\n",
            {}, "dir='" + dir + "'\nsecond=\n");
    }

    std::string Configuration(const std::string& extraKeys, bool pinEntry = true) const
    {
        // Plain ws:// keeps the test free of certificates; consent does not depend on the scheme.
        return ModuleConfiguration(SOFTHSM2_MODULE,
                                   "<key>AllowInsecureServers</key><true/>"
                                       + (pinEntry ? "<key>PinEntryProgram</key><string>" + PinEntry() + "</string>"
                                                   : std::string())
                                       + extraKeys);
    }

    void Prepare(Agent& agent) const { agent.setEnv("XDG_STATE_HOME", QString::fromStdString(state.str())); }

    static QString Link(quint16 port, const QString& task)
    {
        return QString("quorvane://addr=ws://192.0.2.1:%1/ws;protocol=taviro;task=%2;key=%3")
            .arg(port)
            .arg(task, RandomClientKey());
    }

    static std::string Address(quint16 port) { return "ws://192.0.2.1:" + std::to_string(port) + "/ws"; }

    size_t Asked() const
    {
        std::ifstream file(programs.path() / "asked");
        size_t count = 0;
        for (std::string line; std::getline(file, line);)
            ++count;
        return count;
    }

    void Answer(const std::string& answer) const
    {
        WriteFile(programs.path() / "answer.new", answer + "\n");
        std::filesystem::rename(programs.path() / "answer.new", programs.path() / "answer");
    }

    // Lets the server take whatever connection may be on its way.
    static void Settle()
    {
        WaitUntil([] { return false; }, 300);
    }

    TempDir programs;
    TempDir state;
};

} // namespace

TEST_F(ServerConsentRemote, TheAgentWaitsForTheAnswerAndLinksToTheServerShareOneQuestion)
{
    QUORVANE_RUN_INSIDE_NAMESPACE(kNetwork, kRemoteAddress);
    TestServer server {QHostAddress("192.0.2.1")};
    Agent agent(Configuration({}));
    Prepare(agent);
    agent.start();
    EXPECT_EQ(agent.deliver(Link(server.port(), "first")), 0);
    EXPECT_EQ(agent.deliver(Link(server.port(), "second")), 0);
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 1; }));
    EXPECT_TRUE(agent.waitForLog("Waiting for the user to allow the server -> " + Address(server.port()) + "\n"));
    Settle();
    EXPECT_EQ(server.connectionCount(), 0u) << "the server was contacted before the user answered";
    // The question names the host the agent would connect to, its port and what it could do.
    const std::string description = ReadFile(programs.path() / "descriptions");
    EXPECT_NE(description.find("192.0.2.1"), std::string::npos) << description;
    EXPECT_NE(description.find("Port " + std::to_string(server.port())), std::string::npos) << description;
    EXPECT_NE(description.find("It will be able to manage your smart cards."), std::string::npos) << description;

    Answer("allow");
    ASSERT_TRUE(server.waitForConnections(2));
    EXPECT_TRUE(server.waitForMessages(0, 1));
    EXPECT_TRUE(server.waitForMessages(1, 1));
    EXPECT_EQ(Asked(), 1u);

    // Allowed once is not remembered; Deny never connects.
    EXPECT_EQ(agent.deliver(Link(server.port(), "third")), 0);
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 2; }));
    Answer("deny");
    EXPECT_TRUE(agent.waitForLog("The user did not allow the server, refused -> " + Address(server.port()) + "\n"));
    Settle();
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_FALSE(std::filesystem::exists(state.path() / "quorvane" / "trusted-servers"));
}

TEST_F(ServerConsentRemote, AlwaysAllowIsRememberedAcrossARestartUntilForgotten)
{
    QUORVANE_RUN_INSIDE_NAMESPACE(kNetwork, kRemoteAddress);
    TestServer server {QHostAddress("192.0.2.1")};
    Agent agent(Configuration({}));
    Prepare(agent);
    agent.start();
    EXPECT_EQ(agent.deliver(Link(server.port(), "first")), 0);
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 1; }));
    Answer("always");
    ASSERT_TRUE(server.waitForConnections(1));
    const auto file = state.path() / "quorvane" / "trusted-servers";
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(file); }));
    EXPECT_EQ(ReadFile(file), "ws://192.0.2.1:" + std::to_string(server.port()) + " taviro\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    agent.terminate();
    ASSERT_TRUE(agent.waitForExit());
    agent.start();
    // The first run's records are still there: wait for the second start-up to end.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = agent.logText();
        const std::string done = "APPDelegate::applicationDidFinishLaunching().[EXIT]\n";
        return log.find(done) != log.rfind(done);
    }));
    EXPECT_EQ(agent.deliver(Link(server.port(), "after restart")), 0);
    ASSERT_TRUE(server.waitForConnections(2));
    EXPECT_EQ(Asked(), 1u);
    EXPECT_TRUE(agent.waitForLog("Server ws://192.0.2.1:" + std::to_string(server.port())
                                 + " is trusted for protocol taviro.\n"));

    QByteArray out, err;
    EXPECT_EQ(agent.run({"--forget-server", QString::fromStdString(Address(server.port()))}, &err, &out), 0)
        << err.toStdString();
    EXPECT_EQ(out.toStdString(),
              "quorvane: ws://192.0.2.1:" + std::to_string(server.port()) + " is no longer trusted\n");
    EXPECT_EQ(agent.run({"--forget-server", QString::fromStdString(Address(server.port()))}, &err, &out), 1);
    EXPECT_EQ(agent.run({"--forget-server", "not an address"}, &err, &out), 2);

    EXPECT_EQ(agent.deliver(Link(server.port(), "forgotten")), 0);
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 2; }));
    Answer("deny");
    EXPECT_TRUE(agent.waitForLog("The user did not allow the server, refused -> " + Address(server.port()) + "\n"));
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST_F(ServerConsentRemote, AllowedServersLoopbackAndAskBeforeConnectingOffNeverAsk)
{
    QUORVANE_RUN_INSIDE_NAMESPACE(kNetwork, kRemoteAddress);
    TestServer remote {QHostAddress("192.0.2.1")};
    TestServer local;
    const std::string listed =
        "<key>AllowedServers</key><array><string>ws://192.0.2.1:" + std::to_string(remote.port()) + "</string></array>";
    Agent withList(Configuration(listed));
    Agent withoutQuestion(Configuration("<key>AskBeforeConnecting</key><false/>"));
    Agent plain(Configuration({}));
    for (Agent* agent : {&withList, &withoutQuestion, &plain}) {
        Prepare(*agent);
        agent->start();
    }
    EXPECT_EQ(withList.deliver(Link(remote.port(), "listed")), 0);
    EXPECT_EQ(withoutQuestion.deliver(Link(remote.port(), "no question")), 0);
    EXPECT_EQ(plain.deliver(TaviroLink(local.port(), "loopback")), 0);
    EXPECT_TRUE(remote.waitForConnections(2));
    EXPECT_TRUE(local.waitForConnections(1));
    EXPECT_EQ(Asked(), 0u);
}

TEST_F(ServerConsentRemote, WithNeitherDisplayNorPinEntryProgramTheLinkIsRefused)
{
    QUORVANE_RUN_INSIDE_NAMESPACE(kNetwork, kRemoteAddress);
    TestServer server {QHostAddress("192.0.2.1")};
    Agent agent(Configuration({}, false));
    agent.start();
    EXPECT_EQ(agent.deliver(Link(server.port(), "nobody")), 0);
    EXPECT_TRUE(agent.waitForLog("Server not trusted and nobody to ask (no display, no PinEntryProgram) refused -> "
                                 + Address(server.port()) + "\n"));
    Settle();
    EXPECT_EQ(server.connectionCount(), 0u);
}
