#pragma once

#include "util/IvSequence.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The server messages of one connection waiting for an answer, and the bounded set of message
// threads that take them in arrival order. A server is untrusted: nothing is handled before
// StartDispatching, at most MAX_RUNNING_MESSAGES messages are handled at once, and Push reports
// an overflow once the waiting messages pass MAX_WAITING_MESSAGES or MAX_WAITING_BYTES; the queue
// then takes nothing more.
class MessageQueue {
public:
    static constexpr int MAX_RUNNING_MESSAGES = 8;
    static constexpr size_t MAX_WAITING_MESSAGES = 1024;
    static constexpr size_t MAX_WAITING_BYTES = 16 * 1024 * 1024;
    // How long a message thread with nothing to do waits for the connection's next message before
    // it ends: a server that asks again soon is answered without starting a thread.
    static constexpr std::chrono::milliseconds MESSAGE_THREAD_LINGER {100};

    struct Handlers {
        // Handles one message on a message thread; false when it could not, so that it got no
        // answer: the queue then takes nothing more. Calls NoteAnswered once its answer is out.
        std::function<bool(const std::string& text, uint64_t ticket, bool& answered)> handle;
        // Keeps the queue's owner alive while a message thread runs.
        std::function<std::shared_ptr<void>()> keepAlive;
        // No message thread could be started and none runs: the queue takes nothing more. Called
        // under the queue's lock.
        std::function<void()> noThread;
    };

    // Each message draws its ticket of tickets on arrival, and a message dropped unhandled
    // finishes it. owner names the connection in log lines.
    MessageQueue(IvSequence& tickets, const void* owner, Handlers handlers);
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Message threads of every queue still running.
    static int RunningThreads();

    // Messages may be handled from now on, those waiting already included.
    void StartDispatching();
    // Adds a message; false when that broke a limit: everything waiting is dropped then.
    bool Push(std::string text);
    // Nothing more is taken; what has not started yet is dropped.
    void Refuse();
    // From the handler, once the answer went to the main thread: the thread is then counted as
    // finishing, about to take the next message.
    void NoteAnswered(bool& answered);

private:
    struct PendingMessage {
        std::string text;
        uint64_t ticket;
    };

    // Starts message threads for the waiting messages that lingering ones will not take, while
    // fewer than the bound run; true when lingering threads are to be woken (once the lock is
    // let go).
    bool StartMessageThreadsLocked();
    void MessageThread();
    void DropWaitingLocked();

    IvSequence& tickets;
    const void* owner;
    Handlers handlers;

    std::mutex queueMutex;                  // guards the fields below
    std::condition_variable messageWaiting; // a message waits, or the queue refuses
    std::deque<PendingMessage> waiting;
    size_t waitingBytes = 0;
    int runningThreads = 0; // lingering ones included
    int lingeringThreads = 0;
    int finishingThreads = 0; // answered, on the way back to the queue
    bool dispatching = false; // messages may be handled
    bool refusing = false;    // nothing more is taken
};
