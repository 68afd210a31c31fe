#pragma once

#include <QtGlobal>

#include <future>
#include <string>
#include <thread>

// A WebSocket server that floods, as a careless or hostile one does: after the client's first
// message it writes frames with blocking writes, reading nothing meanwhile, then reads what the
// client sent until its close frame. Plain POSIX sockets on loopback, one connection.
class FloodingServer {
public:
    // frames text frames of frameBytes each.
    FloodingServer(int frames, int frameBytes);
    ~FloodingServer();
    FloodingServer(const FloodingServer&) = delete;
    FloodingServer& operator=(const FloodingServer&) = delete;

    quint16 port() const { return port_; }

    // The close code the client's close frame carried and its reason ("1008 Too many ..."), or
    // what went wrong instead ("reset before a close frame", ...). Waits for the connection's end.
    std::string Outcome();

private:
    std::string Serve();

    int listener = -1;
    quint16 port_ = 0;
    int frames;
    int frameBytes;
    std::future<std::string> outcome;
};
