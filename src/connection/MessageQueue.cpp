#include "connection/MessageQueue.h"

#include "util/Logger.h"
#include "util/Wipe.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> liveMessageThreads {0};

} // namespace

MessageQueue::MessageQueue(IvSequence& tickets, const void* owner, Handlers handlers)
    : tickets(tickets)
    , owner(owner)
    , handlers(std::move(handlers))
{
}

int MessageQueue::RunningThreads()
{
    return liveMessageThreads.load();
}

void MessageQueue::StartDispatching()
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        dispatching = true;
        wake = StartMessageThreadsLocked();
    }
    if (wake)
        messageWaiting.notify_all();
}

bool MessageQueue::Push(std::string text)
{
    bool overflow = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!refusing) {
            // Tickets are drawn in arrival order; that order decides the IV steps.
            const uint64_t ticket = tickets.Arrive();
            waitingBytes += text.size();
            waiting.push_back({std::move(text), ticket});
            if (waiting.size() > MAX_WAITING_MESSAGES || waitingBytes > MAX_WAITING_BYTES) {
                refusing = true;
                DropWaitingLocked();
                overflow = true;
            } else if (dispatching) {
                wake = StartMessageThreadsLocked();
            }
        }
    }
    // Woken after the lock is let go, a lingering thread finds the message free to take instead
    // of waiting again for the lock.
    if (wake)
        messageWaiting.notify_all();
    return !overflow;
}

void MessageQueue::Refuse()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    refusing = true;
    DropWaitingLocked();
}

void MessageQueue::NoteAnswered(bool& answered)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    ++finishingThreads;
    answered = true;
}

void MessageQueue::DropWaitingLocked()
{
    for (PendingMessage& message : waiting) {
        tickets.Finish(message.ticket);
        WipeString(message.text);
    }
    waiting.clear();
    waitingBytes = 0;
    // Lingering threads end at once: nothing more will come for them.
    messageWaiting.notify_all();
}

bool MessageQueue::StartMessageThreadsLocked()
{
    // A running thread takes the next waiting message when it is done with its own, a lingering
    // one when woken, and one that has sent its answer is about to: one new thread per waiting
    // message beyond those is enough, up to the bound. Starting a thread costs more than waiting
    // for the last log records of one that has answered.
    size_t unserved = waiting.size();
    const bool wake = lingeringThreads > 0 && unserved > 0;
    unserved -= std::min(unserved, static_cast<size_t>(lingeringThreads + finishingThreads));
    while (unserved > 0 && runningThreads < MAX_RUNNING_MESSAGES) {
        try {
            std::thread([this, kept = handlers.keepAlive()]() mutable {
                MessageThread();
                // Counted until the owner is let go, so shutdown never races its release.
                kept.reset();
                --liveMessageThreads;
            }).detach();
        } catch (const std::system_error& error) {
            Logger_Log("[ERROR](%p)WebSocketKOVIA::StartMessageThreads(). Can not start message thread: %s\n", owner,
                       error.what());
            if (runningThreads == 0) {
                // Nobody would ever answer what waits: the server must not wait for it.
                refusing = true;
                DropWaitingLocked();
                handlers.noThread();
            }
            return wake;
        }
        ++runningThreads;
        ++liveMessageThreads;
        --unserved;
    }
    return wake;
}

void MessageQueue::MessageThread()
{
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        if (waiting.empty() && !refusing) {
            ++lingeringThreads;
            messageWaiting.wait_for(lock, MESSAGE_THREAD_LINGER, [this] { return !waiting.empty() || refusing; });
            --lingeringThreads;
        }
        if (waiting.empty())
            break;
        PendingMessage message = std::move(waiting.front());
        waiting.pop_front();
        waitingBytes -= message.text.size();
        lock.unlock();

        bool answered = false;
        const bool handled = handlers.handle(message.text, message.ticket, answered);
        WipeString(message.text);
        lock.lock();
        if (answered)
            --finishingThreads;
        if (!handled) {
            refusing = true;
            DropWaitingLocked();
        }
    }
    // Decided under the same lock as the last look at the queue, so a message that comes later
    // starts a thread of its own.
    --runningThreads;
}
