#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>

class QAbstractSocket;
class QWebSocket;

// The end of a connection after our close frame, as RFC 6455 (7.1.1) has a client end it: the TCP
// connection stays open and whatever the server still sends is read and dropped until the server
// closes it, or LINGER has passed. Closing at once with unread input would make the kernel answer
// with a reset, which can reach the server before it has read our close frame: it would see 1006
// instead of our code.
//
// The client closes its own descriptor right after writing the frame, so a duplicate of it keeps
// the connection; our end is shut for writing once the client has written all it had.
class LingeringClose : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds LINGER {5000};

    // Called just before the client closes its socket (QWebSocket::aboutToClose).
    static void begin(QWebSocket& client);

    // Closings still waiting for their server (for tests).
    static int pending();

    ~LingeringClose() override;

private:
    LingeringClose(int duplicate, QAbstractSocket* client);
    void shutDownWriting();
    void drain();
    void finish();

    int descriptor = -1;
    QPointer<QAbstractSocket> writer;
    QSocketNotifier readable;
    QTimer limit;
    bool shut = false;
};
