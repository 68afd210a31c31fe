#include "connection/WebSocketClient.h"

#include "connection/LingeringClose.h"
#include "connection/SystemLog.h"
#include "util/Guarded.h"
#include "util/Logger.h"

#include <QCoreApplication>
#include <QThread>
#include <QUrl>
#include <QWebSocket>

WebSocketClient::WebSocketClient(QObject* parent)
    : QObject(parent)
{
}

WebSocketClient::~WebSocketClient()
{
    // The client may report its close while it is torn down; nobody is left to hear it.
    delegate = nullptr;
    if (webSocket)
        webSocket->disconnect(this);
}

void WebSocketClient::setClientListener(WebSocketClientListener* listener)
{
    delegate = listener;
}

void WebSocketClient::initWithUrl(const QString& url)
{
    webSocket = std::make_unique<QWebSocket>();
    QWebSocket* socket = webSocket.get();
    connect(socket, &QWebSocket::connected, this, &WebSocketClient::onConnected);
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &WebSocketClient::onError);
    connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketClient::onTextMessage);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &WebSocketClient::onBinaryMessage);
    connect(socket, &QWebSocket::disconnected, this, &WebSocketClient::onDisconnected);
    connect(socket, &QWebSocket::pong, this, &WebSocketClient::onPong);
    // Whoever starts the close (we, or the client for a message too large), the server is to
    // read the close frame: the connection lingers until the server has closed it.
    connect(socket, &QWebSocket::aboutToClose, this, [this, socket] {
        closing = true;
        LingeringClose::begin(*socket);
    });
    socket->setMaxAllowedIncomingFrameSize(MAX_MESSAGE_BYTES);
    socket->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
    address = QUrl(url);
    closing = false;
}

void WebSocketClient::open()
{
    if (webSocket)
        webSocket->open(address);
}

// Whatever was logged before a text or a close goes to the server is in the file before the
// server can see it. From another thread the main thread is woken first and the records are
// written meanwhile; the main thread writes them itself only if that is not done yet.
void WebSocketClient::post(Posted posted)
{
    posted.logged = Logger_Logged();
    {
        std::lock_guard<std::mutex> lock(outboxMutex);
        outbox.push_back(std::move(posted));
    }
    QMetaObject::invokeMethod(this, "deliverPosted", Qt::QueuedConnection);
    Logger_Flush();
}

void WebSocketClient::deliverPosted()
{
    Posted posted;
    {
        std::lock_guard<std::mutex> lock(outboxMutex);
        if (outbox.empty())
            return;
        posted = std::move(outbox.front());
        outbox.pop_front();
    }
    Logger_FlushThrough(posted.logged);
    switch (posted.kind) {
    case Posted::Kind::Text:
        sendNow(posted.text);
        break;
    case Posted::Kind::Close:
        close();
        break;
    case Posted::Kind::CloseWithCode:
        closeWithCode(posted.code, posted.text);
        break;
    }
}

void WebSocketClient::close()
{
    if (QThread::currentThread() != thread()) {
        post({Posted::Kind::Close, {}});
        return;
    }
    Logger_Flush();
    if (webSocket)
        webSocket->close();
}

void WebSocketClient::closeWithCode(int code, const QString& reason)
{
    if (QThread::currentThread() != thread()) {
        post({Posted::Kind::CloseWithCode, reason, code});
        return;
    }
    Logger_Flush();
    if (webSocket)
        webSocket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

bool WebSocketClient::sendString(const QString& text)
{
    if (QThread::currentThread() != thread()) {
        // The client belongs to the main thread; the text leaves from there in queue order.
        post({Posted::Kind::Text, text});
        return true;
    }
    Logger_Flush();
    return sendNow(text);
}

bool WebSocketClient::sendNow(const QString& text)
{
    if (!webSocket || webSocket->state() != QAbstractSocket::ConnectedState)
        return false;
    const bool whole = webSocket->sendTextMessage(text) == text.toUtf8().size();
    // Out now rather than on the next turn of the event loop: one wake-up and one poll fewer.
    webSocket->flush();
    return whole;
}

void WebSocketClient::onConnected()
{
    QUORVANE_SYSLOG("Callback-> Websocket Connected");
    if (delegate)
        RunGuarded("WebSocketController::onConnected()", [this] { delegate->didOpen(); });
}

void WebSocketClient::onError()
{
    const QString description = webSocket ? webSocket->errorString() : QString();
    // The description may quote what the server sent: short, and only in our own log.
    QUORVANE_SYSLOG(":( Callback-> Websocket Failed With Error %s", description.left(256).toUtf8().constData());
    if (delegate)
        RunGuarded("WebSocketController::onError()", [this, &description] { delegate->didFailWithError(description); });
}

void WebSocketClient::onTextMessage(const QString& text)
{
    // After our close frame nothing the server sends is handled.
    if (closing)
        return;
    // The system log gets events only, never a request's text.
    QUORVANE_SYSLOG("Callback-> Message with string received (%lld characters)", static_cast<long long>(text.size()));
    if (delegate)
        RunGuarded("WebSocketController::onTextMessage()",
                   [this, &text] { delegate->didReceiveMessageWithString(text); });
}

void WebSocketClient::onBinaryMessage(const QByteArray& bytes)
{
    if (closing)
        return;
    QUORVANE_SYSLOG("Callback-> Message with data received.");
    if (delegate)
        RunGuarded("WebSocketController::onBinaryMessage()",
                   [this, &bytes] { delegate->didReceiveMessageWithData(bytes); });
}

void WebSocketClient::onDisconnected()
{
    QUORVANE_SYSLOG("Callback-> WebSocket closed");
    if (webSocket && webSocket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        Logger_Log("[ERROR](%p)WebSocketController::onDisconnected(). Server message larger than %lld bytes: "
                   "connection closed (1009).\n",
                   static_cast<void*>(this), static_cast<long long>(MAX_MESSAGE_BYTES));
    if (delegate && webSocket) {
        const auto code = static_cast<qint64>(webSocket->closeCode());
        const bool wasClean = webSocket->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection;
        const QString reason = webSocket->closeReason();
        RunGuarded("WebSocketController::onDisconnected()",
                   [this, code, &reason, wasClean] { delegate->didCloseWithCode(code, reason, wasClean); });
    }
}

void WebSocketClient::onPong(quint64, const QByteArray& payload)
{
    QUORVANE_SYSLOG("Callback-> WebSocket received pong");
    if (delegate)
        RunGuarded("WebSocketController::onPong()", [this, &payload] { delegate->didReceivePong(payload); });
}
