#include "token/CardLookup.h"

#include "util/Logger.h"

#include <cstring>

namespace CardManagement {

using namespace CardAccess;

TokenResult FindCard(ModuleList modules, const char* logName, const char* cardNumber, LastFailureRule rule,
                     FoundCard& card)
{
    if (modules.empty()) {
        Logger_Log("%s.[ERROR]. None tokens found.\n", logName);
        return TokenFailure::NoCard;
    }

    bool found = false;
    bool anyCard = false;
    CK_RV lastFailure = CKR_OK;
    // The walk ends with the card: the found module's lease stays held, and a module listed again
    // later must not be leased a second time by this thread.
    const bool unresponsive =
        ForEachModuleUntil(modules, logName,
                           [&](const RuntimeParams::Provider& entry, ModuleRegistry::ProviderLease& module) {
                               Logger_Log("%s.Retrieving all required data for ->%s.\n", logName, entry.providerPath);
                               std::vector<CK_SLOT_ID> slots;
                               const CK_RV rv = GetSlotList(module, true, logName, slots);
                               if (rv != CKR_OK) {
                                   lastFailure = rv;
                                   return true;
                               }
                               if (slots.empty()) {
                                   Logger_Log("%s.None slot with token found for ->%s.\n", logName, entry.providerPath);
                                   lastFailure = CKR_OK;
                                   return true;
                               }
                               anyCard = true;
                               for (CK_SLOT_ID slot : slots) {
                                   CK_SLOT_INFO slotInfo {};
                                   CK_TOKEN_INFO tokenInfo {};
                                   CK_RV step = GetSlotInfo(module, slot, logName, slotInfo);
                                   if (step == CKR_OK)
                                       step = GetTokenInfo(module, slot, logName, tokenInfo);
                                   if (step != CKR_OK) {
                                       lastFailure = step;
                                       continue;
                                   }
                                   if (CardNumber(tokenInfo) != cardNumber) {
                                       lastFailure = CKR_OK;
                                       continue;
                                   }
                                   found = true;
                                   card.found = true;
                                   card.entry = &entry;
                                   card.slot = slot;
                                   card.tokenInfo = tokenInfo;
                                   card.module = std::move(module);
                                   return false;
                               }
                               return true;
                           });

    if (!found) {
        // The card may sit behind the module that does not answer: that is no absent card.
        if (unresponsive)
            return TokenResult::FromModule(CKR_DEVICE_ERROR);
        if (rule == LastFailureRule::Apply && lastFailure != CKR_OK)
            return TokenResult::FromModule(lastFailure);
        if (anyCard) {
            // The number is the server's text, of any length.
            Logger_Log("%s.[ERROR]. Requested token %.4096s not found.\n", logName, cardNumber);
            return TokenFailure::CardNotPresent;
        }
        Logger_Log("%s.[ERROR]. None tokens found.\n", logName);
        return TokenFailure::NoCard;
    }

    const CK_RV rv = card.session.open(card.module.functions(), card.slot);
    if (rv != CKR_OK) {
        Logger_Log("%s.[ERROR].C_OpenSession() failed ( %08X) for slot %d.\n", logName, static_cast<unsigned>(rv),
                   static_cast<int>(card.slot));
        return TokenResult::FromModule(rv, "C_OpenSession");
    }
    return {};
}

} // namespace CardManagement
