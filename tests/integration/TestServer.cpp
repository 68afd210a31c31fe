/*
 * Runs a plain WebSocket server on the given address with a port picked by the system, and keeps
 * one Connection per accepted socket recording its text messages, its disconnection and the close
 * code of any closing handshake. The signal handlers fill these records while the event loop runs.
 * The wait methods pass a condition on that state and the timeout to WaitUntil. Connections are
 * held by unique_ptr, so the raw pointers captured by the handlers stay valid as the vector grows.
 */
#include "TestServer.h"

#include "AgentHarness.h"

#include <stdexcept>

namespace TestSupport {

TestServer::TestServer(const QHostAddress& address)
    : server("quorvane-test", QWebSocketServer::NonSecureMode)
{
    if (!server.listen(address, 0))
        throw std::runtime_error("cannot listen on " + address.toString().toStdString());
    QObject::connect(&server, &QWebSocketServer::newConnection, this, [this] {
        // One newConnection signal can cover several pending sockets, so the loop drains them all.
        while (QWebSocket* socket = server.nextPendingConnection()) {
            auto entry = std::make_unique<Connection>();
            Connection* raw = entry.get();
            raw->socket.reset(socket);
            QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                             [raw](const QString& text) { raw->messages.append(text); });
            QObject::connect(socket, &QWebSocket::disconnected, this, [raw] { raw->closed = true; });
            QObject::connect(socket, &QWebSocket::aboutToClose, this, [raw] {
                // Keeps the first recorded code, so a later close notice cannot overwrite it.
                if (raw->handshakeCloseCode < 0)
                    raw->handshakeCloseCode = raw->socket->closeCode();
            });
            connections.push_back(std::move(entry));
            if (!greeting.isEmpty())
                socket->sendTextMessage(greeting);
        }
    });
}

bool TestServer::waitForConnections(size_t count, int timeoutMs)
{
    return WaitUntil([&] { return connections.size() >= count; }, timeoutMs);
}

bool TestServer::waitForMessages(size_t connection, qsizetype count, int timeoutMs)
{
    // Checks the size before indexing, so waiting on a connection that has not arrived yet is not
    // out of range; it also waits for it to arrive.
    return WaitUntil(
        [&] { return connections.size() > connection && connections[connection]->messages.size() >= count; },
        timeoutMs);
}

bool TestServer::waitForClose(size_t connection, int timeoutMs)
{
    return WaitUntil([&] { return connections.size() > connection && connections[connection]->closed; }, timeoutMs);
}

} // namespace TestSupport
