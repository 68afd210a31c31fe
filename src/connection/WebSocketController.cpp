/*
 * Wraps one QWebSocket owned by the controller and forwards its signals to a single protocol
 * delegate on the controller's thread. initWithUrl creates and wires the socket and must come
 * before openSync, which otherwise returns false. openSync starts the open and can pump the event
 * loop until onConnected or onError bumps a counter it consumes. close and sendString re-queue
 * themselves onto the controller's thread when called from another thread.
 */
#include "connection/WebSocketController.h"

#include "connection/SystemLog.h"
#include "protocol/MessageMask.h"

#include <QCoreApplication>
#include <QThread>
#include <QUrl>
#include <QWebSocket>

WebSocketController::WebSocketController(QObject* parent)
    : QObject(parent)
{
}

// webSocket is destroyed only after this body, so clearing the delegate and cutting every
// connection from the socket to this object first keeps a teardown signal from reaching
// onDisconnected.
WebSocketController::~WebSocketController()
{
    // The client may report its close while it is torn down; nobody is left to hear it.
    delegate = nullptr;
    if (webSocket)
        webSocket->disconnect(this);
}

void WebSocketController::setWebSocketControllerProtocolDelegate(WebSocketControllerProtocol* listener)
{
    delegate = listener;
}

void WebSocketController::initWithUrl(const QString& url)
{
    // Assigning the unique_ptr destroys any earlier socket, and its connections with it; the new
    // one is fully wired before openSync can open it.
    webSocket = std::make_unique<QWebSocket>();
    QWebSocket* socket = webSocket.get();
    connect(socket, &QWebSocket::connected, this, &WebSocketController::onConnected);
    // QOverload picks the error(SocketError) signal; onError ignores the code and reads
    // errorString instead.
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &WebSocketController::onError);
    connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketController::onTextMessage);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &WebSocketController::onBinaryMessage);
    connect(socket, &QWebSocket::disconnected, this, &WebSocketController::onDisconnected);
    connect(socket, &QWebSocket::pong, this, &WebSocketController::onPong);
    address = QUrl(url);
}

bool WebSocketController::openSync(uint32_t timeout)
{
    if (!webSocket)
        return false;
    webSocket->open(address);
    if (timeout == OPEN_NO_WAIT)
        return true;
    // timeout counts cycles of event processing plus a 1 ms sleep, so 500 allows at most 500
    // cycles. The error is checked first, so if both signals arrived in one cycle the error wins.
    // Each call consumes one count, and a count left by an earlier attempt is seen by the next
    // call.
    for (uint32_t cycle = 0; cycle < timeout; ++cycle) {
        if (semaphoreError > 0) {
            --semaphoreError;
            return false;
        }
        if (semaphoreOpen > 0) {
            --semaphoreOpen;
            return true;
        }
        // openSync blocks its thread, so pumping events here is what lets the connected and error
        // signals run onConnected and onError.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    }
    return false;
}

void WebSocketController::close()
{
    if (QThread::currentThread() != thread()) {
        // The lambda runs later on the owning thread; the caller does not wait for the close.
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
        return;
    }
    if (webSocket)
        webSocket->close();
}

bool WebSocketController::sendString(const QString& text)
{
    if (QThread::currentThread() != thread()) {
        // The client belongs to the main thread; the text leaves from there in queue order.
        QMetaObject::invokeMethod(this, [this, text] { sendString(text); }, Qt::QueuedConnection);
        // true here only means the text was queued; the result of the queued send reaches no
        // caller.
        return true;
    }
    // Before connecting or after the connection ends the call fails at once instead of being held
    // by QWebSocket.
    if (!webSocket || webSocket->state() != QAbstractSocket::ConnectedState)
        return false;
    // sendTextMessage reports bytes written, so the check is against the UTF-8 size: "é" must
    // report 2.
    return webSocket->sendTextMessage(text) == text.toUtf8().size();
}

void WebSocketController::onConnected()
{
    QUORVANE_SYSLOG("Callback-> Websocket Connected");
    if (delegate)
        delegate->didOpen();
    // Counted after the delegate returns, so openSync reports success only once didOpen has run.
    ++semaphoreOpen;
}

void WebSocketController::onError()
{
    const QString description = webSocket ? webSocket->errorString() : QString();
    QUORVANE_SYSLOG(":( Callback-> Websocket Failed With Error %s", description.toUtf8().constData());
    if (delegate)
        delegate->didFailWithError(description);
    ++semaphoreError;
}

void WebSocketController::onTextMessage(const QString& text)
{
    QUORVANE_SYSLOG("Callback-> Message with string received \"%s\"",
                    MaskClearCredentials(text.toStdString()).c_str());
    if (delegate)
        delegate->didReceiveMessageWithString(text);
}

void WebSocketController::onBinaryMessage(const QByteArray& bytes)
{
    QUORVANE_SYSLOG("Callback-> Message with data received.");
    if (delegate)
        delegate->didReceiveMessageWithData(bytes);
}

void WebSocketController::onDisconnected()
{
    QUORVANE_SYSLOG("Callback-> WebSocket closed");
    if (delegate && webSocket) {
        const auto code = static_cast<qint64>(webSocket->closeCode());
        // Only 1006, a connection lost without a close handshake, counts as unclean.
        const bool wasClean = webSocket->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection;
        delegate->didCloseWithCode(code, webSocket->closeReason(), wasClean);
    }
}

// The round-trip time is dropped; only the payload goes on.
void WebSocketController::onPong(quint64, const QByteArray& payload)
{
    QUORVANE_SYSLOG("Callback-> WebSocket received pong");
    if (delegate)
        delegate->didReceivePong(payload);
}
