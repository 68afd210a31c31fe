/*
 * Keeps the application's PIN handler, notice handler and canceller behind one mutex, and routes
 * the signing operation's questions, notices and connection closings to them. Installed takes a
 * copy under the lock so each call runs unlocked: a handler blocks until the person answers, and
 * holding the lock then would stall every setter, every other question and ConnectionClosed.
 */
#include "token/PinQuestion.h"

#include <mutex>
#include <utility>

namespace PinQuestion {
namespace {

std::mutex installed;
Handler handler;
NoticeHandler noticeHandler;
Canceller canceller;

// Returns a copy, not a reference, because another thread may replace the installed function as
// soon as the lock is released.
template <typename T>
T Installed(const T& value)
{
    std::lock_guard<std::mutex> lock(installed);
    return value;
}

template <typename T>
void Install(T& slot, T value)
{
    std::lock_guard<std::mutex> lock(installed);
    slot = std::move(value);
}

} // namespace

void SetHandler(Handler newHandler)
{
    Install(handler, std::move(newHandler));
}

void SetNoticeHandler(NoticeHandler newHandler)
{
    Install(noticeHandler, std::move(newHandler));
}

void SetCanceller(Canceller newCanceller)
{
    Install(canceller, std::move(newCanceller));
}

bool VerifyPIN(const char* title, const char* description, const char* entryLabel, const char* serverUrl, char* pin)
{
    PinRequest request;
    request.title = title ? title : "";
    request.description = description ? description : "";
    request.entryLabel = entryLabel ? entryLabel : "";
    request.serverUrl = serverUrl ? serverUrl : "";
    return VerifyPIN(request, pin);
}

bool VerifyPIN(const PinRequest& request, char* pin)
{
    const Handler current = Installed(handler);
    if (!current || pin == nullptr)
        return false;
    return current(request, pin);
}

void ConnectionClosed(const void* owner)
{
    const Canceller current = Installed(canceller);
    // With no canceller installed, a closed connection withdraws nothing here.
    if (current)
        current(owner);
}

Notice::Notice(const PinRequest& request)
{
    const NoticeHandler current = Installed(noticeHandler);
    // With no notice handler, close stays empty and the destructor does nothing.
    if (current)
        close = current(request);
}

Notice::~Notice()
{
    // The handler promises not to throw; a destructor must not let anything out either way.
    try {
        if (close)
            close();
    } catch (...) {
    }
}

} // namespace PinQuestion
