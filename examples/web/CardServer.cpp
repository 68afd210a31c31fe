#include "CardServer.h"

#include "PageSession.h"
#include "WebServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

namespace {

// No message of this example comes near this; the agent refuses larger ones too (1 MiB). A frame
// is never larger than its message: without its own limit, Qt would read a frame of any size
// before it looks at the message's.
constexpr qint64 MaxMessageBytes = 1 << 20;

} // namespace

CardServer::CardServer(WebServer& web, const CertificateTrust& trust)
    : web(web)
    , certificates(trust)
{
    // Only our own page may drive a session: another site's page could open this socket too
    // (browsers send its Origin, and do not stop it).
    web.acceptWebSockets(
        "/page", [&web](const std::optional<QByteArray>& origin) { return origin == web.origin().toUtf8(); },
        "foreign origin");
    // The agent is no browser and sends no Origin; every browser does. So no site's page, ours
    // neither, gets this socket open and can send us anything on it.
    web.acceptWebSockets(
        "/agent", [](const std::optional<QByteArray>& origin) { return !origin; }, "not for browsers");
    connect(&web, &WebServer::webSocketConnected, this, &CardServer::onWebSocket);
}

QString CardServer::agentAddress() const
{
    return QString("ws://127.0.0.1:%1/agent").arg(web.port());
}

void CardServer::expectTask(const QString& task, PageSession* session)
{
    tasks.insert(task, session);
}

void CardServer::forgetTask(const QString& task)
{
    tasks.remove(task);
}

void CardServer::onWebSocket(QWebSocket* socket)
{
    socket->setMaxAllowedIncomingFrameSize(MaxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(MaxMessageBytes);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The web server has checked the path and the Origin before the handshake.
    const QString path = socket->requestUrl().path();
    if (path == "/page") {
        new PageSession(*this, socket);
        return;
    }
    if (path != "/agent") {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "unknown path");
        return;
    }
    // The agent speaks first: its hello names the task. Until then it belongs to nobody.
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { onAgentHello(socket, text); });
    QTimer::singleShot(10000, socket, [socket] {
        if (!socket->property("adopted").toBool())
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "no hello");
    });
}

void CardServer::onAgentHello(QWebSocket* socket, const QString& text)
{
    disconnect(socket, &QWebSocket::textMessageReceived, this, nullptr);
    const QString task = QJsonDocument::fromJson(text.toUtf8()).object().value("task").toString();
    const QPointer<PageSession> session = tasks.take(task); // a link is good for one connection
    if (!session || !session->adoptAgent(task, socket, text))
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, "unexpected hello");
}
