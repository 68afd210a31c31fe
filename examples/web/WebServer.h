#pragma once

#include <QObject>
#include <QTcpServer>
#include <QWebSocketServer>

class QTcpSocket;
class QWebSocket;

// A small HTTP/1.1 server on one loopback port: GET of the page's files, and WebSocket upgrades
// handed to Qt's WebSocket server. Qt 6.4 has no HTTP server module; this is all the page needs.
class WebServer : public QObject {
    Q_OBJECT
public:
    explicit WebServer(QObject* parent = nullptr);

    bool listen(quint16 port);
    quint16 port() const { return http.serverPort(); }
    // The page's origin: the only one whose page may open the page socket.
    QString origin() const { return QString("http://127.0.0.1:%1").arg(port()); }

signals:
    // A WebSocket connection is open; its request path (e.g. "/page", "/agent") says who it is.
    void webSocketConnected(QWebSocket* socket);

private:
    void onHttpConnection();
    void onReadable(QTcpSocket* socket);
    void serveFile(QTcpSocket* socket, const QByteArray& path);
    static void reply(QTcpSocket* socket, const QByteArray& status, const QByteArray& type, const QByteArray& body);

    QTcpServer http;
    QWebSocketServer webSockets;
};
