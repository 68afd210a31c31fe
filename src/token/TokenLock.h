#pragma once

#include "token/ModuleRegistry.h"

#include <memory>
#include <mutex>

namespace CardAccess {

// A card's login state belongs to the whole process, not to one session: an SO login in one
// session makes C_SetPIN in any other change the PUK. Operations that log in or change a PIN
// therefore take the card's lock for their PKCS#11 steps.
class TokenLock {
public:
    TokenLock(const ModuleRegistry::PROVIDER* module, CK_SLOT_ID slot);
    TokenLock(const TokenLock&) = delete;
    TokenLock& operator=(const TokenLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex;
    std::lock_guard<std::mutex> lock;
};

} // namespace CardAccess
