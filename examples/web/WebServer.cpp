#include "WebServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

namespace {

// What a client may send before its request is taken: the page's requests are a few hundred
// bytes. Qt's HTTP server would hold a request of any size, and wait for it for ever.
constexpr qint64 MaxRequestBytes = 8192;
constexpr int RequestTimeoutMs = 10000;

// Hands Qt's HTTP server its connections with the bounds above, until a route or the missing
// handler takes the request (Taken).
class Listener : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // A full buffer stops the reading, so a larger request is never complete, and is dropped.
        socket->setReadBufferSize(MaxRequestBytes);
        QTimer::singleShot(RequestTimeoutMs, socket, [socket] {
            if (!socket->property("taken").toBool())
                socket->abort();
        });
        addPendingConnection(socket);
    }
};

// The request on socket is whole and answered, or about to become a WebSocket, which has its own
// frame and message limits and may stay open for as long as the page does.
void Taken(QTcpSocket* socket)
{
    socket->setProperty("taken", true);
    socket->setReadBufferSize(0);
}

// A request that Qt's HTTP server hands to its WebSocket server, as it tells them.
bool IsUpgrade(const QHttpServerRequest& request)
{
    if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
        return false;
    for (const QByteArray& token : request.value("Connection").split(','))
        if (token.trimmed().compare("upgrade", Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::optional<QByteArray> Origin(const QHttpServerRequest& request)
{
    for (const auto& [name, value] : request.headers())
        if (name.compare("Origin", Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

// Qt 6.4 upgrades a request to a WebSocket only when a route takes it. This one takes upgrades
// to its path whose Origin its endpoint accepts, so that any other is refused before the
// handshake, by the missing handler.
class WebSocketRule : public QHttpServerRouterRule {
public:
    WebSocketRule(const QString& path, WebServer::OriginRule accepts, RouterHandler handler)
        : QHttpServerRouterRule(path, QHttpServerRequest::Method::Get, std::move(handler))
        , accepts(std::move(accepts))
    {
    }

protected:
    bool matches(const QHttpServerRequest& request, QRegularExpressionMatch* match) const override
    {
        return QHttpServerRouterRule::matches(request, match) && IsUpgrade(request) && accepts(Origin(request));
    }

private:
    WebServer::OriginRule accepts;
};

// A file or an error, and the connection closed after it: every request gets one of its own.
void Reply(QHttpServerResponder& responder, const QByteArray& type, const QByteArray& body,
           QHttpServerResponder::StatusCode status = QHttpServerResponder::StatusCode::Ok)
{
    Taken(responder.socket());
    responder.write(body,
                    {{"Content-Type", type},
                     // Nothing but this server's own files and sockets; no framing by others.
                     {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "no-store"},
                     {"Connection", "close"}},
                    status);
    responder.socket()->disconnectFromHost();
}

} // namespace

WebServer::WebServer(QObject* parent)
    : QObject(parent)
{
    static const QList<std::pair<QString, QByteArray>> files = {
        {"/", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
    };
    for (const auto& [path, type] : files) {
        // A route is a regular expression: "/app.js" would match "/appXjs" too.
        http.route(QRegularExpression::escape(path), QHttpServerRequest::Method::Get,
                   [path, type](QHttpServerResponder&& responder) {
                       QFile file(":/page" + (path == "/" ? QString("/index.html") : path));
                       if (!file.open(QIODevice::ReadOnly))
                           return Reply(responder, "text/plain", "not found\n",
                                        QHttpServerResponder::StatusCode::NotFound);
                       Reply(responder, type, file.readAll());
                   });
    }
    http.setMissingHandler([this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        using Status = QHttpServerResponder::StatusCode;
        if (request.method() != QHttpServerRequest::Method::Get)
            return Reply(responder, "text/plain", "only GET\n", Status::MethodNotAllowed);
        const auto endpoint = endpoints.constFind(request.url().path());
        if (endpoint != endpoints.cend() && IsUpgrade(request))
            return Reply(responder, "text/plain", endpoint->refusal + '\n', Status::Forbidden);
        Reply(responder, "text/plain", "not found\n", Status::NotFound);
    });
    connect(&http, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        while (http.hasPendingWebSocketConnections())
            emit webSocketConnected(http.nextPendingWebSocketConnection().release());
    });
}

bool WebServer::listen(quint16 port)
{
    // Loopback only: the example has no TLS. A real deployment serves the page and both sockets
    // over HTTPS and wss://.
    auto* listener = new Listener(this);
    if (!listener->listen(QHostAddress::LocalHost, port)) {
        delete listener;
        return false;
    }
    http.bind(listener); // Qt's HTTP server owns it from now on
    listening = listener->serverPort();
    return true;
}

void WebServer::acceptWebSockets(const QString& path, OriginRule rule, const QByteArray& refusal)
{
    endpoints.insert(path, {rule, refusal});
    // Nothing to answer: Qt does the handshake once the route has taken the request. It drops
    // every connection made to the socket before (ours too), so the bounds go now.
    http.route<WebSocketRule>(QRegularExpression::escape(path), std::move(rule),
                              [](QHttpServerResponder&& responder) { Taken(responder.socket()); });
}
