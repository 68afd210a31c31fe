#include "PageSession.h"

#include "CardServer.h"
#include "CertificateTrust.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QWebSocket>
#include <openssl/evp.h>

namespace {

// What the page may ask of the agent. Everything else is refused here: the page is the user's
// browser, which our server does not trust more than any other client.
// Requests a page may have waiting for one agent connection; a page needs a handful.
constexpr qsizetype MaxWaiting = 32;
// Certificates remembered from the agent's lists; a few cards hold a few each.
constexpr qsizetype MaxListed = 64;

const QStringList TaviroCommands = {"get_reader_list", "get_card_list", "get_public_key_list", "get_certificate_list",
                                    "change_pin"};

QByteArray Sha256(const QByteArray& text)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.constData(), static_cast<size_t>(text.size()), hash, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(hash), static_cast<int>(length));
}

QString Compact(const QJsonObject& message)
{
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

} // namespace

PageSession::PageSession(CardServer& server, QWebSocket* page)
    : QObject(page) // the session lives as long as the page's connection
    , server(server)
    , page(page)
{
    connect(page, &QWebSocket::textMessageReceived, this, &PageSession::onPageMessage);
}

PageSession::~PageSession()
{
    for (Agent* agent : {&taviro, &signer}) {
        if (agent->handshake)
            server.forgetTask(agent->handshake->Task());
        if (agent->socket) {
            disconnect(agent->socket, nullptr, this, nullptr);
            agent->socket->close();
        }
    }
}

void PageSession::onPageMessage(const QString& text)
{
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = message.value("type").toString();
    const int id = message.value("id").toInt();
    if (type == "link")
        makeLink(message.value("protocol").toString());
    else if (type == "request")
        relay(id, message.value("protocol").toString(), message.value("request").toObject());
    else if (type == "sign")
        sign(id, message.value("text").toString(), message.value("certificate").toString());
}

void PageSession::makeLink(const QString& protocol)
{
    if (protocol != "taviro" && protocol != "signer")
        return;
    Agent& agent = protocol == "taviro" ? taviro : signer;
    if (agent.handshake)
        server.forgetTask(agent.handshake->Task());
    if (agent.socket) {
        disconnect(agent.socket, nullptr, this, nullptr);
        agent.socket->close();
    }
    agent.Reset();
    // The task id ties the agent's connection to this page; the client key never leaves the
    // server except inside the link, which goes to the browser to be handed to the agent.
    const QString task = QUuid::createUuid().toString(QUuid::WithoutBraces);
    agent.handshake = std::make_unique<AgentHandshake>(task, protocol == "signer");
    if (protocol == "taviro" && !agent.handshake->MakeClientKey())
        return;
    server.expectTask(task, this);
    toPage({{"type", "link"}, {"protocol", protocol}, {"link", agent.handshake->Link(server.agentAddress())}});
}

bool PageSession::adoptAgent(const QString& task, QWebSocket* socket, const QString& hello)
{
    for (Agent* agent : {&taviro, &signer}) {
        if (!agent->handshake || agent->handshake->Task() != task || agent->socket)
            continue;
        if (!agent->handshake->CheckHello(hello))
            return false;
        const QString protocol = agent == &taviro ? "taviro" : "signer";
        socket->setProperty("adopted", true);
        agent->socket = socket;
        agent->encoder = std::make_unique<CredentialEncoder>(agent->handshake->ConnectionKey());
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, agent](const QString& text) { onAgentMessage(*agent, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, agent, protocol] { onAgentClosed(*agent, protocol); });
        const QJsonObject fields = QJsonDocument::fromJson(hello.toUtf8()).object();
        toPage({{"type", "agent"},
                {"protocol", protocol},
                {"name", fields.value("name")},
                {"version", fields.value("version")},
                {"system", fields.value("system")}});
        sendNext(*agent);
        return true;
    }
    return false;
}

void PageSession::relay(int id, const QString& protocol, const QJsonObject& request)
{
    const QString command = request.value("command").toString();
    if (protocol != "taviro" || !TaviroCommands.contains(command))
        return failToPage(id, "This example does not relay that request.");
    if (!taviro.socket)
        return failToPage(id, "The card connection is not open.");
    if (taviro.waiting.size() >= MaxWaiting)
        return failToPage(id, "Too many requests at once.");
    // {"encrypt": "123456"} members are encrypted by the encoder, in step with the agent's IV
    // counter, when the request is sent.
    taviro.waiting.enqueue({id, command, Compact(request), {}, {}});
    sendNext(taviro);
}

void PageSession::sign(int id, const QString& text, const QString& certificate)
{
    if (!signer.socket)
        return failToPage(id, "The signing connection is not open.");
    if (text.isEmpty() || text.size() > 10000)
        return failToPage(id, "Give a text of up to 10,000 characters.");
    if (signer.waiting.size() >= MaxWaiting)
        return failToPage(id, "Too many requests at once.");
    // The page only names the certificate: we sign with, and check against, one that the card
    // listed, and only with one we accept. A signature made with any other proves nothing.
    const QByteArray der = QByteArray::fromBase64(certificate.toLatin1());
    if (!listed.contains(der))
        return failToPage(id, "Choose one of the certificates listed for your cards.");
    if (!server.trust().Accepts(der))
        return failToPage(id, "This certificate is not accepted here: it is not issued by a CA this server trusts, "
                              "not valid now, or not meant for signatures.");
    const QByteArray bytes = text.toUtf8();
    const QJsonObject request {{"command", "sign_hash"},
                               {"certificate", QString::fromLatin1(der.toBase64())},
                               {"hash_type", "SHA-256"},
                               {"hashes", QJsonArray {QString::fromLatin1(Sha256(bytes).toBase64())}}};
    signer.waiting.enqueue({id, "sign_hash", Compact(request), bytes, der});
    sendNext(signer);
}

void PageSession::sendNext(Agent& agent)
{
    if (!agent.socket || agent.inFlight || agent.waiting.isEmpty())
        return;
    Agent::Pending next = agent.waiting.dequeue();
    std::string request = next.request.toStdString();
    std::string error;
    if (agent.encoder && !agent.encoder->Prepare(next.request.toStdString(), request, error)) {
        failToPage(next.id, QString::fromStdString(error));
        return sendNext(agent);
    }
    agent.socket->sendTextMessage(QString::fromStdString(request));
    std::fill(request.begin(), request.end(), '\0'); // it may hold a credential
    agent.inFlight = std::move(next);
}

void PageSession::onAgentMessage(Agent& agent, const QString& text)
{
    if (!agent.inFlight)
        return; // the agent speaks only when asked
    const Agent::Pending done = *agent.inFlight;
    agent.inFlight.reset();
    QJsonObject response = QJsonDocument::fromJson(text.toUtf8()).object();
    if (done.command == "sign_hash") {
        // The page learns what we have checked, not merely what the agent said.
        const QJsonObject first = response.value("result").toArray().at(0).toObject();
        const QByteArray signature = QByteArray::fromBase64(first.value("signature").toString().toLatin1());
        const bool verified = response.value("status").toString() == "ok"
                              && server.trust().Verify(done.certificate, done.signedText, signature);
        response.insert("verified", verified);
    } else if (done.command == "get_certificate_list") {
        checkCertificates(response);
    }
    toPage({{"type", "response"}, {"id", done.id}, {"response", response}});
    sendNext(agent);
}

void PageSession::checkCertificates(QJsonObject& response)
{
    // "qualified" is our own finding: the card's word, or the agent's, is not enough.
    if (!response.value("result").isArray())
        return;
    QJsonArray certificates = response.value("result").toArray();
    for (qsizetype i = 0; i < certificates.size(); ++i) {
        QJsonObject certificate = certificates[i].toObject();
        const QByteArray der = QByteArray::fromBase64(certificate.value("value").toString().toLatin1());
        if (listed.size() < MaxListed)
            listed.insert(der);
        certificate.insert("qualified", server.trust().Qualified(der));
        certificates[i] = certificate;
    }
    response.insert("result", certificates);
}

void PageSession::onAgentClosed(Agent& agent, const QString& protocol)
{
    if (agent.inFlight)
        failToPage(agent.inFlight->id, "The agent closed the connection.");
    while (!agent.waiting.isEmpty())
        failToPage(agent.waiting.dequeue().id, "The agent closed the connection.");
    agent.inFlight.reset();
    toPage({{"type", "closed"}, {"protocol", protocol}});
}

void PageSession::toPage(const QJsonObject& message)
{
    if (page)
        page->sendTextMessage(Compact(message));
}

void PageSession::failToPage(int id, const QString& why)
{
    toPage(
        {{"type", "response"}, {"id", id}, {"response", QJsonObject {{"status", "example_error"}, {"comment", why}}}});
}
