#pragma once

#include <QString>

class ServerConnection;

// Listener of a worker: the application, told on the main thread when a connection opens, when
// its start ends (the hello sent, or no connection) and when it closes.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void didCloseWebSocketWithCode(ServerConnection* worker, qint64 code, const QString& reason,
                                           bool wasClean) = 0;
    virtual void didOpen(ServerConnection* worker) = 0;
    virtual void didStart(ServerConnection* worker, bool connected) = 0;
};
