#pragma once

#include "connection/WebSocketController.h"
#include "connection/WebSocketWorkerProtocol.h"
#include "util/IvSequence.h"

#include <cstdint>
#include <memory>
#include <string>

// One server connection: connects, sends the hello (settling the connection key for the
// card-management protocol) and answers every server text message on a thread of its own.
// Always owned through std::shared_ptr: each message thread holds the worker until it ends, and
// the last owner hands it back to the main thread for destruction.
class WebSocketKOVIA : public WebSocketController,
                       public WebSocketControllerProtocol,
                       public std::enable_shared_from_this<WebSocketKOVIA> {
    Q_OBJECT
public:
    static std::shared_ptr<WebSocketKOVIA> create();
    ~WebSocketKOVIA() override;

    void setWebSocketKOVIAProtocolDelegate(WebSocketWorkerProtocol* application);

    // 0 when the text decodes to exactly 32 bytes (then kept as the client key), -1 otherwise.
    int setClientKey(const char* text);

    // Connects with a bounded wait and sends the hello; true when the hello went out.
    bool startWork();

    // Fixed before startWork, read from any thread afterwards.
    void setUrl(const std::string& value) { url = value; }
    void setProtocol(const std::string& value) { protocol = value; }
    void setTask(const std::string& value) { task = value; }
    const std::string& getUrl() const { return url; }
    const std::string& getProtocol() const { return protocol; }
    const std::string& getTask() const { return task; }

    void didReceiveMessageWithString(const QString& text) override;
    void didReceiveMessageWithData(const QByteArray& bytes) override;
    void didFailWithError(const QString& error) override;
    void didOpen() override;
    void didCloseWithCode(qint64 code, const QString& reason, bool wasClean) override;
    void didReceivePong(const QByteArray& bytes) override;
    void didReceivePingWithData(const QByteArray& bytes) override;

private:
    WebSocketKOVIA();
    void ParseAndExecuteServerRequestThread(const std::string& serverRequest, uint64_t ticket);

    WebSocketWorkerProtocol* delegate = nullptr;
    unsigned char clientKey[32] = {};
    unsigned char encryptionKey[32] = {};
    unsigned char iv[16] = {};
    IvSequence ivSequence; // messages take their IV steps in the order they arrived
    std::string protocol;
    std::string url;
    std::string task;
};
