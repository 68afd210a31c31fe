#include "token/TokenLock.h"

#include <map>
#include <utility>

namespace CardAccess {

namespace {

std::shared_ptr<std::mutex> MutexFor(const ModuleRegistry::PROVIDER* module, CK_SLOT_ID slot)
{
    // One entry per card slot ever used; there are few of them.
    static std::mutex tableMutex;
    static std::map<std::pair<const void*, CK_SLOT_ID>, std::shared_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> guard(tableMutex);
    auto& entry = table[{module, slot}];
    if (!entry)
        entry = std::make_shared<std::mutex>();
    return entry;
}

} // namespace

TokenLock::TokenLock(const ModuleRegistry::PROVIDER* module, CK_SLOT_ID slot)
    : mutex(MutexFor(module, slot))
    , lock(*mutex)
{
}

} // namespace CardAccess
