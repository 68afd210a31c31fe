#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The signing operation's way to the PIN dialog. Token code has no user interface: the
// application installs a handler at start-up (its own dialog, or a pinentry program) and the
// texts of its string table; until it does, every PIN request is declined and keys stand for
// themselves.
namespace PanelVerifyCredential {

// The caller's PIN buffer: at most 31 bytes of UTF-8 and the terminating NUL.
inline constexpr size_t PIN_BUFFER_SIZE = 32;

struct PinRequest {
    std::string title;
    std::string description;
    std::string entryLabel;
    // The address of the server that asks for the signature, shown so the user sees who asks.
    std::string serverUrl;
};

// Returns true and fills `pin` (PIN_BUFFER_SIZE bytes, NUL-terminated) when the user confirmed;
// false, with `pin` untouched, when the user declined or no answer can be had. Blocks the
// calling thread, which is never the main thread. Must not throw.
using Handler = std::function<bool(const PinRequest& request, char* pin)>;
// The text for a key of the application's string table; the key itself where it has none.
using TextLookup = std::function<std::string(const char* key)>;

void SetHandler(Handler handler);
void SetTextLookup(TextLookup lookup);

bool VerifyPIN(const char* title, const char* description, const char* entryLabel, const char* serverUrl, char* pin);
std::string Text(const char* key);

} // namespace PanelVerifyCredential
