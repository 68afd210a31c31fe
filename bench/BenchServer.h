#pragma once

#include <QObject>
#include <QString>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

using Clock = std::chrono::steady_clock;

// Runs the event loop until the condition holds or the time is up; the condition's last value.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

// One accepted WebSocket connection (the agent's or the echo peer's), seen from the server.
class Peer : public QObject {
    Q_OBJECT
public:
    explicit Peer(QWebSocket* socket);
    ~Peer() override;

    struct Message {
        QString text;
        Clock::time_point arrived;
    };

    void send(const QString& text) { socket->sendTextMessage(text); }
    // The next message, waiting at most timeoutMs; false when none came.
    bool next(Message& message, int timeoutMs = 10000);
    size_t waiting() const { return inbox.size(); }
    void drop() { inbox.clear(); }
    void close();
    bool closed() const { return disconnected; }

private:
    QWebSocket* socket;
    std::deque<Message> inbox;
    bool disconnected = false;
};

// A WebSocket server on 127.0.0.1 that hands out each new connection once its first message
// (the hello) has arrived.
class BenchServer : public QObject {
    Q_OBJECT
public:
    BenchServer();
    bool listen();
    quint16 port() const { return server.serverPort(); }

    // The next connection and its first message; null when none came in time.
    std::unique_ptr<Peer> accept(QString& hello, int timeoutMs = 10000);

private:
    QWebSocketServer server;
    std::deque<std::unique_ptr<Peer>> accepted;
};
