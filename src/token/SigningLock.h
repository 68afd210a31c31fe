#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class CommandWatch;

namespace CardSigning {

// Held by every signing operation from before it asks for the PIN until just after its C_Logout,
// whatever the card, so a PIN never waits in memory behind another operation; nothing else takes
// it. Waiters get their turn in arrival order; one whose stop condition holds leaves the queue.
class SigningLock {
public:
    void lock();
    bool try_lock();
    void unlock();
    // Waits for the turn unless stop() is true (asked before the lock is taken, and at least every
    // 100 ms while waiting), or the holder's command was answered as stalled in a module (it may
    // hold the lock until the module returns); true when the lock is held.
    bool LockUnless(const std::function<bool()>& stop);
    // The holder's command was answered as stalled while this thread waited.
    static bool GaveUpForStalledHolder();

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::shared_ptr<CommandWatch> holder;
    uint64_t nextTicket = 0;
    std::deque<uint64_t> queue;
};

extern SigningLock loginSignLogoutMutex;

} // namespace CardSigning
