#pragma once

#include <QCoreApplication>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <vector>

// The application object's tests run it against a WebSocket server in this process: both live
// on the one main thread, as the nested wait of a connection lets them.
namespace InProcess {

inline const QString kClientKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Serves the main thread's events until the condition holds or the time is up.
inline bool Spin(const std::function<bool()>& done, int timeoutMs = 10000)
{
    for (int waited = 0; waited < timeoutMs && !done(); waited += 5) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return done();
}

// A server on 127.0.0.1 that keeps every connection it accepts.
struct Server {
    QWebSocketServer server {"test", QWebSocketServer::NonSecureMode};
    std::vector<std::unique_ptr<QWebSocket>> sockets;

    bool listen()
    {
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = server.nextPendingConnection())
                sockets.emplace_back(socket);
        });
        return server.listen(QHostAddress::LocalHost, 0);
    }
    QString address() const { return QString("ws://127.0.0.1:%1/").arg(server.serverPort()); }
};

} // namespace InProcess
