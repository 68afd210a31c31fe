#pragma once

#include <QString>

class ServerConnection;

// Listener of a worker: the application, told on the main thread when a connection opens or
// closes.
class ConnectionListener {
public:
    virtual ~ConnectionListener() = default;
    virtual void didCloseWebSocketWithCode(ServerConnection* worker, qint64 code, const QString& reason,
                                           bool wasClean) = 0;
    virtual void didOpen(ServerConnection* worker) = 0;
};
