/*
 * Keeps the PIN handler and text lookup the application installs, behind one mutex. Each call
 * copies the installed function under the lock and calls the copy after releasing it, so a handler
 * that blocks for the user's answer does not stall SetHandler, SetTextLookup or another request.
 */
#include "token/PanelVerifyCredential.h"

#include <mutex>
#include <utility>

namespace PanelVerifyCredential {
namespace {

std::mutex installed;
Handler handler;
TextLookup textLookup;

} // namespace

void SetHandler(Handler newHandler)
{
    std::lock_guard<std::mutex> lock(installed);
    handler = std::move(newHandler);
}

void SetTextLookup(TextLookup lookup)
{
    std::lock_guard<std::mutex> lock(installed);
    textLookup = std::move(lookup);
}

bool VerifyPIN(const char* title, const char* description, const char* entryLabel, const char* serverUrl, char* pin)
{
    Handler current;
    {
        std::lock_guard<std::mutex> lock(installed);
        current = handler;
    }
    // Without an installed handler or a buffer the request is declined without asking anyone; null
    // texts were already turned into empty strings.
    if (!current || pin == nullptr)
        return false;
    const PinRequest request {title ? title : "", description ? description : "", entryLabel ? entryLabel : "",
                              serverUrl ? serverUrl : ""};
    return current(request, pin);
}

std::string Text(const char* key)
{
    TextLookup current;
    {
        std::lock_guard<std::mutex> lock(installed);
        current = textLookup;
    }
    // A null key gives an empty string even when a lookup is installed.
    if (key == nullptr)
        return {};
    return current ? current(key) : std::string(key);
}

} // namespace PanelVerifyCredential
