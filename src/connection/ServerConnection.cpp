/*
 * Drives one server connection: startWork draws the hello key and opens the socket with a timeout,
 * didOpen sends the hello, and finishStart reports the start to the listener. Each text message is
 * pushed into the MessageQueue, whose threads call handleMessage, which runs answerServerRequest
 * under RunGuarded so that a throw closes the connection with 1011. Every request holds the IvTurn
 * of its arrival ticket, so Taviro commands take their IV steps in arrival order even with several
 * threads. A CommandWatch can answer a stalled command through answerStalled; the command's own
 * late response is then dropped. The starting flag links startWork, didOpen, didFailWithError and
 * the timeout, and a close refuses the queue, sets closed and withdraws PIN questions.
 */
#include "connection/ServerConnection.h"

#include "connection/ServerDisplay.h"
#include "connection/SystemLog.h"
#include "protocol/JSONParser.h"
#include "protocol/MessageMask.h"
#include "protocol/SignerHandler.h"
#include "protocol/TaviroHandler.h"
#include "protocol/WireNames.h"
#include "token/CardSigning.h"
#include "token/PinQuestion.h"
#include "util/Base64Utils.h"
#include "util/CommandWatch.h"
#include "util/Guarded.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/RuntimeParams.h"
#include "util/Wipe.h"

#include <QTimer>
#include <QWebSocketProtocol>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>

// Counts the threads of all connections, not of this one: MessageQueue keeps a single process-wide
// atomic counter.
int ServerConnection::runningMessageThreads()
{
    return MessageQueue::RunningThreads();
}

std::shared_ptr<ServerConnection> ServerConnection::create(std::shared_ptr<const RuntimeParams> settings)
{
    // deleteLater is safe from any thread and runs the destructor on the main thread.
    return std::shared_ptr<ServerConnection>(new ServerConnection(std::move(settings)), [](ServerConnection* worker) {
        // This release store pairs with the acquire load in the destructor.
        worker->released.store(true, std::memory_order_release);
        worker->deleteLater();
    });
}

// The queue's three handlers: handle sends each message through handleMessage, keepAlive gives
// each message thread a shared owner, and noThread closes the connection when no message thread
// can start. shared_from_this is only reached when a message thread starts, which happens after
// create has put the worker in a shared_ptr.
ServerConnection::ServerConnection(std::shared_ptr<const RuntimeParams> settings)
    : settings(std::move(settings))
    , messages(ivSequence, this,
               {[this](const std::string& text, uint64_t ticket, bool& answered) {
                    return handleMessage(text, ticket, answered);
                },
                [this]() -> std::shared_ptr<void> { return shared_from_this(); }, [this] { close(); }})
{
    setClientListener(this);
}

ServerConnection::~ServerConnection()
{
    (void)released.load(std::memory_order_acquire);
    setClientListener(nullptr);
    // Their buffers are wiped as they are freed.
}

void ServerConnection::setConnectionListener(ConnectionListener* application)
{
    delegate = application;
}

namespace {

// The client key a text decodes to, when it is exactly as long as one.
bool DecodeClientKey(const char* text, SecureArray<unsigned char, 32>& key)
{
    // The length guess runs before any decoding: 32 bytes are 44 Base64 characters ending in one
    // '=', so most wrong texts fail here.
    if (Base64Utils::DecodedLen(text) != 32)
        return false;
    std::vector<unsigned char> decoded = Base64Utils::Decode(text);
    // The length guess reads only the text's end; a text with foreign characters inside decodes
    // to another size and is no key.
    const bool exact = decoded.size() == key.size();
    if (exact)
        std::copy(decoded.begin(), decoded.end(), key.data());
    // The decoded bytes are cleansed whether or not they were taken, since they may hold a key.
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return exact;
}

} // namespace

bool ServerConnection::setClientKey(const char* text)
{
    // A text that fails leaves the previous clientKey as it was, because DecodeClientKey copies
    // only an exact 32-byte decode.
    return DecodeClientKey(text, clientKey);
}

void ServerConnection::setProtocol(const std::string& value)
{
    protocol = value;
    // Any name other than the two wire names gives Handler::None, and answerServerRequest then
    // closes the connection at the first command.
    handler = value == Wire::PROTOCOL_TAVIRO   ? Handler::Taviro
              : value == Wire::PROTOCOL_SIGNER ? Handler::Signer
                                               : Handler::None;
}

bool ServerConnection::isClientKey(const char* text)
{
    // A throwaway key in secure memory: only whether the decode succeeds is kept.
    SecureArray<unsigned char, 32> key;
    return DecodeClientKey(text, key);
}

namespace {
const char* const kStartWork = "WebSocketKOVIA::startWork()";
} // namespace

void ServerConnection::startWork()
{
    const LogScope scope(kStartWork, LogScope::Mark::Dotted, this);
    // The connection key is settled before the connection opens, so no message can ever meet a
    // key that is still being written.
    if (handler == Handler::Taviro) {
        // RAND_bytes returns 1 on success. On failure the start ends before any socket exists, and
        // because starting is still false, no timeout is armed.
        if (RAND_bytes(helloKey.data(), static_cast<int>(helloKey.size())) != 1) {
            Logger_Log("[ERROR](%p)%s. Random generator failed.\n", static_cast<void*>(this), kStartWork);
            finishStart(false);
            return;
        }
        // Each byte of the connection key is R XOR the client key; for example, R byte 0x0F with
        // client byte 0xF0 gives 0xFF. All three arrays hold 32 bytes.
        for (size_t i = 0; i < encryptionKey.size(); ++i)
            encryptionKey[i] = helloKey[i] ^ clientKey[i];
    }
    initWithUrl(QString::fromStdString(url));
    Logger_Log("(%p)%s. Before openSync for url %s\n", static_cast<void*>(this), kStartWork, url.c_str());
    // Set before open, so that didOpen and didFailWithError, which both check it, count their
    // events as part of this start.
    starting = true;
    open();
    // The timer fires on this object's thread after OPEN_TIMEOUT. If the hello went out or a
    // failure was reported first, starting is already false and the timer does nothing.
    QTimer::singleShot(OPEN_TIMEOUT, this, [this] {
        if (!starting)
            return;
        Logger_Log("[ERROR](%p)%s. openSync() failed.\n", static_cast<void*>(this), kStartWork);
        finishStart(false);
    });
}

void ServerConnection::sendHello()
{
    Logger_Log("(%p)%s. openSync() ok.\n", static_cast<void*>(this), kStartWork);
    const bool taviro = handler == Handler::Taviro;
    // Only Taviro sends R, Base64-encoded. The signer hello passes nullptr and carries no key.
    std::string key = taviro ? Base64Utils::Encode(helloKey.data(), helloKey.size()) : std::string();
    std::string hello = JSONParser::BuildHello(settings->name, settings->version, settings->system, task,
                                               taviro ? key.c_str() : nullptr);
    // R and the client key together give the connection key: R never reaches the log.
    const std::string logged = JSONParser::BuildHello(settings->name, settings->version, settings->system, task,
                                                      taviro ? CLEAR_CREDENTIAL_MASK : nullptr);
    Logger_Log("(%p)%s. Sending 'hello' message for protocol %s : \n%s\n", static_cast<void*>(this), kStartWork,
               protocol.c_str(), logged.c_str());
    // sendString gives false when the socket is not connected or only part of the text was
    // written, and such a hello counts as a failed start.
    const bool sent = sendString(QString::fromStdString(hello));
    WipeString(key);
    WipeString(hello);
    // Messages that came while the connection opened were held until now.
    if (sent)
        messages.StartDispatching();
    // Runs whether or not the hello went out: it clears starting and wipes R, which encryptionKey
    // already holds in combined form.
    finishStart(sent);
}

void ServerConnection::finishStart(bool connected)
{
    // Clearing starting disarms both the open timeout and the start-failure path in
    // didFailWithError.
    starting = false;
    OPENSSL_cleanse(helloKey.data(), helloKey.size());
    if (delegate)
        delegate->didStart(this, connected);
}

void ServerConnection::didReceiveMessageWithString(const QString& text)
{
    static const char* const logName = "WebSocketKOVIA::didRecieveMessageWithString()";
    Logger_Log("(%p)%s.[ENTER]\n", static_cast<void*>(this), logName);
    QUORVANE_SYSLOG("Callback-> Message Recieved");
    Logger_Log("(%p)%s. Websocket message received\n", static_cast<void*>(this), logName);
    // On overflow the queue has already dropped everything waiting and takes nothing more. Only
    // the socket close is left to do here.
    const bool overflow = !messages.Push(text.toStdString());
    if (!overflow)
        Logger_HandedOn();
    if (overflow) {
        Logger_Log("[ERROR](%p)%s. More than %zu messages or %zu bytes waiting: connection closed (1008).\n",
                   static_cast<void*>(this), logName, MAX_WAITING_MESSAGES, MAX_WAITING_BYTES);
        // CloseCodePolicyViolated is 1008, the code given for a broken waiting limit.
        closeWithCode(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Too many waiting messages"));
    }
    Logger_Log("(%p)%s. [EXIT]\n", static_cast<void*>(this), logName);
}

bool ServerConnection::handleMessage(const std::string& serverRequest, uint64_t ticket, bool& answered)
{
    // A throw leaves answered as it was. The queue's finishing count therefore only counts a
    // thread whose NoteAnswered actually ran.
    const bool handled = RunGuarded("WebSocketKOVIA::ParseAndExecuteServerRequestThread()",
                                    [&] { answerServerRequest(serverRequest, ticket, answered); });
    // The message got no answer, so the server would wait for it forever.
    if (!handled)
        closeWithCode(QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("Internal error"));
    return handled;
}

void ServerConnection::answerServerRequest(const std::string& serverRequest, uint64_t ticket, bool& answered)
{
    static const char* const logName = "WebSocketKOVIA::ParseAndExecuteServerRequestThread()";
    Logger_Log("%s.[ENTER].\n", logName);
    // Held for the whole request. The turn ties this message's ticket to the IV sequence, so
    // Taviro commands use the IV in arrival order even when up to MAX_RUNNING_MESSAGES threads
    // run.
    IvTurn turn(ivSequence, ticket);
    const ServerMessage message(serverRequest);
    const std::string& command = message.command;
    // A message that fails to parse or has no command is never answered; either one closes the
    // connection.
    if (message.status != ReadStatus::Ok) {
        Logger_Log("(%p)%s.None command ( valid command structure ) arrived to client. Will not be proceded and "
                   "connection will be closed.\nMessage is ->%s\n",
                   static_cast<void*>(this), logName, QuoteRequestForLog(serverRequest).c_str());
        // From a message thread, close is posted to the main thread after the log records are
        // flushed.
        close();
    } else if (command.empty()) {
        Logger_Log("(%p)%s.None command ( command field not present ) arrived to client. Will not be proceded and "
                   "connection will be closed.\nMessage is ->%s\n",
                   static_cast<void*>(this), logName, QuoteRequestForLog(serverRequest).c_str());
        close();
    } else {
        std::string response;
        bool known = true;
        // A module that stalls inside this command gets it answered by the watchdog instead.
        std::weak_ptr<ServerConnection> weak = weak_from_this();
        auto watch = std::make_shared<CommandWatch>([weak, command, ticket] {
            if (const auto self = weak.lock())
                self->answerStalled(command, ticket);
        });
        CommandWatch::Scope watching(watch);
        if (handler == Handler::Signer) {
            // &closed lets the signer see the connection close in the middle of a command. The
            // server is named by its display key, bounded to CardSigning::MAX_SHOWN_CHARACTERS.
            SignerHandler signer(this, settings->SignerModules(),
                                 ServerDisplay::Shown(url, CardSigning::MAX_SHOWN_CHARACTERS), &closed);
            response = signer.ProcessCommand(message);
        } else if (handler == Handler::Taviro) {
            // The Taviro handler gets the connection key, the IV and this message's turn, so its
            // IV use follows the arrival order.
            TaviroHandler taviro(this, settings->TaviroModules(), encryptionKey.array(), iv.array(), turn);
            response = taviro.ProcessCommand(message);
        } else {
            Logger_Log("(%p)%s.[ERROR].Not valid protocol ( %s ) . Will not be proceded and connection will be "
                       "closed.\n",
                       static_cast<void*>(this), logName, protocol.c_str());
            close();
            // Nothing is sent and nothing is noted as answered for an unknown protocol.
            known = false;
        }
        // Each command gets one answer. When the watchdog already answered it as stalled, Complete
        // is false and the response built here is dropped.
        if (known && !watch->Complete()) {
            Logger_Log("(%p)%s. Command %.64s answered as stalled before; its late response is dropped.\n",
                       static_cast<void*>(this), logName, command.c_str());
        } else if (known) {
            // On a message thread, sendString posts the text to the main thread and returns true
            // without waiting.
            sendString(QString::fromStdString(response));
            // Only its last records are left: the server's next message need not start a thread.
            messages.NoteAnswered(answered);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void ServerConnection::answerStalled(const std::string& command, uint64_t ticket)
{
    static const char* const logName = "WebSocketKOVIA::AnswerStalled()";
    static const char* const comment = "Smart card module did not respond in time - code 00000030";
    // Ties the code quoted in the comment text to CKR_DEVICE_ERROR from the PKCS#11 header.
    static_assert(CKR_DEVICE_ERROR == 0x30);
    std::string response;
    // The signer error carries no command name; the Taviro error names the stalled command.
    if (handler == Handler::Signer)
        JSONParser::CommandResponseError(Wire::ERROR_DEVICE_FAILED, comment, response);
    else
        JSONParser::CommandResponseError(command.c_str(), Wire::ERROR_PKCS_ERROR, comment, response);
    Logger_Log("[ERROR](%p)%s. Smart card module stalled in command %.64s. Sending response -> %s.\n",
               static_cast<void*>(this), logName, command.c_str(), response.c_str());
    // Sent from the watchdog's thread, so the text is posted to the main thread like any other
    // answer.
    sendString(QString::fromStdString(response));
    // The stalled command still owns its turn of the credential IV: later credentials of this
    // connection could not be decrypted in step with the server any more.
    if (!ivSequence.Finished(ticket)) {
        Logger_Log("[ERROR](%p)%s. Credential sequence interrupted: connection closed (1011).\n",
                   static_cast<void*>(this), logName);
        closeWithCode(QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("Smart card module does not respond"));
    }
}

void ServerConnection::didOpen()
{
    {
        static const char* const logName = "WebSocketKOVIA::didOpen()";
        const LogScope scope(logName, LogScope::Mark::Spaced, this);
        QUORVANE_SYSLOG("Callback-> Open");
        Logger_Log("(%p)%s. Websocket socket opened\n", static_cast<void*>(this), logName);
        // The listener hears didOpen before the hello goes out.
        if (delegate)
            delegate->didOpen(this);
    }
    // After a timeout or a failure, starting is false, so a late open sends no hello.
    if (starting)
        sendHello();
}

void ServerConnection::didCloseWithCode(qint64 code, const QString& reason, bool wasClean)
{
    static const char* const logName = "WebSocketKOVIA::didCloseWithCode()";
    const LogScope scope(logName, LogScope::Mark::Spaced, this);
    QUORVANE_SYSLOG("Callback-> Close socket");
    Logger_Log("(%p)%s. Websocket socket closed\n", static_cast<void*>(this), logName);
    {
        // Nobody is left to answer: what has not started yet is not started any more.
        messages.Refuse();
    }
    // Signing for this connection stops, and its PIN questions are withdrawn.
    closed = true;
    // Runs after closed is set, so signing that checks closed stops before its PIN questions are
    // withdrawn.
    PinQuestion::ConnectionClosed(this);
    if (delegate)
        delegate->didCloseWebSocketWithCode(this, code, reason, wasClean);
}

void ServerConnection::didFailWithError(const QString& error)
{
    {
        static const char* const logName = "WebSocketKOVIA::didFailWithError()";
        const LogScope scope(logName, LogScope::Mark::Spaced, this, "[ERROR]");
        QUORVANE_SYSLOG("Callback-> Failed with error");
        Logger_Log("[ERROR](%p)%s. Error occured. %s\n", static_cast<void*>(this), logName, error.toUtf8().constData());
    }
    // An error after the start has ended is only logged here.
    if (starting) {
        Logger_Log("[ERROR](%p)%s. openSync() failed.\n", static_cast<void*>(this), kStartWork);
        finishStart(false);
    }
}

void ServerConnection::didReceivePong(const QByteArray&)
{
    static const char* const logName = "WebSocketKOVIA::didReceivePong()";
    const LogScope scope(logName, LogScope::Mark::Spaced, this);
    QUORVANE_SYSLOG("Callback-> WebSocket received pong");
    Logger_Log("(%p)%s. WebSocket received pong\n", static_cast<void*>(this), logName);
}

// Binary messages are logged and otherwise ignored: nothing is queued or answered.
void ServerConnection::didReceiveMessageWithData(const QByteArray&)
{
    static const char* const logName = "WebSocketKOVIA::didReceiveMessageWithData()";
    const LogScope scope(logName, LogScope::Mark::Spaced, this);
    QUORVANE_SYSLOG("Callback-> Data Recieved");
    Logger_Log("(%p)%s. WebSocket received message with data\n", static_cast<void*>(this), logName);
}
