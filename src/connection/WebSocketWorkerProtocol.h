#pragma once

#include <QString>

class WebSocketKOVIA;

// Listener of a worker: the application, told on the main thread when a connection opens or
// closes.
class WebSocketWorkerProtocol {
public:
    virtual ~WebSocketWorkerProtocol() = default;
    virtual void didCloseWebSocketWithCode(WebSocketKOVIA* worker, qint64 code, const QString& reason,
                                           bool wasClean) = 0;
    virtual void didOpen(WebSocketKOVIA* worker) = 0;
};
