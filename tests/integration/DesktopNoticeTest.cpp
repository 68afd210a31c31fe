/*
 * Checks that, with no tray, the agent announces a session's first connection through a desktop
 * notification and stays silent for later connections. A private dbus-daemon gives the test a
 * session bus of its own. A QObject that exports a Notify slot under the notifications service
 * name records each call. The agent is pointed at that bus through DBUS_SESSION_BUS_ADDRESS.
 */
#include "AgentHarness.h"
#include "TestServer.h"

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <gtest/gtest.h>

// Without a tray (here the offscreen platform has none) the user learns of the session's first
// connection from the desktop's notification service: a stand-in for it on a bus of the test's own.

using namespace TestSupport;

namespace {

// Each Notify call is recorded as application|summary|body and answered with the running count as
// its id (1, 2, ...). The other arguments are ignored.
class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList shown;

public slots:
    Q_SCRIPTABLE uint Notify(const QString& application, uint, const QString&, const QString& summary,
                             const QString& body, const QStringList&, const QVariantMap&, int)
    {
        shown.append(application + "|" + summary + "|" + body);
        return static_cast<uint>(shown.size());
    }
};

// A session bus of its own: dbus-daemon, ended with the test.
class PrivateBus {
public:
    PrivateBus()
    {
        // --print-address=1 writes the bus address to stdout, and its first line is taken as the
        // address.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        // If the daemon cannot start or prints nothing within 5 s, address stays empty and the
        // test skips.
        if (daemon.waitForStarted() && daemon.waitForReadyRead(5000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // The named connection the test opened is dropped before the daemon is killed.
        QDBusConnection::disconnectFromBus("notifications");
        daemon.kill();
        daemon.waitForFinished();
    }
    QString address;

private:
    QProcess daemon;
};

} // namespace

TEST(DesktopNotice, TheFirstConnectionOfASessionIsToldWhenThereIsNoTray)
{
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "dbus-daemon does not run here";
    // This name is the one the destructor disconnects.
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address, "notifications");
    ASSERT_TRUE(connection.isConnected());
    Notifications notifications;
    ASSERT_TRUE(connection.registerObject("/org/freedesktop/Notifications", &notifications,
                                          QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(connection.registerService("org.freedesktop.Notifications"));

    TestServer server;
    Agent agent;
    agent.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address);
    agent.start();
    ASSERT_EQ(agent.deliver(TaviroLink(server.port(), "first")), 0);
    ASSERT_TRUE(server.waitForMessages(0, 1));
    ASSERT_TRUE(WaitUntil([&] { return !notifications.shown.isEmpty(); }));
    EXPECT_EQ(notifications.shown.first().toStdString(),
              QString("Quorvane|Quorvane is connected|ws://127.0.0.1:%1 (taviro) can now use your smart cards. "
                      "quorvane --status lists the connections, quorvane --quit ends them.")
                  .arg(server.port())
                  .toStdString());
    // Only the first: the user knows by then.
    ASSERT_EQ(agent.deliver(TaviroLink(server.port(), "second")), 0);
    ASSERT_TRUE(server.waitForMessages(1, 1));
    // A predicate that never holds simply waits 300 ms. This gives a wrongly sent second notice
    // time to arrive before the count is checked.
    WaitUntil([] { return false; }, 300);
    EXPECT_EQ(notifications.shown.size(), 1);
}

#include "DesktopNoticeTest.moc"
