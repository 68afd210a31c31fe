#pragma once

#include <atomic>
#include <functional>
#include <memory>

// One server command on its way to an answer. The connection answers it exactly once: with its
// handler's response, or, when a smart-card module stalls inside it, with an error that the
// module watchdog asks for. Whichever comes first wins; the other is dropped.
class CommandWatch {
public:
    explicit CommandWatch(std::function<void()> answerStalled)
        : answerStalled(std::move(answerStalled))
    {
    }

    // Called by the watchdog, from its own thread: sends the stalled answer unless the command has
    // already been answered.
    void Expire();

    // True when the handler's response is still to be sent; false once the command was answered as
    // stalled (the late response must then be dropped).
    bool Complete();

    bool Expired() const { return state.load() == State::Expired; }

    // The command that the calling thread is handling now, or null.
    static std::shared_ptr<CommandWatch> Current();

    // Makes a command the calling thread's current one for the scope's lifetime.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<CommandWatch> watch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<CommandWatch> previous;
    };

private:
    enum class State { Running, Completed, Expired };
    std::atomic<State> state {State::Running};
    std::function<void()> answerStalled;
};
