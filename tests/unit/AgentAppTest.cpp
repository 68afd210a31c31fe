/*
 * Tests the application object against a WebSocket server in the same process. Each link passed to
 * getUrl starts a worker connection. The fixture's menu gains a single "Active connections" entry
 * while any worker is alive, and closing the server side of a socket removes its worker. Further
 * tests cover the echo-server override, the log lines written when a connection cannot open, and a
 * worker held inside a module call. That worker must outlive its removal from the list until its
 * message thread returns.
 */
#include "app/AgentApp.h"
#include "DoubleModule.h"
#include "InProcessServer.h"
#include "TestSupport.h"
#include "connection/ServerConnection.h"
#include "util/RuntimeParams.h"

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using InProcess::Spin;
const QString kKey = InProcess::kClientKey;

// The application object in this process, against a WebSocket server in this process.
class AgentAppConnections : public testing::Test {
protected:
    void SetUp() override
    {
        // Listening must succeed before any link is built, because Address comes from the
        // listening server.
        ASSERT_TRUE(local.listen());
        // The Quit action gives the menu a known entry, so the tests can see where the connections
        // entry is inserted and that it is removed again.
        menu.addAction("Quit");
    }

    QString Link(const QString& address) const
    {
        return "quorvane://addr=" + address + ";protocol=taviro;task=t;key=" + kKey;
    }

    QString Address() const { return local.address(); }

    TestSupport::LogCapture log;
    InProcess::Server local;
    // A reference to the server's own list of accepted sockets, so tests can wait for them in
    // arrival order and close a chosen one.
    std::vector<std::unique_ptr<QWebSocket>>& sockets = local.sockets;
    QMenu menu;
    // Declared after the menu and the log capture, so it is built after them and destroyed before
    // them; the menu it is given outlives it.
    AgentApp delegate {&menu};
};

} // namespace

TEST_F(AgentAppConnections, ActiveConnectionsEntryFollowsTheLiveWorkers)
{
    EXPECT_EQ(delegate.activeConnectionsEntry(), nullptr);
    delegate.getUrl(Link(Address()));
    // Connecting does not hold up the main thread: the worker is listed once its hello is out.
    EXPECT_TRUE(delegate.workers().isEmpty());
    ASSERT_TRUE(Spin([this] { return delegate.workers().size() == 1; }));
    ASSERT_NE(delegate.activeConnectionsEntry(), nullptr);
    EXPECT_EQ(menu.actions().first(), delegate.activeConnectionsEntry());
    EXPECT_EQ(delegate.activeConnectionsEntry()->text(), "Active connections");

    delegate.getUrl(Link(Address()));
    ASSERT_TRUE(Spin([this] { return delegate.workers().size() == 2; }));
    EXPECT_EQ(menu.actions().size(), 2); // one entry, however many connections

    ASSERT_TRUE(Spin([this] { return sockets.size() == 2; }));
    // Closing the first accepted socket from the server side is what ends one worker; the entry
    // must stay while another worker remains.
    sockets[0]->close();
    ASSERT_TRUE(Spin([this] { return delegate.workers().size() == 1; }));
    EXPECT_NE(delegate.activeConnectionsEntry(), nullptr);

    sockets[1]->close();
    ASSERT_TRUE(Spin([this] { return delegate.workers().isEmpty(); }));
    EXPECT_EQ(delegate.activeConnectionsEntry(), nullptr);
    // Only the Quit action is left once the last worker is gone.
    EXPECT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions().first()->text(), "Quit");
}

TEST_F(AgentAppConnections, EchoServerOverrideRedirectsEveryRequest)
{
    delegate.configuration().simConnectToPublicEchoServer = true;
    delegate.configuration().simEchoServer = Address().toStdString();
    delegate.getUrl(Link("wss://elsewhere.invalid/path"));
    ASSERT_TRUE(Spin([this] { return delegate.workers().size() == 1; }));
    EXPECT_EQ(delegate.workers().first()->getUrl(), Address().toStdString());
    EXPECT_NE(log.text().find("Server address  -> " + Address().toStdString() + "\n"), std::string::npos);
}

TEST_F(AgentAppConnections, FailedConnectionLeavesTheListAndMenuAlone)
{
    local.server.close(); // nobody listens at that port any more
    delegate.getUrl(Link(Address()));
    // The failure shows up asynchronously, so the test waits for its log line rather than checking
    // the worker list straight away.
    ASSERT_TRUE(Spin([this] { return log.text().find("Can not connect new webSocketWorker") != std::string::npos; }));
    EXPECT_TRUE(delegate.workers().isEmpty());
    EXPECT_EQ(delegate.activeConnectionsEntry(), nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find("WebSocketKOVIA::startWork(). openSync() failed.\n"), std::string::npos);
    EXPECT_NE(text.find("APPDelegate::getUrl(). Can not connect new webSocketWorker ("), std::string::npos);
}

TEST_F(AgentAppConnections, AWorkerLivesOnWhileItsMessageThreadRunsAndDiesOnTheMainThread)
{
    TestSupport::DoubleModule module;
    module.describe(R"({"slots":[{"id":1,"description":"Reader","token":{"serial":"0001"}}]})");
    TestSupport::ConfiguredModules modules({{module.path(), {}}});
    delegate.configuration() = modules.Settings();
    // While this is set, the get_reader_list command sent below stays inside the module; the
    // module's "inside" counter tells the test when it got there.
    module.set("hold_slot_list", 1); // the reader list waits inside the module

    delegate.getUrl(Link(Address()));
    ASSERT_TRUE(Spin([this] { return delegate.workers().size() == 1; }));
    QPointer<ServerConnection> worker = delegate.workers().first().get();
    ASSERT_TRUE(Spin([this] { return sockets.size() == 1; }));
    sockets[0]->sendTextMessage(R"({"command":"get_reader_list"})");
    ASSERT_TRUE(Spin([&] { return module.get("inside") == 1; }));

    sockets[0]->close();
    ASSERT_TRUE(Spin([this] { return delegate.workers().isEmpty(); }));
    // Deferred deletes are flushed by hand here, so a worker already handed to deleteLater would
    // be gone; the QPointer shows it still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(worker.isNull()) << "the worker went away under its message thread";

    module.set("hold_slot_list", 0);
    // Each spin flushes deferred deletes again, so the QPointer turns null as soon as the worker's
    // deletion is posted after the module call returns.
    EXPECT_TRUE(Spin([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return worker.isNull();
    }));
    // Gone only once its message thread came back out of the module and carried on with the command.
    EXPECT_EQ(module.get("inside"), 0);
    // A slot-info call on slot 1 shows that the command carried on after the held call returned.
    EXPECT_GE(module.get("calls:C_GetSlotInfo@1"), 1);
}
