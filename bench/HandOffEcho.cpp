#include "HandOffEcho.h"

#include <QCoreApplication>
#include <QUrl>
#include <QWebSocket>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

class HandOffEcho {
public:
    explicit HandOffEcho(const QString& url);
    ~HandOffEcho();
    HandOffEcho(const HandOffEcho&) = delete;
    HandOffEcho& operator=(const HandOffEcho&) = delete;

private:
    // On the event loop's thread.
    void received(const QString& text);
    // On the worker thread: waits for a message, then hands its answer back.
    void work();

    QWebSocket socket;
    std::mutex mutex;
    std::condition_variable messageWaiting;
    std::deque<QString> waiting;
    QString reply;
    bool stopping = false;
    std::thread worker;
};

HandOffEcho::HandOffEcho(const QString& url)
{
    QObject::connect(&socket, &QWebSocket::connected,
                     [this] { socket.sendTextMessage(QStringLiteral("hand-off-peer")); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) { received(text); });
    QObject::connect(&socket, &QWebSocket::disconnected, [] { QCoreApplication::quit(); });
    // A connection that never opens emits no disconnected; the process must not outlive the benchmark.
    QObject::connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                     [] { QCoreApplication::quit(); });
    // Started before the first message, as the agent's thread lingers between sequential requests.
    worker = std::thread([this] { work(); });
    socket.open(QUrl(url));
}

HandOffEcho::~HandOffEcho()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    messageWaiting.notify_all();
    worker.join();
}

void HandOffEcho::received(const QString& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (text.startsWith(QLatin1String("#size "))) {
            // Not a measured message: answered here at once.
            reply = QString(text.mid(6).toInt(), QLatin1Char('x'));
            socket.sendTextMessage(QStringLiteral("ok"));
            return;
        }
        waiting.push_back(text);
    }
    // Woken after the lock is let go, as the agent wakes its message thread.
    messageWaiting.notify_one();
}

void HandOffEcho::work()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        messageWaiting.wait(lock, [this] { return !waiting.empty() || stopping; });
        if (stopping)
            return;
        waiting.pop_front();
        const QString answer = reply;
        lock.unlock();
        // The socket belongs to the event loop's thread; the answer leaves from there, written out
        // at once, as the agent sends its answers.
        QMetaObject::invokeMethod(
            &socket,
            [this, answer] {
                socket.sendTextMessage(answer);
                socket.flush();
            },
            Qt::QueuedConnection);
        lock.lock();
    }
}

} // namespace

int RunHandOffPeer(const QString& url)
{
    HandOffEcho echo(url);
    return QCoreApplication::exec();
}
