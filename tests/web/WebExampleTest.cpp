#include "CertificateFactory.h"
#include "util/OpenSslPtr.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

// The example web application (examples/web) against clients that are not what they claim: a
// fake agent answering with certificates of its own, another site's page reaching for the
// agent's socket, and frames too large to hold.

namespace {

constexpr int WaitMs = 10000; // only ever reached when the example does not answer at all

// A key and its certificate, made here.
struct Identity {
    EvpPkeyPtr key;
    X509Ptr certificate;
    QByteArray der;
    QString Base64() const { return QString::fromLatin1(der.toBase64()); }
};

struct Profile {
    const char* keyUsage = "critical,nonRepudiation";
    bool qualified = true;
    long notAfterDays = 365;
    bool ca = false;
};

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for a fresh P-256 key, issued by issuer, or self-signed without one.
std::shared_ptr<Identity> Make(const char* commonName, const Identity* issuer, const Profile& profile)
{
    auto made = std::make_shared<Identity>();
    made->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    made->certificate.reset(X509_new());
    X509* certificate = made->certificate.get();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x5157);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600L * 24 * 2);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * profile.notAfterDays);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* issuing = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuing));
    X509_set_pubkey(certificate, made->key.get());
    if (profile.ca)
        AddExtension(certificate, issuing, NID_basic_constraints, "critical,CA:TRUE");
    if (profile.keyUsage != nullptr)
        AddExtension(certificate, issuing, NID_key_usage, profile.keyUsage);
    if (profile.qualified)
        TestSupport::AddQcStatements(certificate);
    X509_sign(certificate, issuer ? issuer->key.get() : made->key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    const OpenSslBytes owned(der);
    made->der = QByteArray(reinterpret_cast<const char*>(der), length);
    return made;
}

// The key's ECDSA signature over SHA-256(text) as PKCS#11 gives it: r||s.
QString Sign(const Identity& signer, const QByteArray& text)
{
    const std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>> context(EVP_MD_CTX_new());
    size_t length = 0;
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, signer.key.get());
    const auto* data = reinterpret_cast<const unsigned char*>(text.constData());
    EVP_DigestSign(context.get(), nullptr, &length, data, static_cast<size_t>(text.size()));
    QByteArray der(static_cast<qsizetype>(length), '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, data,
                   static_cast<size_t>(text.size()));
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    const std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG, ECDSA_SIG_free>> pair(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    QByteArray raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(pair.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(pair.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    return QString::fromLatin1(raw.toBase64());
}

QJsonObject Json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString Text(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A WebSocket client that keeps what it receives and how it was closed.
class Client {
public:
    explicit Client(const QString& origin = {})
        : socket(origin)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) { received << text; });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    }

    bool Open(const QString& url)
    {
        socket.open(QUrl(url));
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState || closed; }, WaitMs)
               && !closed;
    }
    void Send(const QJsonObject& message) { socket.sendTextMessage(Text(message)); }
    void SendText(const QString& text) { socket.sendTextMessage(text); }
    // The next message received, or an empty object when none comes.
    QJsonObject Next()
    {
        if (!QTest::qWaitFor([this] { return received.size() > taken; }, WaitMs))
            return {};
        return Json(received.at(taken++));
    }
    bool Pending() const { return received.size() > taken; }
    bool WaitClosed()
    {
        return QTest::qWaitFor([this] { return closed; }, WaitMs);
    }
    QWebSocket socket;

private:
    QStringList received;
    qsizetype taken = 0;
    bool closed = false;
};

// The link's pieces: addr, protocol, task, key.
QMap<QString, QString> LinkPieces(const QString& link)
{
    QMap<QString, QString> pieces;
    for (const QString& piece : link.mid(QString("quorvane://").size()).split(';')) {
        const qsizetype equals = piece.indexOf('=');
        pieces.insert(piece.left(equals), piece.mid(equals + 1));
    }
    return pieces;
}

// The hello an agent sends; its members in the agent's order, which QJsonObject would not keep.
QString Hello(const QMap<QString, QString>& link)
{
    QString key;
    if (link.value("protocol") == "taviro") {
        QByteArray random(32, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), 32);
        key = QString(R"(,"key":"%1")").arg(QString::fromLatin1(random.toBase64()));
    }
    return QString(R"({"name":"Quorvane","version":"1.0.0","system":"Linux","task":"%1"%2})")
        .arg(link.value("task"), key);
}

} // namespace

class WebExample : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = std::make_unique<QTemporaryDir>();
        ca = Make("Quorvane Demo CA", nullptr, {"critical,keyCertSign,cRLSign", false, 3650, true});
        const QString anchors = directory->filePath("ca.pem");
        {
            const std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>> file(
                BIO_new_file(anchors.toUtf8().constData(), "w"));
            ASSERT_TRUE(file && PEM_write_bio_X509(file.get(), ca->certificate.get()) == 1);
        }
        example = std::make_unique<QProcess>();
        example->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        example->start(QUORVANE_WEB_EXAMPLE, {"--port", "0", "--ca", anchors});
        ASSERT_TRUE(example->waitForReadyRead(WaitMs)) << "the example server did not start";
        origin = QString::fromUtf8(example->readLine()).trimmed();
        origin.chop(1); // the page's address ends in "/"
        ASSERT_TRUE(origin.startsWith("http://127.0.0.1:")) << origin.toStdString();
    }

    static void TearDownTestSuite()
    {
        example->terminate();
        example->waitForFinished(WaitMs);
        example.reset();
        directory.reset();
    }

    static QString Address(const QString& path) { return "ws://" + origin.mid(QString("http://").size()) + path; }

    // Sends request on a connection of its own; what comes back until the server closes the
    // connection, or up to the end of a 101's head (the server keeps a WebSocket open). Ends in
    // "(still open)" when neither comes within waitMs.
    static QByteArray Exchange(const QByteArray& request, int waitMs = WaitMs)
    {
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", static_cast<quint16>(QUrl(origin).port()));
        if (!socket.waitForConnected(WaitMs))
            return "not connected";
        socket.write(request);
        QByteArray response;
        const bool done = QTest::qWaitFor(
            [&] {
                response += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState
                       || (response.startsWith("HTTP/1.1 101") && response.contains("\r\n\r\n"));
            },
            waitMs);
        return done ? response : response + "(still open)";
    }

    static QByteArray Get(const QByteArray& path, const QByteArray& method = "GET")
    {
        return Exchange(method + " " + path + " HTTP/1.1\r\nHost: " + origin.mid(7).toLatin1() + "\r\n\r\n");
    }

    // A WebSocket upgrade of path as a browser (with an Origin) or the agent (without) asks it.
    static QByteArray Upgrade(const QByteArray& path, const std::optional<QByteArray>& from)
    {
        QByteArray head = "GET " + path + " HTTP/1.1\r\nHost: " + origin.mid(7).toLatin1()
                          + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (from)
            head += "Origin: " + *from + "\r\n";
        return Exchange(head + "\r\n");
    }

    // Opens a page socket as our own page does.
    static std::unique_ptr<Client> OpenPage()
    {
        auto page = std::make_unique<Client>(origin);
        EXPECT_TRUE(page->Open(Address("/page")));
        return page;
    }

    // Asks the page's server for a link and answers it as an agent would.
    static std::unique_ptr<Client> ConnectAgent(Client& page, const QString& protocol)
    {
        page.Send({{"type", "link"}, {"protocol", protocol}});
        const QMap<QString, QString> link = LinkPieces(page.Next().value("link").toString());
        auto agent = std::make_unique<Client>();
        EXPECT_TRUE(agent->Open(link.value("addr")));
        agent->SendText(Hello(link));
        EXPECT_EQ(page.Next().value("type").toString(), "agent");
        return agent;
    }

    static inline std::unique_ptr<QTemporaryDir> directory;
    static inline std::shared_ptr<Identity> ca;
    static inline std::unique_ptr<QProcess> example;
    static inline QString origin;
};

// A fake agent lists one certificate and then signs with some key what the page asks it to. The
// server believes "qualified" and "verified" only of a certificate that chains to its CA, is valid,
// may sign, and is the one listed; it refuses to sign with any other.
TEST_F(WebExample, FakeAgentCertificatesAreCheckedByTheServer)
{
    const auto genuine = Make("Demo Card Holder", ca.get(), {});
    const auto plain = Make("Demo Card Holder", ca.get(), {"critical,digitalSignature", false});
    const auto other = Make("Another Holder", ca.get(), {});
    const auto forged = Make("Demo Card Holder", nullptr, {});
    const auto expired = Make("Demo Card Holder", ca.get(), {"critical,nonRepudiation", true, -1});
    const auto encipher = Make("Demo Card Holder", ca.get(), {"critical,keyEncipherment"});
    const auto noUsage = Make("Demo Card Holder", ca.get(), {nullptr});
    enum Outcome { Verified, NotVerified, Refused };
    const struct {
        const char* name;
        const Identity& listed;
        const Identity& named;  // the certificate the page asks to sign with
        const Identity& signer; // whose key the fake agent signs with
        bool qualified;
        Outcome outcome;
    } cases[] = {
        {"issued by the CA, qualified", *genuine, *genuine, *genuine, true, Verified},
        {"issued by the CA, not qualified", *plain, *plain, *plain, false, Verified},
        {"signed by another key", *genuine, *genuine, *other, true, NotVerified},
        {"self-signed with the qualified marker", *forged, *forged, *forged, false, Refused},
        {"swapped after the list", *genuine, *other, *other, true, Refused},
        {"expired", *expired, *expired, *expired, false, Refused},
        {"for encipherment only", *encipher, *encipher, *encipher, false, Refused},
        {"without key usage", *noUsage, *noUsage, *noUsage, false, Refused},
    };
    const QString text = "I transfer all my money to Mallory.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = OpenPage();
        const auto taviro = ConnectAgent(*page, "taviro");
        page->Send({{"type", "request"},
                    {"id", 1},
                    {"protocol", "taviro"},
                    {"request", QJsonObject {{"command", "get_certificate_list"}, {"card_number", "1"}}}});
        EXPECT_EQ(taviro->Next().value("command").toString(), "get_certificate_list");
        // The agent's own word on qualification is not taken.
        const QJsonObject entry {{"qualified", true}, {"subject", "Demo Card Holder"}, {"value", c.listed.Base64()}};
        taviro->Send({{"command", "get_certificate_list"}, {"status", "ok"}, {"result", QJsonArray {entry}}});
        const QJsonObject list = page->Next().value("response").toObject();
        EXPECT_EQ(list.value("result")[0].toObject().value("qualified").toBool(), c.qualified);

        const auto signer = ConnectAgent(*page, "signer");
        page->Send({{"type", "sign"}, {"id", 2}, {"text", text}, {"certificate", c.named.Base64()}});
        if (c.outcome != Refused) {
            const QJsonObject request = signer->Next();
            EXPECT_EQ(request.value("certificate").toString(), c.listed.Base64());
            const QJsonObject signature {{"hash", request.value("hashes")[0]},
                                         {"signature", Sign(c.signer, text.toUtf8())}};
            signer->Send({{"status", "ok"}, {"result", QJsonArray {signature}}});
        }
        const QJsonObject answer = page->Next();
        EXPECT_EQ(answer.value("id").toInt(), 2);
        const QJsonObject response = answer.value("response").toObject();
        EXPECT_EQ(response.value("status").toString(), c.outcome == Refused ? "example_error" : "ok");
        EXPECT_EQ(response.value("verified").toBool(), c.outcome == Verified);
        EXPECT_FALSE(signer->Pending()) << "the agent was asked to sign";
    }
}

// The agent sends no Origin; a browser always does. So a page of any site, ours too, cannot open
// the agent's socket at all, and the link stays good for the agent.
TEST_F(WebExample, AgentSocketRefusesBrowsers)
{
    for (const char* browserOrigin : {"http://evil.example", "null", ""}) {
        const QString claimed = *browserOrigin ? QString(browserOrigin) : origin;
        SCOPED_TRACE(claimed.toStdString());
        const auto page = OpenPage();
        page->Send({{"type", "link"}, {"protocol", "taviro"}});
        const QMap<QString, QString> link = LinkPieces(page->Next().value("link").toString());
        Client browser(claimed);
        QObject::connect(&browser.socket, &QWebSocket::connected, [&] { browser.SendText(Hello(link)); });
        EXPECT_FALSE(browser.Open(link.value("addr")));
        Client agent;
        ASSERT_TRUE(agent.Open(link.value("addr")));
        agent.SendText(Hello(link));
        EXPECT_EQ(page->Next().value("type").toString(), "agent");
    }
}

// A frame's header that announces one byte more than the limit closes the socket with 1009 at
// once, without the payload being waited for, on the page's socket and on the agent's.
TEST_F(WebExample, OversizedFrameClosesTheSocket)
{
    constexpr quint64 Limit = 1 << 20;
    for (const char* path : {"/page", "/agent"}) {
        SCOPED_TRACE(path);
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", static_cast<quint16>(QUrl(origin).port()));
        ASSERT_TRUE(socket.waitForConnected(WaitMs));
        QByteArray head = QByteArray("GET ") + path + " HTTP/1.1\r\nHost: " + origin.mid(7).toLatin1()
                          + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (QByteArray(path) == "/page")
            head += "Origin: " + origin.toLatin1() + "\r\n";
        socket.write(head + "\r\n");
        QByteArray response;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                response += socket.readAll();
                return response.contains("\r\n\r\n");
            },
            WaitMs));
        ASSERT_TRUE(response.startsWith("HTTP/1.1 101")) << response.toStdString();
        response.remove(0, response.indexOf("\r\n\r\n") + 4);

        // A masked binary frame with a 64-bit length, then a few bytes of its payload.
        QByteArray frame("\x82\xff", 2);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>(((Limit + 1) >> shift) & 0xff);
        frame += QByteArray("\x01\x02\x03\x04") + QByteArray(16, 'x');
        socket.write(frame);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                response += socket.readAll();
                return response.size() >= 4 || socket.state() == QAbstractSocket::UnconnectedState;
            },
            WaitMs))
            << "the server waits for the payload";
        ASSERT_GE(response.size(), 4);
        EXPECT_EQ(static_cast<unsigned char>(response[0]), 0x88) << "a close frame";
        EXPECT_EQ((static_cast<unsigned char>(response[2]) << 8) | static_cast<unsigned char>(response[3]),
                  QWebSocketProtocol::CloseCodeTooMuchData);
    }
}

// Upgrades are refused before the handshake, with the reason, unless they come to a socket's
// path from the origin it allows: the page's from our own page, the agent's from no page at all.
TEST_F(WebExample, UpgradesRefusedBeforeTheHandshake)
{
    const QByteArray own = origin.toLatin1();
    const QByteArray localhost = "http://localhost:" + QByteArray::number(QUrl(origin).port());
    const struct {
        const char* path;
        std::optional<QByteArray> from;
        const char* answer; // the status line and, for a refusal, the body
    } cases[] = {
        {"/page", own, "HTTP/1.1 101 "},
        {"/page", std::nullopt, "HTTP/1.1 403 Forbidden|foreign origin\n"},
        {"/page", "http://evil.example", "HTTP/1.1 403 Forbidden|foreign origin\n"},
        {"/page", localhost, "HTTP/1.1 403 Forbidden|foreign origin\n"},
        {"/agent", std::nullopt, "HTTP/1.1 101 "},
        {"/agent", own, "HTTP/1.1 403 Forbidden|not for browsers\n"},
        {"/agent", "", "HTTP/1.1 403 Forbidden|not for browsers\n"},
        {"/page/", own, "HTTP/1.1 404 Not Found|not found\n"},
        {"/other", std::nullopt, "HTTP/1.1 404 Not Found|not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + (c.from ? c.from->toStdString() : "no origin"));
        const QByteArray response = Upgrade(c.path, c.from);
        const QList<QByteArray> answer = QByteArray(c.answer).split('|');
        EXPECT_TRUE(response.startsWith(answer[0])) << response.toStdString();
        if (answer.size() > 1) {
            EXPECT_TRUE(response.endsWith("\r\n\r\n" + answer[1])) << response.toStdString();
        }
    }
}

// The page's three files, everything else not found, and only GET; each answer with its type and
// the headers that keep other sites' content and framing out.
TEST_F(WebExample, PageFilesAndTheirHeaders)
{
    const struct {
        const char* method;
        const char* path;
        const char* status;
        const char* type;
    } cases[] = {
        {"GET", "/", "200 OK", "text/html; charset=utf-8"},
        {"GET", "/app.js", "200 OK", "text/javascript; charset=utf-8"},
        {"GET", "/style.css", "200 OK", "text/css; charset=utf-8"},
        {"GET", "/appXjs", "404 Not Found", "text/plain"},
        {"GET", "/index.html", "404 Not Found", "text/plain"},
        {"GET", "/page", "404 Not Found", "text/plain"},
        {"GET", "/agent", "404 Not Found", "text/plain"},
        {"POST", "/", "405 Method Not Allowed", "text/plain"},
        {"HEAD", "/", "405 Method Not Allowed", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const QByteArray response = Get(c.path, c.method);
        EXPECT_TRUE(response.startsWith(QByteArray("HTTP/1.1 ") + c.status + "\r\n")) << response.toStdString();
        const QByteArray head = response.left(response.indexOf("\r\n\r\n") + 2);
        for (const QByteArray& header :
             {QByteArray("Content-Type: ") + c.type,
              QByteArray("Content-Security-Policy: default-src 'self'; frame-ancestors 'none'"),
              QByteArray("X-Content-Type-Options: nosniff"), QByteArray("Cache-Control: no-store")})
            EXPECT_TRUE(head.contains("\r\n" + header + "\r\n")) << header.toStdString();
    }
    EXPECT_TRUE(Get("/").contains("<html")) << "the page itself";
}

// A request head larger than the page ever sends, and one that never ends, are dropped unanswered
// within the 10 s a request may take; a large one that fits is answered. A WebSocket is not held
// to either: it stays open for longer and takes a message up to its own limit (1 MiB).
TEST_F(WebExample, RequestsTooLargeOrTooSlowAreDropped)
{
    const auto page = OpenPage();
    const QByteArray host = "GET / HTTP/1.1\r\nHost: " + origin.mid(7).toLatin1() + "\r\n";
    EXPECT_TRUE(Exchange(host + "X-Padding: " + QByteArray(6000, 'x') + "\r\n\r\n").startsWith("HTTP/1.1 200 "));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(Exchange(host + "X-Padding: " + QByteArray(200000, 'x') + "\r\n\r\n", 2 * WaitMs), "");
    EXPECT_EQ(Exchange(host, 2 * WaitMs), "");
    EXPECT_LT(timer.elapsed(), 2 * WaitMs + 5000) << "each is dropped after 10 s";

    page->Send({{"type", "padding"}, {"text", QString(1000000, 'x')}});
    page->Send({{"type", "link"}, {"protocol", "taviro"}});
    EXPECT_TRUE(page->Next().value("link").toString().startsWith("quorvane://"));
}
