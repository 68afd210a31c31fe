#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// The signing operation's way to the PIN dialog. Token code has no user interface and no texts:
// it says what is to be signed with which card, and the application, which installs a handler at
// start-up (its own dialog, or a pinentry program), words the question in the user's language.
// Until it does, every PIN request is declined.
namespace PinQuestion {

// The caller's PIN buffer: at most 31 bytes of UTF-8 and the terminating NUL.
inline constexpr size_t PIN_BUFFER_SIZE = 32;
// How long a PIN question waits for the person before it counts as cancelled.
inline constexpr std::chrono::milliseconds ANSWER_TIMEOUT {std::chrono::minutes(5)};

struct PinRequest {
    // The question as shown; empty in a request of the signing operation until the application
    // words it from `signing`.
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
    // What the signing operation asks the PIN for.
    struct Signing {
        std::string cardLabel;  // the token's label as shown; may be empty
        std::string cardNumber; // the token's serial number as shown
        std::string holder;     // the certificate holder; may be empty
        size_t signatures = 0;
        bool pinPad = false; // the PIN is typed on the reader: a notice without an entry field
    };
    std::optional<Signing> signing {};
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

void SetHandler(Handler handler);
void SetNoticeHandler(NoticeHandler handler);
void SetCanceller(Canceller canceller);

bool VerifyPIN(const char* title, const char* description, const char* entryLabel, const char* serverUrl, char* pin);
bool VerifyPIN(const PinRequest& request, char* pin);
// The connection owner has closed: its questions end as declined.
void ConnectionClosed(const void* owner);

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
