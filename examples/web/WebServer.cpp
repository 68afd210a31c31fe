#include "WebServer.h"

#include <QFile>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace {

// A request head larger than this is refused: the page never sends one.
constexpr qint64 MaxHeadBytes = 8192;

// The value of header name (lower case) in head, or empty.
QByteArray Header(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

} // namespace

WebServer::WebServer(QObject* parent)
    : QObject(parent)
    , webSockets("quorvane-web-example", QWebSocketServer::NonSecureMode)
{
    connect(&http, &QTcpServer::newConnection, this, &WebServer::onHttpConnection);
    connect(&webSockets, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = webSockets.nextPendingConnection())
            emit webSocketConnected(socket);
    });
}

bool WebServer::listen(quint16 port)
{
    // Loopback only: the example has no TLS. A real deployment serves the page and both sockets
    // over HTTPS and wss://.
    return http.listen(QHostAddress::LocalHost, port);
}

void WebServer::onHttpConnection()
{
    while (QTcpSocket* socket = http.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        // A client that never finishes its request head is not waited for.
        QTimer::singleShot(10000, socket, [socket] {
            if (socket->property("served").isNull())
                socket->abort();
        });
    }
}

void WebServer::onReadable(QTcpSocket* socket)
{
    // Peek, do not read: an upgrade goes to QWebSocketServer with its head still unread.
    const QByteArray head = socket->peek(MaxHeadBytes);
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() >= MaxHeadBytes)
            reply(socket, "431 Request Header Fields Too Large", "text/plain", "request head too large\n");
        return;
    }
    socket->setProperty("served", true);
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET")
        return reply(socket, "405 Method Not Allowed", "text/plain", "only GET\n");
    if (Header(head.left(end), "upgrade").toLower() == "websocket") {
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        webSockets.handleConnection(socket);
        return;
    }
    socket->read(end + 4);
    serveFile(socket, requestLine[1]);
}

void WebServer::serveFile(QTcpSocket* socket, const QByteArray& path)
{
    static const QList<std::pair<QByteArray, QByteArray>> files = {
        {"/", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
    };
    for (const auto& [name, type] : files) {
        if (path != name)
            continue;
        QFile file(":/page" + QString::fromLatin1(name == "/" ? "/index.html" : name));
        if (file.open(QIODevice::ReadOnly))
            return reply(socket, "200 OK", type, file.readAll());
    }
    reply(socket, "404 Not Found", "text/plain", "not found\n");
}

void WebServer::reply(QTcpSocket* socket, const QByteArray& status, const QByteArray& type, const QByteArray& body)
{
    QByteArray response =
        "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: "
        + QByteArray::number(body.size())
        // Nothing but this server's own files and sockets; no framing by others.
        + "\r\nContent-Security-Policy: default-src 'self'; frame-ancestors 'none'"
        + "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    socket->write(response);
    socket->disconnectFromHost();
}
