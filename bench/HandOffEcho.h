#pragma once

#include <QString>

// The far end of the hand-off floor, in a process of its own: a WebSocket client that, like the
// agent, receives each message on the event loop's thread, hands it to a worker thread waiting on
// a condition variable, and has the answer sent by the event loop's thread again (a queued
// invocation). There is no card work in between; the answer is a prepared text of the response's
// size. Returns when the connection closes.
int RunHandOffPeer(const QString& url);
