#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>

class CertificateTrust;
class PageSession;
class QWebSocket;
class WebServer;

// Routes the WebSocket connections of the web server: each page connection ("/page") gets a
// session of its own; an agent connection ("/agent") belongs to the session whose task its
// hello names. Task ids are random and known only to the server and the page's own link, so an
// agent reaches the page that asked for it and no other.
class CardServer : public QObject {
    Q_OBJECT
public:
    CardServer(WebServer& web, const CertificateTrust& trust);

    // The address the agent connects to, for the links.
    QString agentAddress() const;
    // A session announces the task of a link it handed out, and withdraws it when done.
    void expectTask(const QString& task, PageSession* session);
    void forgetTask(const QString& task);
    // Which certificates the sessions accept for signing.
    const CertificateTrust& trust() const { return certificates; }

private:
    void onWebSocket(QWebSocket* socket);
    void onAgentHello(QWebSocket* socket, const QString& text);

    WebServer& web;
    const CertificateTrust& certificates;
    QHash<QString, QPointer<PageSession>> tasks;
};
