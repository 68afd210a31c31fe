#pragma once

#include <QString>
#include <array>

// The server's side of one agent connection up to the first command: the client key and the
// link that carries it, the check of the agent's hello, and the connection key (R XOR client key)
// that the hello settles. The signing protocol has no key: its link and hello carry none.
class AgentHandshake {
public:
    AgentHandshake(QString task, bool signer);
    ~AgentHandshake();
    AgentHandshake(const AgentHandshake&) = delete;
    AgentHandshake& operator=(const AgentHandshake&) = delete;

    // A fresh random client key; false when the random generator fails.
    bool MakeClientKey();
    // For tests and known-answer vectors: a given client key.
    void SetClientKey(const std::array<unsigned char, 32>& key) { clientKey = key; }

    // The link naming address (e.g. "ws://127.0.0.1:8080/agent"), this protocol and task.
    QString Link(const QString& address) const;

    // Whether text is this task's hello: exactly the members name, version, system, task (and key
    // for the card-management protocol), in that order, all strings, with a key of 32 bytes in
    // Base64. Settles the connection key.
    bool CheckHello(const QString& text);

    const QString& Task() const { return task; }
    bool Signer() const { return signer; }
    const std::array<unsigned char, 32>& ConnectionKey() const { return connectionKey; }

private:
    QString task;
    bool signer;
    std::array<unsigned char, 32> clientKey {};
    std::array<unsigned char, 32> connectionKey {};
};
