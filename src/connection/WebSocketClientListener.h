#pragma once

#include <QByteArray>
#include <QString>

// Listener of a WebSocketClient: receives every event of the WebSocket client, on the main
// thread.
class WebSocketClientListener {
public:
    virtual ~WebSocketClientListener() = default;
    virtual void didReceiveMessageWithString(const QString& text) = 0;
    virtual void didReceiveMessageWithData(const QByteArray& bytes) = 0;
    virtual void didFailWithError(const QString& error) = 0;
    virtual void didOpen() = 0;
    virtual void didCloseWithCode(qint64 code, const QString& reason, bool wasClean) = 0;
    virtual void didReceivePong(const QByteArray& bytes) = 0;
};
