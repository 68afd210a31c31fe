#pragma once

#include <QObject>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>
#include <vector>

namespace TestSupport {

// A WebSocket server on 127.0.0.1 (or the given address) with a free port, recording every
// connection and the text messages each one receives.
class TestServer : public QObject {
public:
    struct Connection {
        std::unique_ptr<QWebSocket> socket;
        QStringList messages;
        bool closed = false;
        // The code of the closing handshake, whoever began it; -1 while none took place. Qt's
        // closeCode() says 1000 also for a TCP connection that simply ended.
        int handshakeCloseCode = -1;
        void send(const QString& text) { socket->sendTextMessage(text); }
    };

    explicit TestServer(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    quint16 port() const { return server.serverPort(); }
    // A text sent to every new connection the moment it is accepted, before the agent's hello.
    void setGreeting(const QString& text) { greeting = text; }

    bool waitForConnections(size_t count, int timeoutMs = 10000);
    bool waitForMessages(size_t connection, qsizetype count, int timeoutMs = 10000);
    bool waitForClose(size_t connection, int timeoutMs = 10000);
    Connection& connection(size_t index) { return *connections.at(index); }
    size_t connectionCount() const { return connections.size(); }

private:
    QWebSocketServer server;
    QString greeting;
    std::vector<std::unique_ptr<Connection>> connections;
};

} // namespace TestSupport
