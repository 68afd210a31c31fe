/*
 * Implements the flooding test server. The constructor binds a loopback listener on a port the
 * kernel chooses and runs Serve as an async task, whose string result Outcome returns. Serve
 * accepts one connection, answers the WebSocket upgrade and waits for the client's first frame. It
 * then writes the configured number of identical text frames without reading, and finally reads
 * client frames until a close frame or a failure. Helpers read and write whole buffers over
 * blocking sockets and parse or build single frames.
 */
#include "FloodingServer.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads exactly size bytes; false on end, reset or 20 s of silence.
bool ReadExactly(int fd, char* data, size_t size, std::string& failure)
{
    // recv may return fewer bytes than asked for. Each pass waits up to 20 s for more and appends
    // at offset have.
    size_t have = 0;
    while (have < size) {
        pollfd ready {fd, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0) {
            failure = "no data for 20 s";
            return false;
        }
        const ssize_t got = ::recv(fd, data + have, size - have, 0);
        if (got == 0) {
            failure = "end of stream before a close frame";
            return false;
        }
        if (got < 0) {
            // An interrupted call is retried and does not count as a failure.
            if (errno == EINTR)
                continue;
            failure = errno == ECONNRESET ? "reset before a close frame" : std::strerror(errno);
            return false;
        }
        have += static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const QByteArray& bytes)
{
    size_t sent = 0;
    while (sent < static_cast<size_t>(bytes.size())) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t wrote =
            ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size()) - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A negative result other than EINTR, or a zero, ends the write as failed.
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// One client frame: its opcode and unmasked payload.
bool ReadFrame(int fd, int& opcode, QByteArray& payload, std::string& failure)
{
    unsigned char head[2];
    if (!ReadExactly(fd, reinterpret_cast<char*>(head), 2, failure))
        return false;
    // The opcode is the low four bits of the first byte. FIN is ignored, so fragmented messages
    // are not reassembled.
    opcode = head[0] & 0x0F;
    quint64 length = head[1] & 0x7F;
    // A length of 126 means a 16-bit length follows and 127 means a 64-bit one, both big-endian.
    // For example, bytes 01 2C give 300.
    if (length >= 126) {
        unsigned char extended[8];
        const size_t size = length == 126 ? 2 : 8;
        if (!ReadExactly(fd, reinterpret_cast<char*>(extended), size, failure))
            return false;
        length = 0;
        for (size_t i = 0; i < size; ++i)
            length = length << 8 | extended[i];
    }
    // The payload is capped at 16 MiB before the buffer is resized.
    if (length > 16 * 1024 * 1024) {
        failure = "absurd frame length";
        return false;
    }
    // The mask starts as all zeros, so an unmasked payload passes through the XOR loop unchanged.
    unsigned char mask[4] = {};
    if ((head[1] & 0x80) != 0 && !ReadExactly(fd, reinterpret_cast<char*>(mask), 4, failure))
        return false;
    payload.resize(static_cast<qsizetype>(length));
    if (!ReadExactly(fd, payload.data(), static_cast<size_t>(length), failure))
        return false;
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return true;
}

QByteArray TextFrame(const QByteArray& text)
{
    QByteArray frame;
    // 0x81 is FIN plus the text opcode. Server frames are sent without the mask bit.
    frame.append(static_cast<char>(0x81));
    // The length uses the shortest form. For example, 300 bytes give 126, 0x01, 0x2C, while 65536
    // bytes or more take 127 followed by eight bytes.
    if (text.size() < 126) {
        frame.append(static_cast<char>(text.size()));
    } else if (text.size() < 65536) {
        frame.append(static_cast<char>(126));
        frame.append(static_cast<char>((text.size() >> 8) & 0xFF));
        frame.append(static_cast<char>(text.size() & 0xFF));
    } else {
        frame.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((static_cast<quint64>(text.size()) >> shift) & 0xFF));
    }
    return frame + text;
}

} // namespace

FloodingServer::FloodingServer(int frameCount, int bytesPerFrame)
    : frames(frameCount)
    , frameBytes(bytesPerFrame)
{
    // SOCK_CLOEXEC keeps the descriptor out of child processes the test starts.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The port is left at 0 by the {} initializer, so bind takes a free port, and getsockname then
    // reads which one it was.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    outcome = std::async(std::launch::async, [this] { return Serve(); });
}

FloodingServer::~FloodingServer()
{
    // The task must finish before the listener is closed, because Serve still polls and accepts on
    // that descriptor.
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR); // an accept still waiting ends
    if (outcome.valid())
        outcome.wait();
    if (listener >= 0)
        ::close(listener);
}

std::string FloodingServer::Outcome()
{
    // future::get can be called only once. After it, valid() is false, so a second call returns
    // "no server".
    return outcome.valid() ? outcome.get() : "no server";
}

std::string FloodingServer::Serve()
{
    pollfd ready {listener, POLLIN, 0};
    // This waits up to 30 s for the client to connect.
    if (::poll(&ready, 1, 30000) <= 0)
        return "no connection";
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return "no connection";
    std::string failure;
    // The upgrade request, up to its blank line.
    QByteArray request;
    char byte = 0;
    // The header is read one byte at a time so nothing past its blank line is consumed. 16384
    // bytes bound a header that never ends.
    while (!request.endsWith("\r\n\r\n") && request.size() < 16384 && ReadExactly(fd, &byte, 1, failure))
        request.append(byte);
    const qsizetype keyAt = request.indexOf("Sec-WebSocket-Key:");
    if (keyAt < 0) {
        ::close(fd);
        return "no upgrade request";
    }
    // 18 is the length of "Sec-WebSocket-Key:". The value runs to the end of that line and is
    // trimmed.
    const QByteArray key = request.mid(keyAt + 18, request.indexOf("\r\n", keyAt) - keyAt - 18).trimmed();
    // The accept value is the base64 of SHA-1 over the key plus the protocol's fixed GUID, as the
    // WebSocket handshake requires.
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: "
                     + accept + "\r\n\r\n");
    int opcode = 0;
    QByteArray payload;
    if (!ReadFrame(fd, opcode, payload, failure)) { // the hello
        ::close(fd);
        return "no hello: " + failure;
    }
    // Each message goes to the module for its card (which a test may hold there), so the messages
    // wait however fast the agent's threads run.
    const QByteArray message =
        TextFrame(R"({"command":"get_public_key_list","card_number":")" + QByteArray(frameBytes, 'p') + "\"}");
    for (int i = 0; i < frames; ++i) {
        // Blocking writes stall once the client stops reading. A failed write means the client
        // closed or reset the connection.
        if (!WriteAll(fd, message))
            break; // the client is gone or reset us: read what it left
    }
    std::string result;
    for (;;) {
        if (!ReadFrame(fd, opcode, payload, failure)) {
            result = failure;
            break;
        }
        if (opcode == 0x8) {
            // A close payload starts with a 2-byte big-endian code; without one, 1005 stands for
            // "no status". For example, bytes 03 F0 give 1008.
            const int code =
                payload.size() >= 2
                    ? (static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]))
                    : 1005;
            // The rest of the payload after the code is the reason text.
            result = std::to_string(code) + " " + payload.mid(2).toStdString();
            break;
        }
    }
    ::close(fd);
    return result;
}
