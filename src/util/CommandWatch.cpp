/*
 * Each command's outcome is one compare-and-swap out of Running, so whichever of Expire and
 * Complete gets there first decides it. A thread-local pointer names the command the calling
 * thread handles; Scope sets it and restores the previous one, so scopes can nest.
 */
#include "util/CommandWatch.h"

#include "util/Guarded.h"

#include <utility>

namespace {

thread_local std::shared_ptr<CommandWatch> current;

} // namespace

void CommandWatch::Expire()
{
    State expected = State::Running;
    // Only the call that moves the state out of Running sends the stalled answer; a second Expire,
    // or one after Complete, does nothing.
    if (!state.compare_exchange_strong(expected, State::Expired))
        return;
    if (answerStalled)
        RunGuarded("CommandWatch::Expire()", answerStalled);
}

bool CommandWatch::Complete()
{
    State expected = State::Running;
    return state.compare_exchange_strong(expected, State::Completed);
}

std::shared_ptr<CommandWatch> CommandWatch::Current()
{
    return current;
}

CommandWatch::Scope::Scope(std::shared_ptr<CommandWatch> watch)
    : previous(std::exchange(current, std::move(watch)))
{
}

CommandWatch::Scope::~Scope()
{
    current = std::move(previous);
}
