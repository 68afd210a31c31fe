#pragma once

#include "token/ModuleList.h"
#include "token/ModuleRegistry.h"
#include "token/TokenResult.h"
#include "util/RuntimeParams.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// The session layer both protocols share: the walk over a protocol's modules, the slots of a
// module, a card's token information (read fresh where the module may remember it) and its tries.
namespace CardAccess {

// How a module that does not respond is logged when passed over: as such ("does not respond.
// Skipped."), or like a module that is not loaded, as the signing protocol has always logged it.
enum class Unresponsive { Named, AsNotLoaded };

// Calls visit for each of modules, in their order, with a lease on it; a module that is not
// loaded or does not respond is logged and passed over. Both walks return true when they passed
// over a module that does not respond.
bool ForEachModule(ModuleList modules, const char* logName,
                   const std::function<void(const RuntimeParams::Provider&, ModuleRegistry::ProviderLease&)>& visit);

// The same walk, ended early when visit returns false.
bool ForEachModuleUntil(
    ModuleList modules, const char* logName,
    const std::function<bool(const RuntimeParams::Provider&, ModuleRegistry::ProviderLease&)>& visit,
    Unresponsive how = Unresponsive::Named);

// A slot list in two calls (count, then ids), the module's count bounded by MAX_MODULE_BYTES. It
// logs nothing: each caller logs a failure in its own words, knowing which call failed.
struct SlotList {
    enum class Failed { None, Count, TooMany, Ids };
    Failed failed = Failed::None;
    CK_RV rv = CKR_OK;    // the failing call's result; CKR_HOST_MEMORY for TooMany
    CK_ULONG counted = 0; // what the first call said
    std::vector<CK_SLOT_ID> slots;
};
SlotList ListSlots(CK_FUNCTION_LIST_PTR functions, bool tokenPresent);

// Whether two token informations name the same card: serial number and label.
bool SameCard(const CK_TOKEN_INFO& a, const CK_TOKEN_INFO& b);
// The slot a card was in first: most modules keep a card's slot while it stays in.
void PreferSlot(std::vector<CK_SLOT_ID>& slots, CK_SLOT_ID slot);

// ListSlots with the module walk's own log lines; a failure is returned.
TokenResult GetSlotList(const ModuleRegistry::ProviderLease& module, bool tokenPresent, const char* logName,
                        std::vector<CK_SLOT_ID>& slots);

// Slot information and token information; a failure is logged with the slot and returned.
TokenResult GetSlotInfo(const ModuleRegistry::ProviderLease& module, CK_SLOT_ID slot, const char* logName,
                        CK_SLOT_INFO& info);
TokenResult GetTokenInfo(const ModuleRegistry::ProviderLease& module, CK_SLOT_ID slot, const char* logName,
                         CK_TOKEN_INFO& info);

// The card with the serial number and label of card, read fresh: its module restarted first
// (ModuleRegistry::Restart), then its slot, the one it had tried first. A module may answer the
// PIN flags from memory: OpenSC's PIV driver, once it has seen a PIN verified, keeps the tries it
// knew before and asks the card no more, whatever another program or an unblock did since; only
// a refused login or a new C_Initialize makes it ask again. CKR_OK with the slot and the
// information; CKR_TOKEN_NOT_PRESENT when the card is gone; otherwise why it was not read.
TokenResult ReadTokenFresh(const ModuleRegistry::ProviderLease& module, const CK_TOKEN_INFO& card, const char* logName,
                           CK_SLOT_ID& slot, CK_TOKEN_INFO& info);

// Tries left of the user PIN and of the SO PIN (the PUK) as the module's entry says to read them:
// the vendor's version minor bytes, or the standard flags (locked 0, final try 1, else -1).
int32_t PinTriesLeft(const RuntimeParams::Provider& entry, const CK_TOKEN_INFO& info);
int32_t PukTriesLeft(const RuntimeParams::Provider& entry, const CK_TOKEN_INFO& info);

std::string ReaderName(const CK_SLOT_INFO& info);
std::string CardNumber(const CK_TOKEN_INFO& info);

} // namespace CardAccess
