/*
 * Searches every module in the list for the card with a given number and opens a session on its
 * slot. The walk goes through ForEachModuleUntil: for each module it lists the slots that hold a
 * token, reads their slot and token info, and compares CardNumber with the requested number. On a
 * match the module lease moves into FoundCard and the walk stops. When nothing matches, the result
 * is chosen in this order: an unresponsive module, then the last PKCS#11 failure (if the rule
 * applies it), then CardNotPresent if any module had a token, else NoCard.
 */
#include "token/CardLookup.h"

#include "util/Logger.h"

#include <cstring>

namespace CardManagement {

using namespace CardAccess;

TokenResult FindCard(ModuleList modules, const char* logName, const char* cardNumber, LastFailureRule rule,
                     FoundCard& card)
{
    // An empty module list answers NoCard without walking anything.
    if (modules.empty()) {
        Logger_Log("%s.[ERROR]. None tokens found.\n", logName);
        return TokenFailure::NoCard;
    }

    bool found = false;
    bool anyCard = false;
    TokenResult lastFailure;
    // The walk ends with the card: the found module's lease stays held, and a module listed again
    // later must not be leased a second time by this thread.
    const bool unresponsive =
        ForEachModuleUntil(modules, logName,
                           [&](const RuntimeParams::Provider& entry, ModuleRegistry::ProviderLease& module) {
                               Logger_Log("%s.Retrieving all required data for ->%s.\n", logName, entry.providerPath);
                               std::vector<CK_SLOT_ID> slots;
                               // A slot-list failure is remembered and the walk goes on to the
                               // next module.
                               if (const TokenResult listed = GetSlotList(module, true, logName, slots); !listed.ok()) {
                                   lastFailure = listed;
                                   return true;
                               }
                               if (slots.empty()) {
                                   Logger_Log("%s.None slot with token found for ->%s.\n", logName, entry.providerPath);
                                   // A module that answered cleanly clears any earlier failure, so
                                   // only a failure that was never superseded is kept.
                                   lastFailure = {};
                                   return true;
                               }
                               // Set as soon as any module reports a slot with a token, whether or
                               // not it turns out to be the requested card.
                               anyCard = true;
                               for (CK_SLOT_ID slot : slots) {
                                   CK_SLOT_INFO slotInfo {};
                                   CK_TOKEN_INFO tokenInfo {};
                                   TokenResult step = GetSlotInfo(module, slot, logName, slotInfo);
                                   if (step.ok())
                                       step = GetTokenInfo(module, slot, logName, tokenInfo);
                                   // A slot whose info cannot be read is remembered as the last
                                   // failure, and the next slot is tried.
                                   if (!step.ok()) {
                                       lastFailure = step;
                                       continue;
                                   }
                                   if (CardNumber(tokenInfo) != cardNumber) {
                                       // A readable card with another number also supersedes an
                                       // earlier failure.
                                       lastFailure = {};
                                       continue;
                                   }
                                   found = true;
                                   card.found = true;
                                   card.entry = &entry;
                                   card.slot = slot;
                                   card.tokenInfo = tokenInfo;
                                   // Moving the lease keeps it held after the walk ends; returning
                                   // false stops the walk.
                                   card.module = std::move(module);
                                   return false;
                               }
                               return true;
                           });

    if (!found) {
        // The card may sit behind the module that does not answer: that is no absent card.
        if (unresponsive)
            return TokenResult::FromModule(CKR_DEVICE_ERROR);
        // With Ignore, a remembered failure still ends as CardNotPresent or NoCard.
        if (rule == LastFailureRule::Apply && !lastFailure.ok())
            return lastFailure;
        if (anyCard) {
            // The number is the server's text, of any length.
            Logger_Log("%s.[ERROR]. Requested token %.4096s not found.\n", logName, cardNumber);
            return TokenFailure::CardNotPresent;
        }
        Logger_Log("%s.[ERROR]. None tokens found.\n", logName);
        return TokenFailure::NoCard;
    }

    // The session opens only after the walk. If the open fails, that value is returned while
    // card.found stays true.
    const TokenResult opened = card.session.open(card.module.functions(), card.slot);
    if (!opened.ok())
        Logger_Log("%s.[ERROR].C_OpenSession() failed ( %08X) for slot %d.\n", logName,
                   static_cast<unsigned>(opened.rv()), static_cast<int>(card.slot));
    return opened;
}

} // namespace CardManagement
