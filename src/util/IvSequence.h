#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

// Orders the IV steps of one connection's messages as the messages arrived. Every message draws
// a ticket on arrival; an operation that steps the IV waits until every earlier ticket is
// finished and keeps the turn at least until its last decryption; a message that takes no step
// finishes its ticket at once, so it holds up nobody.
class IvSequence {
public:
    uint64_t Arrive();
    void WaitForTurn(uint64_t ticket);
    void Finish(uint64_t ticket);
    // True once the ticket has taken its steps or declared none.
    bool Finished(uint64_t ticket);

private:
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t nextTicket = 0;
    uint64_t turn = 0;                // the oldest ticket not yet finished
    std::set<uint64_t> finishedEarly; // finished while older tickets were still open
};

// One message's ticket. Finished exactly once: explicitly, or when it goes out of scope.
class IvTurn {
public:
    IvTurn(IvSequence& sequence, uint64_t ticket)
        : sequence(&sequence)
        , ticket(ticket)
    {
    }
    ~IvTurn() { Finish(); }
    IvTurn(const IvTurn&) = delete;
    IvTurn& operator=(const IvTurn&) = delete;

    // Blocks until every earlier message of the connection has taken its steps or declared none.
    void Acquire();
    void Finish();

private:
    IvSequence* sequence;
    uint64_t ticket;
    bool finished = false;
};
