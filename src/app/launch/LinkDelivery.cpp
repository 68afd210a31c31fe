#include "app/launch/LinkDelivery.h"

#include "app/SystemInfo.h"
#include "util/FileIo.h"
#include "util/Guarded.h"
#include "util/Logger.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace LinkDelivery {

namespace {

bool IsPrivateDirectory(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::string BaseName(const std::string& dir, const std::string& home)
{
    const std::string identity = std::to_string(getuid()) + ":" + home;
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(identity), QCryptographicHash::Sha256);
    return dir + "/quorvane-" + digest.toHex().left(16).toStdString();
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool WaitFor(int fd, short events, int timeoutMs)
{
    pollfd entry {fd, events, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Under the home directory, where no other user can create or remove anything:
// $XDG_CACHE_HOME/quorvane, by default ~/.cache/quorvane.
std::optional<std::string> CacheDirectory()
{
    std::string base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        base = cache;
    } else {
        const std::string home = SystemInfo::HomeDirectory();
        if (home.empty() || home[0] != '/')
            return std::nullopt;
        base = home + "/.cache";
    }
    const std::string dir = base + "/quorvane";
    if (!SystemInfo::MakePrivateDirectories(dir) || !IsPrivateDirectory(dir))
        return std::nullopt;
    return dir;
}

} // namespace

std::optional<std::string> PrivateDirectory()
{
    // Only the environment and the user's own directories decide, never what another user may make
    // or remove in /tmp: so the agent and every process that delivers a link meet in one place.
    // A relative path would depend on the working directory, which differs between them.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        if (IsPrivateDirectory(runtime))
            return std::string(runtime);
    }
    return CacheDirectory();
}

SocketAddress::SocketAddress(const std::string& socketPath)
{
    if (socketPath.size() < sizeof(sockaddr_un::sun_path)) {
        usable = socketPath;
        return;
    }
    const size_t slash = socketPath.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    directory = ::open(socketPath.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return;
    usable = "/proc/self/fd/" + std::to_string(directory) + socketPath.substr(slash);
    if (usable.size() >= sizeof(sockaddr_un::sun_path))
        usable.clear();
}

SocketAddress::~SocketAddress()
{
    if (directory >= 0)
        ::close(directory);
}

std::string SocketPath(const std::string& dir, const std::string& home)
{
    return BaseName(dir, home) + ".sock";
}

std::string LockPath(const std::string& dir, const std::string& home)
{
    return BaseName(dir, home) + ".lock";
}

namespace {

// Sends the payload, ends our side, and collects what the agent writes until it closes its end.
SendResult Exchange(const std::string& socketPath, const std::string& payload, std::string* reply, int waitMs)
{
    const bool control = !payload.empty() && payload.front() == '\0';
    const SocketAddress reachable(socketPath);
    const std::string& path = reachable.path();
    if (path.empty())
        return SendResult::NoAgent;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    Descriptor socket {::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        return SendResult::NoAgent;
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return SendResult::NoAgent;

    // A refused rest is the agent's doing (too long); it has logged why.
    FileIo::WriteAll(socket.fd, payload, true);
    // A link ends where our side ends; a control request ends at its line end, and our side stays
    // open, as the agent's socket takes an end of ours for the end of the connection.
    if (!control)
        ::shutdown(socket.fd, SHUT_WR);
    // The agent closes its end once it holds the link, or has answered.
    char piece[512];
    while (WaitFor(socket.fd, POLLIN, waitMs)) {
        const ssize_t got = ::recv(socket.fd, piece, sizeof piece, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (reply != nullptr)
            reply->append(piece, static_cast<size_t>(got));
    }
    return SendResult::Sent;
}

} // namespace

namespace {

const char kActivationLine[] = "XDG_ACTIVATION_TOKEN=";

bool TravelsAsToken(const std::string& text)
{
    return !text.empty() && text.size() <= 255
           && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

} // namespace

std::string ActivationToken()
{
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    return token != nullptr && TravelsAsToken(token) ? std::string(token) : std::string();
}

SendResult SendLink(const std::string& socketPath, const std::string& link)
{
    const std::string token = link.empty() ? std::string() : ActivationToken();
    if (token.empty())
        return Exchange(socketPath, link, nullptr, 5000);
    // A link comes from the command line, so it holds no zero byte; the token follows one.
    std::string payload = link + '\0' + kActivationLine + token;
    const SendResult result = Exchange(socketPath, payload, nullptr, 5000);
    OPENSSL_cleanse(payload.data(), payload.size()); // it holds the client key
    return result;
}

SendResult SendControl(const std::string& socketPath, const std::string& request, std::string& reply, int waitMs)
{
    return Exchange(socketPath, std::string(1, '\0') + request + "\n", &reply, waitMs);
}

} // namespace LinkDelivery

namespace {

const char* const kLinkServer = "LinkServer::onNewConnection()";
// The zero byte, the marker and a token of at most 255 characters.
constexpr qsizetype kTokenRoom = 1 + sizeof LinkDelivery::kActivationLine - 1 + 255;

bool SameUser(QLocalSocket* socket)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    const auto fd = static_cast<int>(socket->socketDescriptor());
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

// Collects the one link text of a connection; lives as long as its socket.
class LinkReader : public QObject {
public:
    LinkReader(QLocalSocket* socket, LinkServer* server)
        : QObject(socket)
        , socket(socket)
        , server(server)
    {
        connect(socket, &QLocalSocket::readyRead, this, [this] { RunGuarded(kLinkServer, [this] { take(); }); });
        connect(socket, &QLocalSocket::readChannelFinished, this,
                [this] { RunGuarded(kLinkServer, [this] { finish(); }); });
        connect(socket, &QLocalSocket::disconnected, this, [this] { RunGuarded(kLinkServer, [this] { finish(); }); });
        // A sender that never finishes is dropped.
        QTimer::singleShot(5000, this, [this] { refuse(); });
        take();
    }

private:
    void take()
    {
        if (done)
            return;
        received.append(socket->readAll());
        if (received.startsWith('\0') && received.contains('\n')) {
            done = true;
            control(received.mid(1).trimmed());
            return;
        }
        // Room for a link and the activation token after it; the link alone is measured at the end.
        if (received.size() > LinkDelivery::MAX_LINK_BYTES + kTokenRoom || LinkPart() > LinkDelivery::MAX_LINK_BYTES)
            refuseOverlong();
    }

    // The link's bytes: up to the zero byte before the activation token, or all.
    qsizetype LinkPart() const
    {
        const qsizetype linkEnd = received.indexOf('\0');
        return linkEnd < 0 ? received.size() : linkEnd;
    }

    void refuseOverlong()
    {
        Logger_Log("[ERROR]. (%p)%s. Launch request longer than %lld bytes refused.\n", static_cast<void*>(server),
                   kLinkServer, static_cast<long long>(LinkDelivery::MAX_LINK_BYTES));
        refuse();
    }

    void finish()
    {
        take();
        if (done)
            return;
        done = true;
        if (received.startsWith('\0')) {
            // A control request cut short before its line end is no request.
            socket->abort();
            return;
        }
        // A link holds no zero byte (it comes from the command line); what follows one is the
        // sender's activation token.
        const qsizetype linkEnd = received.indexOf('\0');
        if (linkEnd >= 0) {
            const QByteArray rest = received.mid(linkEnd + 1);
            const QByteArray marker(LinkDelivery::kActivationLine);
            if (rest.startsWith(marker) && LinkDelivery::TravelsAsToken(rest.mid(marker.size()).toStdString()))
                emit server->activationReceived(QString::fromLatin1(rest.mid(marker.size())));
            received.truncate(linkEnd);
        }
        if (!received.isEmpty())
            emit server->linkReceived(QString::fromUtf8(received));
        received.fill('\0'); // it held the client key
        socket->disconnectFromServer();
    }

    void control(const QByteArray& request)
    {
        if (request == "status") {
            socket->write(server->statusText().toUtf8());
            socket->disconnectFromServer();
        } else if (request == "show connections" || request == "show trusted-servers" || request == "show about") {
            socket->disconnectFromServer();
            emit server->windowRequested(QString::fromLatin1(request.mid(5)));
        } else if (request == "quit") {
            // Held open until the process ends: the sender waits for that.
            Logger_Log("(%p)%s. Quit requested over the local socket.\n", static_cast<void*>(server), kLinkServer);
            emit server->quitRequested();
        } else {
            Logger_Log("[ERROR]. (%p)%s. Unknown control request refused.\n", static_cast<void*>(server), kLinkServer);
            socket->abort();
        }
    }

    void refuse()
    {
        if (done)
            return;
        done = true;
        received.fill('\0');
        received.clear();
        socket->abort();
    }

    QLocalSocket* socket;
    LinkServer* server;
    QByteArray received;
    bool done = false;
};

} // namespace

LinkServer::LinkServer(QObject* parent)
    : QObject(parent)
    , server(new QLocalServer(this))
{
    connect(server, &QLocalServer::newConnection, this, &LinkServer::onNewConnection);
}

LinkServer::~LinkServer()
{
    server->close();
}

bool LinkServer::listen(const QString& socketPath)
{
    // Kept until the server is closed, which removes the socket file through the same path.
    address = std::make_unique<LinkDelivery::SocketAddress>(socketPath.toStdString());
    const QString path = QString::fromStdString(address->path());
    if (path.isEmpty())
        return false;
    // Qt makes its socket in a directory of its own beside the real path first, where a path too
    // long for a socket address stays too long; the private directory keeps others out, and the
    // socket gets the same mode after.
    const bool direct = path != socketPath;
    server->setSocketOptions(direct ? QLocalServer::NoOptions : QLocalServer::UserAccessOption);
    bool listening = server->listen(path);
    if (!listening) {
        // The caller holds the instance lock, so a socket file left here belongs to a dead agent.
        QLocalServer::removeServer(path);
        listening = server->listen(path);
    }
    if (listening && direct)
        ::chmod(address->path().c_str(), S_IRWXU);
    return listening;
}

void LinkServer::onNewConnection()
{
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!SameUser(socket)) {
            Logger_Log("[ERROR]. (%p)%s. Launch request from another user refused.\n", static_cast<void*>(this),
                       kLinkServer);
            socket->abort();
            continue;
        }
        new LinkReader(socket, this);
    }
}
