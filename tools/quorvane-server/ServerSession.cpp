/*
 * Runs one agent session. start listens, then prints the link or passes it to the agent program.
 * The first connection becomes the session's socket, and its first message must be a valid hello.
 * After that the script's requests go out one at a time, each waiting for its response before the
 * next is sent. One single-shot timer covers both the wait for the hello and each response. Every
 * ending goes through finish, which acts once and emits finished with the exit code.
 */
#include "ServerSession.h"

#include "protocol/JsonObject.h"

#include <QProcess>
#include <QWebSocket>

ServerSession::ServerSession(const Options& options, QStringList script, std::FILE* out)
    : options(options)
    , script(std::move(script))
    , out(out)
    , server("quorvane-server", QWebSocketServer::NonSecureMode)
    , handshake(options.task, options.signer)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] {
        // sendNext restarts the timer for each request, so helloSeen tells whether the connection
        // or a response was too slow.
        finish(helloSeen ? NoResponse : BadHello, helloSeen ? "no response in time" : "no hello in time");
    });
    connect(&server, &QWebSocketServer::newConnection, this, &ServerSession::onNewConnection);
}

bool ServerSession::start()
{
    // In the card-management protocol the client key is made before the link is handed out;
    // failing that, nothing listens.
    if (!options.signer && !handshake.MakeClientKey())
        return false;
    if (!server.listen(options.address, options.port))
        return false;
    timer.start(options.timeoutMs);
    if (options.agent.isEmpty()) {
        std::fprintf(out, "%s\n", link().toUtf8().constData());
        std::fflush(out);
    } else if (!QProcess::startDetached(options.agent, {link()})) {
        std::fprintf(stderr, "quorvane-server: cannot run %s\n", options.agent.toUtf8().constData());
        return false;
    }
    return true;
}

QString ServerSession::link() const
{
    const QString host = options.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? "[" + options.address.toString() + "]"
                             : options.address.toString();
    return handshake.Link(QString("ws://%1:%2/").arg(host).arg(server.serverPort()));
}

void ServerSession::onNewConnection()
{
    while (QWebSocket* next = server.nextPendingConnection()) {
        // socket is never reset, so any later connection is refused, even after the first one
        // closes.
        if (socket) { // one agent connection per session
            next->close();
            next->deleteLater();
            continue;
        }
        socket.reset(next);
        connect(next, &QWebSocket::textMessageReceived, this, &ServerSession::onMessage);
        connect(next, &QWebSocket::disconnected, this, &ServerSession::onDisconnected);
    }
}

void ServerSession::onMessage(const QString& text)
{
    if (!helloSeen) {
        if (!handshake.CheckHello(text))
            return finish(BadHello, "the first message is not a valid hello");
        helloSeen = true;
        // The encoder is built from the connection key, which the handshake has only once the
        // hello has passed.
        encoder = std::make_unique<CredentialEncoder>(handshake.ConnectionKey());
        if (!options.quiet)
            std::fprintf(out, "hello %s\n", text.toUtf8().constData());
        return sendNext();
    }
    // awaiting is cleared here and set again by sendNext, so only one response per request is
    // accepted.
    if (!awaiting)
        return finish(Failure, "a message nobody asked for");
    awaiting = false;
    std::fprintf(out, "< %s\n", shown(text).c_str());
    std::fflush(out);
    sendNext();
}

std::string ServerSession::shown(const QString& response) const
{
    const QByteArray utf8 = response.toUtf8();
    if (!options.pretty)
        return utf8.toStdString();
    // Text that is not JSON is printed as it came.
    JsonObjectPtr parsed(json_tokener_parse(utf8.constData()));
    if (!parsed)
        return utf8.toStdString();
    return json_object_to_json_string_ext(parsed.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED
                                                            | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void ServerSession::sendNext()
{
    while (!script.isEmpty()) {
        const QString line = script.takeFirst().trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        std::string request = line.toStdString();
        std::string error;
        // Signing requests carry no credential: they go out as written.
        if (!options.signer && !encoder->Prepare(line.toStdString(), request, error))
            return finish(Failure, error.c_str());
        if (!options.quiet)
            std::fprintf(out, "> %s\n", line.toUtf8().constData());
        std::fflush(out);
        awaiting = true;
        timer.start(options.timeoutMs);
        socket->sendTextMessage(QString::fromStdString(request));
        return;
    }
    // This is reached when the script runs out. An empty script ends with Ok straight after the
    // hello.
    finish(Ok);
}

void ServerSession::onDisconnected()
{
    if (!done)
        finish(ClosedEarly, "the agent closed the connection");
}

void ServerSession::finish(Exit code, const char* reason)
{
    // Whichever cause comes first wins; later timeouts or disconnects are ignored.
    if (done)
        return;
    done = true;
    timer.stop();
    if (reason != nullptr)
        std::fprintf(stderr, "quorvane-server: %s\n", reason);
    std::fflush(out);
    if (socket) {
        // Signals are cut before close so the socket's own disconnected does not reach
        // onDisconnected.
        disconnect(socket.get(), nullptr, this, nullptr);
        socket->close();
    }
    emit finished(code);
}
