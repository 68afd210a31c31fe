#pragma once

#include <QByteArray>
#include <QString>

// Listener of a WebSocketController: receives every event of the WebSocket client, on the main
// thread.
class WebSocketControllerProtocol {
public:
    virtual ~WebSocketControllerProtocol() = default;
    virtual void didReceiveMessageWithString(const QString& text) = 0;
    virtual void didReceiveMessageWithData(const QByteArray& bytes) = 0;
    virtual void didFailWithError(const QString& error) = 0;
    virtual void didOpen() = 0;
    virtual void didCloseWithCode(qint64 code, const QString& reason, bool wasClean) = 0;
    virtual void didReceivePong(const QByteArray& bytes) = 0;
    virtual void didReceivePingWithData(const QByteArray& bytes) = 0;
};
