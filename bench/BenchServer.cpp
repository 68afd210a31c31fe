/*
 * Serves the benchmark's side of the WebSocket connections. WaitUntil spins the Qt event loop
 * until a condition holds, and BenchServer queues each new connection as a Peer. accept hands a
 * Peer out only after its first message. Each Peer timestamps incoming text into its own queue,
 * and next and close wait through WaitUntil, so all of this runs on the event loop's thread.
 */
#include "BenchServer.h"

#include <QCoreApplication>
#include <QTimer>

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    if (condition())
        return true;
    bool expired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&expired] { expired = true; });
    guard.start(timeoutMs);
    // WaitForMoreEvents blocks until something arrives, and the timer's own timeout is such an
    // event, so the loop wakes when time runs out.
    while (!condition() && !expired)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return condition();
}

Peer::Peer(QWebSocket* socket)
    : socket(socket)
{
    // With the Peer as parent, the socket is freed together with the Peer.
    socket->setParent(this);
    // The arrival time is taken in the slot, before anything else looks at the message.
    connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        inbox.push_back({text, Clock::now()});
    });
    connect(socket, &QWebSocket::disconnected, this, [this] { disconnected = true; });
}

Peer::~Peer()
{
    // Signals are cut first, so the disconnected signal from the abort no longer reaches a Peer
    // being destroyed.
    socket->disconnect(this);
    socket->abort();
}

bool Peer::next(Message& message, int timeoutMs)
{
    // Messages queued before a disconnect are still returned; false comes only when the queue is
    // empty.
    if (!WaitUntil([this] { return !inbox.empty() || disconnected; }, timeoutMs) || inbox.empty())
        return false;
    message = std::move(inbox.front());
    inbox.pop_front();
    return true;
}

void Peer::close()
{
    socket->close();
    WaitUntil([this] { return disconnected; }, 5000);
}

BenchServer::BenchServer()
    : server(QStringLiteral("quorvane-bench"), QWebSocketServer::NonSecureMode)
{
    connect(&server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = server.nextPendingConnection())
            accepted.push_back(std::make_unique<Peer>(socket));
    });
}

bool BenchServer::listen()
{
    return server.listen(QHostAddress::LocalHost, 0);
}

std::unique_ptr<Peer> BenchServer::accept(QString& hello, int timeoutMs)
{
    if (!WaitUntil([this] { return !accepted.empty(); }, timeoutMs))
        return nullptr;
    std::unique_ptr<Peer> peer = std::move(accepted.front());
    accepted.pop_front();
    Peer::Message first;
    if (!peer->next(first, timeoutMs))
        return nullptr;
    hello = first.text;
    return peer;
}
