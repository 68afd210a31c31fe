#pragma once

#include <QHash>
#include <QHttpServer>
#include <QObject>

#include <functional>
#include <optional>

class QWebSocket;

// The page's files and the WebSocket endpoints on one loopback port, through Qt's HTTP server.
class WebServer : public QObject {
    Q_OBJECT
public:
    // Whether a WebSocket may be opened from this Origin (none: no Origin header at all).
    using OriginRule = std::function<bool(const std::optional<QByteArray>& origin)>;

    explicit WebServer(QObject* parent = nullptr);

    bool listen(quint16 port);
    quint16 port() const { return listening; }
    // The page's origin: the only one whose page may open the page socket.
    QString origin() const { return QString("http://127.0.0.1:%1").arg(port()); }

    // Upgrades to a WebSocket at path whose Origin the rule accepts; any other gets 403 and
    // refusal before the handshake, and an upgrade to a path not given here 404.
    void acceptWebSockets(const QString& path, OriginRule rule, const QByteArray& refusal);

signals:
    // A WebSocket connection is open; its request path (one of those accepted) says who it is.
    // Nobody owns it yet: whoever takes it deletes it.
    void webSocketConnected(QWebSocket* socket);

private:
    struct Endpoint {
        OriginRule rule;
        QByteArray refusal;
    };

    QHttpServer http;
    quint16 listening = 0;
    QHash<QString, Endpoint> endpoints;
};
