#pragma once

#include "connection/ConnectionListener.h"
#include "connection/MessageQueue.h"
#include "connection/WebSocketClient.h"
#include "util/IvSequence.h"
#include "util/RuntimeParams.h"
#include "util/SecureMemory.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// One server connection: connects, sends the hello (settling the connection key for the
// card-management protocol) and answers every server text message on a message thread of its
// MessageQueue. A server is untrusted: messages wait in arrival order until the hello has gone
// out, at most MAX_RUNNING_MESSAGES of them are handled at once, and a connection whose waiting
// messages pass MAX_WAITING_MESSAGES or MAX_WAITING_BYTES is closed with 1008.
// Always owned through std::shared_ptr: each message thread holds the worker until it ends, and
// the last owner hands it back to the main thread for destruction.
class ServerConnection : public WebSocketClient,
                         public WebSocketClientListener,
                         public std::enable_shared_from_this<ServerConnection> {
    Q_OBJECT
public:
    static constexpr int MAX_RUNNING_MESSAGES = MessageQueue::MAX_RUNNING_MESSAGES;
    static constexpr size_t MAX_WAITING_MESSAGES = MessageQueue::MAX_WAITING_MESSAGES;
    static constexpr size_t MAX_WAITING_BYTES = MessageQueue::MAX_WAITING_BYTES;
    static constexpr std::chrono::milliseconds MESSAGE_THREAD_LINGER = MessageQueue::MESSAGE_THREAD_LINGER;

    // settings: the agent's configuration, read once at start-up: the name, version and system
    // the hello gives, and each protocol's modules.
    static std::shared_ptr<ServerConnection> create(std::shared_ptr<const RuntimeParams> settings);

    // Message threads of every worker still running; shutdown must not pull anything from under
    // them.
    static int runningMessageThreads();
    ~ServerConnection() override;

    void setConnectionListener(ConnectionListener* application);

    // Whether the text decodes to exactly 32 bytes; then it is kept as the client key.
    bool setClientKey(const char* text);
    // Whether setClientKey would take the text, so that a link can be checked before any worker.
    static bool isClientKey(const char* text);

    // Starts connecting; once the hello has gone out, or the connection failed or did not open
    // within OPEN_TIMEOUT, the listener hears didStart. The main thread goes on meanwhile.
    void startWork();
    static constexpr std::chrono::milliseconds OPEN_TIMEOUT {2000};

    // Fixed before startWork, read from any thread afterwards.
    void setUrl(const std::string& value) { url = value; }
    void setProtocol(const std::string& value);
    void setTask(const std::string& value) { task = value; }
    const std::string& getUrl() const { return url; }
    const std::string& getProtocol() const { return protocol; }
    const std::string& getTask() const { return task; }
    // Set once the connection has closed: work done for it after that reaches nobody.
    bool isClosed() const { return closed.load(); }

    void didReceiveMessageWithString(const QString& text) override;
    void didReceiveMessageWithData(const QByteArray& bytes) override;
    void didFailWithError(const QString& error) override;
    void didOpen() override;
    void didCloseWithCode(qint64 code, const QString& reason, bool wasClean) override;
    void didReceivePong(const QByteArray& bytes) override;

private:
    explicit ServerConnection(std::shared_ptr<const RuntimeParams> settings);
    // One message on a message thread; false when it threw and got no answer (the connection is
    // then closed with 1011).
    bool handleMessage(const std::string& serverRequest, uint64_t ticket, bool& answered);
    // answered: the answer went to the main thread; the thread is then counted as finishing.
    void answerServerRequest(const std::string& serverRequest, uint64_t ticket, bool& answered);
    // The answer of a command whose smart-card module stalled; sent from the watchdog's thread.
    void answerStalled(const std::string& command, uint64_t ticket);
    // The connection opened while starting: the hello, then the messages that waited for it.
    void sendHello();
    void finishStart(bool connected);

    const std::shared_ptr<const RuntimeParams> settings;
    ConnectionListener* delegate = nullptr;
    // The connection's secrets, in the secure heap.
    SecureArray<unsigned char, 32> clientKey;
    SecureArray<unsigned char, 32> encryptionKey;
    SecureArray<unsigned char, 16> iv;
    SecureArray<unsigned char, 32> helloKey; // R, sent in the hello; wiped once the start ends
    bool starting = false;
    IvSequence ivSequence; // messages take their IV steps in the order they arrived
    // Dispatches once the hello has gone out; refuses once closed or for a broken limit.
    MessageQueue messages;
    std::atomic<bool> closed {false};
    // Set by the last owner's thread, read by the destructor on the main thread: everything that
    // thread did to the worker happens before its destruction, visibly so in the C++ memory model
    // (the deleteLater event orders it too, but inside Qt, where ThreadSanitizer does not look).
    std::atomic<bool> released {false};
    std::string protocol;
    // The protocol's handler, chosen once from the name.
    enum class Handler { None, Taviro, Signer } handler = Handler::None;
    std::string url;
    std::string task;
};
