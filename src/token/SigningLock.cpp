/*
 * Implements a first-come lock: each waiter draws a ticket into a queue and takes the lock only
 * when it is free and its ticket is at the front, so arrival order holds. The inner mutex guards
 * held, holder and queue; changed wakes waiters when the lock is released or a waiter leaves.
 */
#include "token/SigningLock.h"

#include "util/CommandWatch.h"

#include <algorithm>
#include <chrono>

namespace CardSigning {

SigningLock loginSignLogoutMutex;

namespace {

// Per thread, so each waiter reads the outcome of its own last LockUnless.
thread_local bool gaveUpForStalledHolder = false;

} // namespace

void SigningLock::lock()
{
    LockUnless([] { return false; });
}

bool SigningLock::try_lock()
{
    std::lock_guard<std::mutex> guard(mutex);
    // A nonempty queue refuses too, so try_lock never jumps ahead of a waiter.
    if (held || !queue.empty())
        return false;
    held = true;
    holder = CommandWatch::Current();
    return true;
}

void SigningLock::unlock()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
        holder.reset();
    }
    changed.notify_all();
}

bool SigningLock::GaveUpForStalledHolder()
{
    return gaveUpForStalledHolder;
}

bool SigningLock::LockUnless(const std::function<bool()>& stop)
{
    std::unique_lock<std::mutex> guard(mutex);
    const uint64_t ticket = nextTicket++;
    queue.push_back(ticket);
    gaveUpForStalledHolder = false;
    for (;;) {
        // Asked first: a waiter whose connection closed never takes a free lock, so it starts no
        // PIN question that could only be withdrawn.
        const bool stopped = stop();
        if (!stopped && !held && queue.front() == ticket) {
            queue.pop_front();
            held = true;
            holder = CommandWatch::Current();
            return true;
        }
        const bool stalledHolder = held && holder && holder->Expired();
        if (stalledHolder || stopped) {
            gaveUpForStalledHolder = stalledHolder;
            queue.erase(std::find(queue.begin(), queue.end(), ticket));
            guard.unlock();
            // Waiters are woken because removing this ticket may put another one at the front.
            changed.notify_all();
            return false;
        }
        // The timed wait lets stop and the holder's expiry be asked again at least every 100 ms,
        // even without a notification.
        changed.wait_for(guard, std::chrono::milliseconds(100));
    }
}

} // namespace CardSigning
