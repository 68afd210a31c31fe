#include "PageSession.h"

#include "CardServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QWebSocket>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// What the page may ask of the agent. Everything else is refused here: the page is the user's
// browser, which our server does not trust more than any other client.
// Requests a page may have waiting for one agent connection; a page needs a handful.
constexpr qsizetype MaxWaiting = 32;

const QStringList TaviroCommands = {"get_reader_list", "get_card_list", "get_public_key_list", "get_certificate_list",
                                    "change_pin"};

QByteArray Sha256(const QByteArray& text)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.constData(), static_cast<size_t>(text.size()), hash, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(hash), static_cast<int>(length));
}

std::unique_ptr<X509, decltype(&X509_free)> Certificate(const QByteArray& der)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    return {d2i_X509(nullptr, &bytes, der.size()), &X509_free};
}

// A qualified certificate says so in its qcStatements extension with the QcCompliance statement
// (OID 0.4.0.1862.1.1, whose DER is below).
bool IsQualified(const QByteArray& der)
{
    const auto certificate = Certificate(der);
    if (!certificate)
        return false;
    const int index = X509_get_ext_by_NID(certificate.get(), NID_qcStatements, -1);
    if (index < 0)
        return false;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate.get(), index));
    const QByteArray statements(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
    return statements.contains(QByteArray::fromHex("060604008e460101"));
}

// Checks signature over SHA-256(text) with the certificate's public key, as a relying party
// would: RSA PKCS#1 v1.5, or ECDSA (DER, or r||s as PKCS#11 makes it).
bool Verify(const QByteArray& certificateDer, const QByteArray& text, QByteArray signature)
{
    const auto certificate = Certificate(certificateDer);
    if (!certificate)
        return false;
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr)
        return false;
    if (EVP_PKEY_base_id(key) == EVP_PKEY_EC && !signature.startsWith('\x30') && signature.size() % 2 == 0) {
        const int half = static_cast<int>(signature.size() / 2);
        ECDSA_SIG* pair = ECDSA_SIG_new();
        ECDSA_SIG_set0(pair, BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.constData()), half, nullptr),
                       BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.constData()) + half, half, nullptr));
        unsigned char* der = nullptr;
        const int length = i2d_ECDSA_SIG(pair, &der);
        signature = length > 0 ? QByteArray(reinterpret_cast<const char*>(der), length) : QByteArray();
        OPENSSL_free(der);
        ECDSA_SIG_free(pair);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1
           && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                               static_cast<size_t>(signature.size()),
                               reinterpret_cast<const unsigned char*>(text.constData()),
                               static_cast<size_t>(text.size()))
                  == 1;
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
    if (protocol != "taviro" || !TaviroCommands.contains(request.value("command").toString()))
        return failToPage(id, "This example does not relay that request.");
    if (!taviro.socket)
        return failToPage(id, "The card connection is not open.");
    if (taviro.waiting.size() >= MaxWaiting)
        return failToPage(id, "Too many requests at once.");
    // {"encrypt": "123456"} members are encrypted by the encoder, in step with the agent's IV
    // counter, when the request is sent.
    taviro.waiting.enqueue({id, QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), {}, {}});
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
    const QByteArray bytes = text.toUtf8();
    const QJsonObject request {{"command", "sign_hash"},
                               {"certificate", certificate},
                               {"hash_type", "SHA-256"},
                               {"hashes", QJsonArray {QString::fromLatin1(Sha256(bytes).toBase64())}}};
    signer.waiting.enqueue(
        {id, QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)), bytes, certificate});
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
    if (!done.signedText.isEmpty()) {
        // The page learns what we have checked, not merely what the agent said.
        const QJsonObject first = response.value("result").toArray().at(0).toObject();
        const QByteArray signature = QByteArray::fromBase64(first.value("signature").toString().toLatin1());
        const bool verified =
            response.value("status").toString() == "ok"
            && Verify(QByteArray::fromBase64(done.certificate.toLatin1()), done.signedText, signature);
        response.insert("verified", verified);
    } else if (response.value("command").toString() == "get_certificate_list") {
        QJsonArray certificates = response.value("result").toArray();
        for (qsizetype i = 0; i < certificates.size(); ++i) {
            QJsonObject certificate = certificates[i].toObject();
            certificate.insert("qualified",
                               IsQualified(QByteArray::fromBase64(certificate.value("value").toString().toLatin1())));
            certificates[i] = certificate;
        }
        response.insert("result", certificates);
    }
    toPage({{"type", "response"}, {"id", done.id}, {"response", response}});
    sendNext(agent);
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
        page->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void PageSession::failToPage(int id, const QString& why)
{
    toPage(
        {{"type", "response"}, {"id", id}, {"response", QJsonObject {{"status", "example_error"}, {"comment", why}}}});
}
