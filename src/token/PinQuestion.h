#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// The signing operation's way to the PIN dialog. Token code has no user interface: the
// application installs a handler at start-up (its own dialog, or a pinentry program) and the
// texts of its string table; until it does, every PIN request is declined and keys stand for
// themselves.
namespace PinQuestion {

// The caller's PIN buffer: at most 31 bytes of UTF-8 and the terminating NUL.
inline constexpr size_t PIN_BUFFER_SIZE = 32;
// How long a PIN question waits for the person before it counts as cancelled.
inline constexpr std::chrono::milliseconds ANSWER_TIMEOUT {std::chrono::minutes(5)};

struct PinRequest {
    std::string title;
    std::string description;
    std::string entryLabel;
    // The server that asks for the signature, as the agent is connected to it, shown so the user
    // sees who asks.
    std::string serverUrl;
    // The connection that asks (only compared) and its closed flag: a question of a connection
    // that has closed is withdrawn.
    const void* owner = nullptr;
    const std::atomic<bool>* closed = nullptr;
};

// Returns true and fills `pin` (PIN_BUFFER_SIZE bytes, NUL-terminated) when the user confirmed;
// false, with `pin` untouched, when the user declined or no answer can be had. Blocks the
// calling thread, which is never the main thread. Must not throw.
using Handler = std::function<bool(const PinRequest& request, char* pin)>;
// Shows a request that wants no answer (a PIN-pad reader takes the PIN) and returns the function
// that takes it down again. Must not throw.
using NoticeHandler = std::function<std::function<void()>(const PinRequest& request)>;
// Withdraws every question and notice of the connection owner.
using Canceller = std::function<void(const void* owner)>;
// The text for a key of the application's string table; the key itself where it has none.
using TextLookup = std::function<std::string(const char* key)>;

void SetHandler(Handler handler);
void SetNoticeHandler(NoticeHandler handler);
void SetCanceller(Canceller canceller);
void SetTextLookup(TextLookup lookup);

bool VerifyPIN(const char* title, const char* description, const char* entryLabel, const char* serverUrl, char* pin);
bool VerifyPIN(const PinRequest& request, char* pin);
// The connection owner has closed: its questions end as declined.
void ConnectionClosed(const void* owner);
std::string Text(const char* key);

// A notice shown for as long as the object lives.
class Notice {
public:
    explicit Notice(const PinRequest& request);
    ~Notice();
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;

private:
    std::function<void()> close;
};

} // namespace PinQuestion
