#pragma once

#include "connection/WebSocketClientListener.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class QWebSocket;

// The channel: a thin layer over QWebSocket that opens a connection, sends text, closes, and
// passes every client event on to one listener. The client lives on the main
// thread; sendString and close may be called from any thread.
class WebSocketClient : public QObject {
    Q_OBJECT
public:
    explicit WebSocketClient(QObject* parent = nullptr);
    ~WebSocketClient() override;

    void setClientListener(WebSocketClientListener* listener);

    // Creates the client for the address; replaces any earlier one.
    void initWithUrl(const QString& url);

    // Starts opening; the listener hears didOpen or didFailWithError.
    void open();

    void close();
    // Closes with a WebSocket close code and reason (for a limit the server broke).
    void closeWithCode(int code, const QString& reason);
    bool sendString(const QString& text);

    // The largest server message taken; a larger one closes the connection with 1009 and is
    // never gathered in memory.
    static constexpr qint64 MAX_MESSAGE_BYTES = 1024 * 1024;

private:
    // What another thread asked the main thread to do with the client, in the order asked.
    struct Posted {
        enum class Kind { Text, Close, CloseWithCode };
        Kind kind = Kind::Text;
        QString text; // the message, or the close reason
        int code = 0;
        uint64_t logged = 0; // records logged before it was asked: in the file before it happens
    };
    // The hand-over goes through outbox under its mutex, not through a functor's captures: Qt's
    // event queue orders it as well, but inside Qt, where ThreadSanitizer cannot see it.
    void post(Posted posted);
    Q_INVOKABLE void deliverPosted(); // on the main thread, once per post

    bool sendNow(const QString& text); // on the main thread
    void onConnected();
    void onError();
    void onTextMessage(const QString& text);
    void onBinaryMessage(const QByteArray& bytes);
    void onDisconnected();
    void onPong(quint64 elapsed, const QByteArray& payload);

    std::unique_ptr<QWebSocket> webSocket;
    QUrl address;
    bool closing = false; // a close frame has gone out
    WebSocketClientListener* delegate = nullptr;
    std::mutex outboxMutex;
    std::deque<Posted> outbox;
};
