/*
 * Hands out tickets in arrival order and advances a turn counter as tickets finish, waking waiters
 * through one condition variable; IvTurn wraps one ticket so it is finished exactly once.
 */
#include "util/IvSequence.h"

uint64_t IvSequence::Arrive()
{
    std::lock_guard<std::mutex> lock(mutex);
    return nextTicket++;
}

void IvSequence::WaitForTurn(uint64_t ticket)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return turn == ticket; });
}

void IvSequence::Finish(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (ticket != turn) {
        finishedEarly.insert(ticket);
        return;
    }
    ++turn;
    // Example: with turn 0 and tickets 2 then 1 finished early, finishing 0 moves turn to 1, then
    // 2, then 3, emptying the set.
    for (auto next = finishedEarly.find(turn); next != finishedEarly.end(); next = finishedEarly.find(turn)) {
        finishedEarly.erase(next);
        ++turn;
    }
    changed.notify_all();
}

bool IvSequence::Finished(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(mutex);
    return ticket < turn || finishedEarly.count(ticket) != 0;
}

void IvTurn::Acquire()
{
    if (!finished)
        sequence->WaitForTurn(ticket);
}

void IvTurn::Finish()
{
    if (!finished) {
        finished = true;
        sequence->Finish(ticket);
    }
}
