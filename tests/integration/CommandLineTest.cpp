/*
 * Runs the agent binary with its command-line options through the Agent harness and checks the
 * exit codes, the exact stdout and stderr text, and whether an agent got started. Informational
 * and unknown options must leave no trace. Control options (status, quit, opening windows) need a
 * running agent. A raw control request sent straight to the link socket shows that an unknown
 * request is refused while the agent keeps serving.
 */
#include "AgentHarness.h"
#include "TestServer.h"
#include "app/launch/LinkDelivery.h"

#include <gtest/gtest.h>

#include <filesystem>

// The options of `quorvane` against a real agent process, or none.

using namespace TestSupport;

namespace {

// This is judged only by the filesystem: it is true only while both the log directory and the
// runtime directory are still empty.
bool NoAgentStarted(const Agent& agent)
{
    return std::filesystem::is_empty(agent.logs().path()) && std::filesystem::is_empty(agent.runtime().path());
}

} // namespace

TEST(CommandLine, HelpVersionAndUnknownOptionsNeverStartAnAgent)
{
    Agent agent;
    QByteArray out, err;
    EXPECT_EQ(agent.run({"--help"}, &err, &out), 0);
    EXPECT_TRUE(out.contains("--status")) << out.toStdString();
    EXPECT_TRUE(out.contains("--quit"));
    EXPECT_TRUE(out.contains("[link]"));

    EXPECT_EQ(agent.run({"--version"}, &err, &out), 0);
    EXPECT_EQ(out, "quorvane 1.0.0\n");

    // Exit code 2 marks a usage error. The error text repeats the option list, which is why
    // --status is looked for on stderr, and stdout stays empty.
    EXPECT_EQ(agent.run({"--frobnicate"}, &err, &out), 2);
    EXPECT_TRUE(err.startsWith("quorvane: Unknown option 'frobnicate'.")) << err.toStdString();
    EXPECT_TRUE(err.contains("--status"));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(NoAgentStarted(agent));

    // Control options fail with exit code 1 when no agent is running; they do not start one.
    EXPECT_EQ(agent.run({"--status"}, &err, &out), 1);
    EXPECT_EQ(err, "quorvane: no agent is running\n");
    EXPECT_EQ(agent.run({"--quit"}, &err, &out), 1);
    EXPECT_EQ(err, "quorvane: no agent is running\n");
}

TEST(CommandLine, StatusListsTheLiveConnectionsAndQuitStopsTheAgent)
{
    TestServer server;
    Agent agent;
    agent.start();
    QByteArray out, err;
    EXPECT_EQ(agent.run({"--status"}, &err, &out), 0);
    EXPECT_EQ(out, "No active connections\n");

    // Only the first link carries a client key. The later check makes sure the key never appears
    // in the status output.
    const QString key = RandomClientKey();
    EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "first", key)), 0);
    EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "second")), 0);
    // This waits for a message on connection index 1, so both links are connected before the
    // status is read.
    ASSERT_TRUE(server.waitForMessages(1, 1));
    EXPECT_EQ(agent.run({"--status"}, &err, &out), 0);
    const QString address = QString("ws://127.0.0.1:%1").arg(server.port());
    // Links that arrive together may connect in either order.
    QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    lines.sort();
    // Each status line is the address, the protocol and the link's name, separated by tabs.
    // Sorting the lines and joining them with '|' gives one string whatever order the links
    // connected in.
    EXPECT_EQ(lines.join('|').toStdString(),
              (address + "\ttaviro\tfirst|" + address + "\ttaviro\tsecond").toStdString());
    EXPECT_FALSE(out.contains(key.toLatin1()));

    EXPECT_EQ(agent.run({"--quit"}, &err, &out), 0);
    EXPECT_EQ(out, "quorvane: the agent has stopped\n");
    EXPECT_TRUE(agent.waitForExit(1000)); // it is gone already
    EXPECT_EQ(agent.exitCode(), 0);
    for (size_t connection : {0u, 1u}) {
        EXPECT_TRUE(server.waitForClose(connection));
        // 1000 is the WebSocket normal-closure code, so quitting closes each connection with a
        // proper close handshake.
        EXPECT_EQ(server.connection(connection).handshakeCloseCode, 1000);
    }
    EXPECT_NE(agent.logText().find("Application terminated\n"), std::string::npos);
}

// Without a tray the menu's windows are reached from the command line (and the desktop entry's
// actions, which run these options).
TEST(CommandLine, TheTrayMenusWindowsOpenFromTheCommandLine)
{
    Agent agent;
    QByteArray out, err;
    // Window options also need a running agent; before start they fail exactly like --status.
    EXPECT_EQ(agent.run({"--connections"}, &err, &out), 1);
    EXPECT_EQ(err, "quorvane: no agent is running\n");
    agent.start();
    for (const char* window : {"connections", "trusted-servers", "about"}) {
        EXPECT_EQ(agent.run({QString("--") + window}, &err, &out), 0) << window << err.toStdString();
        EXPECT_TRUE(
            agent.waitForLog(std::string("APPDelegate::showWindow(). ") + window + " asked for on the command line.\n"))
            << window;
    }
    // The windows are modal: quitting still ends the agent.
    EXPECT_EQ(agent.run({"--quit"}, &err, &out), 0);
    EXPECT_TRUE(agent.waitForExit(1000));
    // Two action options together are a usage error (exit 2), even once the agent has exited.
    EXPECT_EQ(agent.run({"--about", "--quit"}, &err, &out), 2);
}

TEST(CommandLine, AnUnknownControlRequestIsRefusedAndTheAgentGoesOn)
{
    Agent agent;
    agent.start();
    // This targets the same socket the command-line client uses, derived from the runtime and home
    // directories, and skips option parsing entirely.
    const std::string socketPath = LinkDelivery::SocketPath(agent.runtime().str(), agent.home().str());
    std::string reply;
    EXPECT_EQ(LinkDelivery::SendControl(socketPath, "bogus", reply, 5000), LinkDelivery::SendResult::Sent);
    // The send still counts as Sent, but no reply comes back. The refusal shows only in the log,
    // and the --status run afterwards proves the agent kept serving.
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(agent.waitForLog("LinkServer::onNewConnection(). Unknown control request refused.\n"));
    QByteArray out, err;
    EXPECT_EQ(agent.run({"--status"}, &err, &out), 0);
    EXPECT_EQ(out, "No active connections\n");
}
