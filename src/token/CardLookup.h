#pragma once

#include "token/ModuleWalk.h"
#include "token/Session.h"

#include <cstdint>

namespace CardManagement {

// The card that a number names, with a session open on its slot. Members close in reverse order:
// the session before the module lease.
struct FoundCard {
    bool found = false; // the card was there, even if its session could not be opened
    const RuntimeParams::Provider* entry = nullptr;
    ModuleRegistry::ProviderLease module;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO tokenInfo {};
    ModuleRegistry::Session session;
};

// Whether a PKCS#11 failure that ended the walk, and that no later slot or module superseded,
// becomes the result of a search that found nothing.
enum class LastFailureRule { Apply, Ignore };

// Success with the card and its open session; CardNotPresent, NoCard, or a module's value
// otherwise. The card number is compared byte for byte.
TokenResult FindCard(CardAccess::ModuleList modules, const char* logName, const char* cardNumber, LastFailureRule rule,
                     FoundCard& card);

} // namespace CardManagement
