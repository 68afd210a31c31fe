#include "ServerSession.h"

#include "protocol/JsonObject.h"
#include "util/Base64Utils.h"

#include <QProcess>
#include <QWebSocket>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

ServerSession::ServerSession(const Options& options, QStringList script, std::FILE* out)
    : options(options)
    , script(std::move(script))
    , out(out)
    , server("quorvane-server", QWebSocketServer::NonSecureMode)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] {
        finish(helloSeen ? NoResponse : BadHello, helloSeen ? "no response in time" : "no hello in time");
    });
    connect(&server, &QWebSocketServer::newConnection, this, &ServerSession::onNewConnection);
}

bool ServerSession::start()
{
    if (RAND_bytes(clientKey.data(), static_cast<int>(clientKey.size())) != 1)
        return false;
    if (!server.listen(QHostAddress::LocalHost, options.port))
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
    if (options.signer)
        return QString("quorvane://addr=ws://127.0.0.1:%1/;protocol=signer;task=%2")
            .arg(server.serverPort())
            .arg(options.task);
    const std::string key = Base64Utils::Encode(clientKey.data(), clientKey.size());
    return QString("quorvane://addr=ws://127.0.0.1:%1/;protocol=taviro;task=%2;key=%3")
        .arg(server.serverPort())
        .arg(options.task, QString::fromStdString(key));
}

void ServerSession::onNewConnection()
{
    while (QWebSocket* next = server.nextPendingConnection()) {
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

bool ServerSession::checkHello(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    JsonObjectPtr hello(json_tokener_parse(utf8.constData()));
    if (!hello || !json_object_is_type(hello.get(), json_type_object))
        return false;
    static const char* const members[] = {"name", "version", "system", "task", "key"};
    // The signing protocol's hello has no key.
    const size_t expected = options.signer ? std::size(members) - 1 : std::size(members);
    size_t index = 0;
    json_object_object_foreach(hello.get(), name, value)
    {
        if (index >= expected || std::strcmp(name, members[index]) != 0
            || !json_object_is_type(value, json_type_string))
            return false;
        ++index;
    }
    if (index != expected)
        return false;
    json_object* task = json_object_object_get(hello.get(), "task");
    if (options.task.toStdString() != json_object_get_string(task))
        return false;
    if (options.signer)
        return true;
    const char* keyText = json_object_get_string(json_object_object_get(hello.get(), "key"));
    if (std::strlen(keyText) != 44 || Base64Utils::DecodedLen(keyText) != 32)
        return false;
    std::vector<unsigned char> random = Base64Utils::Decode(keyText);
    const bool whole = random.size() == connectionKey.size();
    for (size_t i = 0; whole && i < connectionKey.size(); ++i)
        connectionKey[i] = random[i] ^ clientKey[i];
    OPENSSL_cleanse(random.data(), random.size());
    return whole;
}

void ServerSession::onMessage(const QString& text)
{
    if (!helloSeen) {
        if (!checkHello(text))
            return finish(BadHello, "the first message is not a valid hello");
        helloSeen = true;
        encoder = std::make_unique<CredentialEncoder>(connectionKey);
        if (!options.quiet)
            std::fprintf(out, "hello %s\n", text.toUtf8().constData());
        return sendNext();
    }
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
    finish(Ok);
}

void ServerSession::onDisconnected()
{
    if (!done)
        finish(ClosedEarly, "the agent closed the connection");
}

void ServerSession::finish(Exit code, const char* reason)
{
    if (done)
        return;
    done = true;
    timer.stop();
    if (reason != nullptr)
        std::fprintf(stderr, "quorvane-server: %s\n", reason);
    std::fflush(out);
    if (socket) {
        disconnect(socket.get(), nullptr, this, nullptr);
        socket->close();
    }
    OPENSSL_cleanse(clientKey.data(), clientKey.size());
    OPENSSL_cleanse(connectionKey.data(), connectionKey.size());
    emit finished(code);
}
