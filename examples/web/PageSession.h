#pragma once

#include "AgentHandshake.h"
#include "CredentialEncoder.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <memory>
#include <optional>

class CardServer;
class QWebSocket;

// One page in one browser tab: its WebSocket to us, and up to two agent connections made for it
// (the card-management protocol "taviro", the signing protocol "signer"). The page asks for a
// link, the agent connects with that link's task, and from then on the page's requests are
// relayed to the agent one at a time and the answers back. Credentials reach us from the page in
// clear (HTTPS in a real deployment) and leave encrypted under the connection key.
class PageSession : public QObject {
    Q_OBJECT
public:
    PageSession(CardServer& server, QWebSocket* page);
    ~PageSession() override;

    // The agent's connection for task; false when its hello is not the one we expect.
    bool adoptAgent(const QString& task, QWebSocket* socket, const QString& hello);

private:
    // One agent connection: its handshake, its socket, and the requests waiting for it. The agent
    // answers every request but the order of answers to requests in flight together is its own,
    // and the IV counter must step in the order the agent decrypts: one request at a time.
    struct Agent {
        std::unique_ptr<AgentHandshake> handshake;
        std::unique_ptr<CredentialEncoder> encoder;
        QPointer<QWebSocket> socket;
        struct Pending {
            int id = 0;
            QString command;        // what we asked: the agent's answer is read as that command's
            QString request;        // as sent to the agent
            QByteArray signedText;  // a signature request: the text whose hash is signed
            QByteArray certificate; // and the certificate (DER) to check the signature with
        };
        QQueue<Pending> waiting;
        std::optional<Pending> inFlight;

        // Back to no connection, member by member (GCC 12 misreads a move-assigned optional here).
        void Reset()
        {
            handshake.reset();
            encoder.reset();
            socket.clear();
            waiting.clear();
            inFlight.reset();
        }
    };

    void onPageMessage(const QString& text);
    void makeLink(const QString& protocol);
    void relay(int id, const QString& protocol, const QJsonObject& request);
    void sign(int id, const QString& text, const QString& certificate);
    void sendNext(Agent& agent);
    void onAgentMessage(Agent& agent, const QString& text);
    void checkCertificates(QJsonObject& response);
    void onAgentClosed(Agent& agent, const QString& protocol);
    void toPage(const QJsonObject& message);
    void failToPage(int id, const QString& why);

    CardServer& server;
    QPointer<QWebSocket> page;
    Agent taviro;
    Agent signer;
    // The certificates (DER) the agent listed in this session: the only ones we sign with.
    QSet<QByteArray> listed;
};
