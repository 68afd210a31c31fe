#include "connection/LingeringClose.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QWebSocket>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<int> lingering {0};

} // namespace

void LingeringClose::begin(QWebSocket& client)
{
    // The client's TCP (or TLS) socket is its child; Qt gives no other way to it.
    auto* socket = client.findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly);
    if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qintptr own = socket->socketDescriptor();
    if (own < 0)
        return;
    const int duplicate = ::fcntl(static_cast<int>(own), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return; // without a duplicate the client's close is all there is
    new LingeringClose(duplicate, socket);
}

int LingeringClose::pending()
{
    return lingering.load();
}

LingeringClose::LingeringClose(int duplicate, QAbstractSocket* client)
    : QObject(QCoreApplication::instance())
    , descriptor(duplicate)
    , writer(client)
    , readable(duplicate, QSocketNotifier::Read)
{
    ++lingering;
    connect(&readable, &QSocketNotifier::activated, this, &LingeringClose::drain);
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, this, &LingeringClose::finish);
    limit.start(LINGER);
    // The client closes its socket right after this; what it has not written yet (the close
    // frame among it) it writes first, and only then may our end be shut for writing.
    QMetaObject::invokeMethod(this, &LingeringClose::shutDownWriting, Qt::QueuedConnection);
}

LingeringClose::~LingeringClose()
{
    if (descriptor >= 0) {
        ::close(descriptor);
        --lingering;
    }
}

void LingeringClose::shutDownWriting()
{
    if (shut || descriptor < 0)
        return;
    if (writer && writer->state() != QAbstractSocket::UnconnectedState) {
        connect(writer, &QAbstractSocket::disconnected, this, &LingeringClose::shutDownWriting, Qt::UniqueConnection);
        connect(writer, &QObject::destroyed, this, &LingeringClose::shutDownWriting, Qt::UniqueConnection);
        return;
    }
    shut = true;
    ::shutdown(descriptor, SHUT_WR);
}

void LingeringClose::drain()
{
    char scratch[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(descriptor, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && (errno == EINTR))
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        break; // the server closed (0) or the connection failed
    }
    finish();
}

void LingeringClose::finish()
{
    readable.setEnabled(false);
    limit.stop();
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
        --lingering;
    }
    deleteLater();
}
