#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;
class QLocalSocket;

// Hands links to the agent that runs for this user and home directory, over a local socket in
// a directory only the user can reach.
namespace LinkDelivery {

inline constexpr qint64 MAX_LINK_BYTES = 8 * 1024;

// $XDG_RUNTIME_DIR when it is a private directory of ours, else $XDG_CACHE_HOME/quorvane (by
// default ~/.cache/quorvane, made 0700). Nothing in /tmp is chosen on its own: another user could
// make or remove it between two processes of ours. Empty when no such directory can be had safely.
std::optional<std::string> PrivateDirectory();

// Socket and lock paths inside dir; named from the uid and the home directory.
std::string SocketPath(const std::string& dir, const std::string& home);
std::string LockPath(const std::string& dir, const std::string& home);

// A socket path as bind and connect take it. A path longer than a socket address holds (under a
// deep home directory) is reached through an open descriptor of its directory, so the path is
// usable while this object lives; empty when even that does not fit.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& socketPath);
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    const std::string& path() const { return usable; }

private:
    int directory = -1;
    std::string usable;
};

// The activation token the desktop gave this process (Wayland's XDG_ACTIVATION_TOKEN), when it may
// travel with the link: 1 to 255 printable ASCII characters, no spaces. Empty otherwise.
std::string ActivationToken();

enum class SendResult { Sent, NoAgent };

// Sends one link (may be empty: then only checks that an agent answers) and waits until the
// agent has taken it; this process's activation token goes with a link, after a zero byte. NoAgent when nobody listens
// at the path.
SendResult SendLink(const std::string& socketPath, const std::string& link);

// Control requests share the socket: a zero byte, the request word and a line end, which no link
// can hold. "status" is answered with one line per live connection; "quit" starts the shutdown
// and the agent keeps the connection until it exits. The reply is whatever the agent wrote
// before it closed its end, waiting at most waitMs between two pieces of it.
SendResult SendControl(const std::string& socketPath, const std::string& request, std::string& reply, int waitMs);

} // namespace LinkDelivery

// The agent's end: accepts one link text or control request per connection from the same user,
// at most MAX_LINK_BYTES long; reports a link with linkReceived and a quit with quitRequested.
class LinkServer : public QObject {
    Q_OBJECT
public:
    explicit LinkServer(QObject* parent = nullptr);
    ~LinkServer() override;

    // Listens at the path, replacing a socket file that nobody serves any more.
    bool listen(const QString& socketPath);

    // The answer to a status request: one line per live connection.
    void setStatusProvider(std::function<QString()> provider) { statusProvider = std::move(provider); }
    QString statusText() const { return statusProvider ? statusProvider() : QString(); }

signals:
    // The desktop's activation token that came with the next link (reported just before it).
    void activationReceived(const QString& token);
    void linkReceived(const QString& link);
    void quitRequested();
    // "show connections", "show trusted-servers", "show about": a window of the tray menu, for
    // desktops without a tray.
    void windowRequested(const QString& window);

private:
    void onNewConnection();

    QLocalServer* server;
    std::unique_ptr<LinkDelivery::SocketAddress> address;
    std::function<QString()> statusProvider;
};
