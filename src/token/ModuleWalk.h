#pragma once

#include "token/ModuleRegistry.h"
#include "token/TokenResult.h"
#include "util/RuntimeParams.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// The walk over a protocol's modules that every card-level operation makes.
namespace CardManagement {

using ModuleList = std::span<const RuntimeParams::Provider>;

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

// A slot list in two calls (count, then ids); a failure is logged and returned.
CK_RV GetSlotList(const ModuleRegistry::ProviderLease& module, bool tokenPresent, const char* logName,
                  std::vector<CK_SLOT_ID>& slots);

// Slot information and token information; a failure is logged with the slot and returned.
CK_RV GetSlotInfo(const ModuleRegistry::ProviderLease& module, CK_SLOT_ID slot, const char* logName,
                  CK_SLOT_INFO& info);
CK_RV GetTokenInfo(const ModuleRegistry::ProviderLease& module, CK_SLOT_ID slot, const char* logName,
                   CK_TOKEN_INFO& info);

// The card with the serial number and label of card, read fresh: its module restarted first
// (ModuleRegistry::Restart), then its slot, the one it had tried first. A module may answer the
// PIN flags from memory: OpenSC's PIV driver, once it has seen a PIN verified, keeps the tries it
// knew before and asks the card no more, whatever another program or an unblock did since; only
// a refused login or a new C_Initialize makes it ask again. CKR_OK with the slot and the
// information; CKR_TOKEN_NOT_PRESENT when the card is gone; otherwise why it was not read.
CK_RV ReadTokenFresh(const ModuleRegistry::ProviderLease& module, const CK_TOKEN_INFO& card, const char* logName,
                     CK_SLOT_ID& slot, CK_TOKEN_INFO& info);

// Tries left of the user PIN and of the SO PIN (the PUK) as the module's entry says to read them:
// the vendor's version minor bytes, or the standard flags (locked 0, final try 1, else -1).
int32_t PinTriesLeft(const RuntimeParams::Provider& entry, const CK_TOKEN_INFO& info);
int32_t PukTriesLeft(const RuntimeParams::Provider& entry, const CK_TOKEN_INFO& info);

std::string ReaderName(const CK_SLOT_INFO& info);
std::string CardNumber(const CK_TOKEN_INFO& info);

} // namespace CardManagement
