#pragma once

#include "AgentHandshake.h"
#include "CredentialEncoder.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <cstdio>
#include <memory>
#include <string>

// The server side of one agent connection: issues the link, checks the hello and plays a script
// of requests, one at a time, printing every response. For the card-management protocol it also
// issues the client key and derives the connection key; the signing protocol has neither.
class ServerSession : public QObject {
    Q_OBJECT
public:
    enum Exit { Ok = 0, Failure = 1, BadHello = 3, NoResponse = 4, ClosedEarly = 5 };

    struct Options {
        quint16 port = 0;
        QHostAddress address = QHostAddress(QHostAddress::LocalHost); // listened on and named in the link
        QString task = "quorvane-server";
        QString agent;         // program that takes the link; empty: print the link only
        int timeoutMs = 30000; // for the connection and for each response
        bool quiet = false;
        bool pretty = false; // indent the responses for people
        bool signer = false; // the signing protocol: no client key, no connection key
    };

    ServerSession(const Options& options, QStringList script, std::FILE* out);

    // Listens and hands out the link; false when the port cannot be had.
    bool start();
    QString link() const;

signals:
    void finished(int exitCode);

private:
    void onNewConnection();
    void onMessage(const QString& text);
    void onDisconnected();
    void sendNext();
    void finish(Exit code, const char* reason = nullptr);
    std::string shown(const QString& response) const;

    Options options;
    QStringList script;
    std::FILE* out;
    QWebSocketServer server;
    std::unique_ptr<QWebSocket> socket;
    QTimer timer;
    AgentHandshake handshake;
    std::unique_ptr<CredentialEncoder> encoder;
    bool helloSeen = false;
    bool awaiting = false;
    bool done = false;
};
