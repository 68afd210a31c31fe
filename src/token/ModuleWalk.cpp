/*
 * Lets token operations walk the configured modules one lease at a time and read what the modules
 * report about slots and cards. ForEachModuleUntil acquires each module's lease in configuration
 * order, skips modules that are refused, and hands each lease to a visitor that can stop the walk.
 * The slot helpers turn raw C_GetSlotList, C_GetSlotInfo and C_GetTokenInfo results into
 * TokenResults and log warnings. ReadTokenFresh restarts the module through its lease and then
 * finds the same card again by its serial number and label. PinTriesLeft and PukTriesLeft read
 * retry counts in the way each module entry is configured for.
 */
#include "token/ModuleWalk.h"

#include "token/AttributeHelpers.h"
#include "util/Logger.h"

#include <algorithm>
#include <cstring>

namespace CardAccess {

bool ForEachModule(ModuleList modules, const char* logName,
                   const std::function<void(const RuntimeParams::Provider&, ModuleRegistry::ProviderLease&)>& visit)
{
    return ForEachModuleUntil(modules, logName,
                              [&visit](const RuntimeParams::Provider& entry, ModuleRegistry::ProviderLease& module) {
                                  visit(entry, module);
                                  return true;
                              });
}

bool ForEachModuleUntil(
    ModuleList modules, const char* logName,
    const std::function<bool(const RuntimeParams::Provider&, ModuleRegistry::ProviderLease&)>& visit, Unresponsive how)
{
    bool unresponsive = false;
    for (const RuntimeParams::Provider& entry : modules) {
        // The lease lives only for this iteration, so the module is released before the next one
        // is acquired.
        ModuleRegistry::ProviderLease module = ModuleRegistry::AcquireProvider(entry.providerPath);
        if (module.refusal() == ModuleRegistry::LeaseRefusal::Unresponsive) {
            unresponsive = true;
            // With any other setting the refusal still falls through to the generic empty-lease
            // warning below; either way the module is skipped.
            if (how == Unresponsive::Named) {
                Logger_Log("%s.[WARNING].pkcs#11 library ->%s does not respond. Skipped.\n", logName,
                           entry.providerPath);
                continue;
            }
        }
        if (!module) {
            Logger_Log("%s.[WARNING].Can not retrieve provider ( NULL ) for given library ->%s.\n", logName,
                       entry.providerPath);
            continue;
        }
        if (!visit(entry, module))
            break;
    }
    // True when at least one module was refused as unresponsive, even if the visitor stopped the
    // walk early.
    return unresponsive;
}

SlotList ListSlots(CK_FUNCTION_LIST_PTR functions, bool tokenPresent)
{
    SlotList list;
    const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
    // The first call passes a null buffer and only asks for the count; the second call fills the
    // IDs.
    list.rv = functions->C_GetSlotList(present, nullptr, &list.counted);
    if (list.rv != CKR_OK) {
        list.failed = SlotList::Failed::Count;
        return list;
    }
    // No slots is not a failure: rv stays CKR_OK and the list stays empty.
    if (list.counted == 0)
        return list;
    // The count is the module's word: an absurd one must not take the process's memory.
    if (list.counted > ModuleRegistry::MAX_MODULE_BYTES / sizeof(CK_SLOT_ID)) {
        // With 8-byte slot IDs the cap is 16 MiB / 8 = 2,097,152 slots.
        list.failed = SlotList::Failed::TooMany;
        list.rv = CKR_HOST_MEMORY;
        return list;
    }
    std::vector<CK_SLOT_ID> ids(list.counted);
    CK_ULONG count = list.counted;
    list.rv = functions->C_GetSlotList(present, ids.data(), &count);
    if (list.rv != CKR_OK) {
        list.failed = SlotList::Failed::Ids;
        return list;
    }
    // The second call may report fewer slots than the first; for example counted 3 and count 2
    // keeps two IDs. It is never allowed to grow the vector past its size.
    ids.resize(std::min<CK_ULONG>(count, ids.size()));
    list.slots = std::move(ids);
    return list;
}

bool SameCard(const CK_TOKEN_INFO& a, const CK_TOKEN_INFO& b)
{
    // Both fields are fixed-width and padded, so all of their bytes are compared. Two cards match
    // only when both the serial number and the label match.
    return std::memcmp(a.serialNumber, b.serialNumber, sizeof a.serialNumber) == 0
           && std::memcmp(a.label, b.label, sizeof a.label) == 0;
}

void PreferSlot(std::vector<CK_SLOT_ID>& slots, CK_SLOT_ID slot)
{
    // Moves the given slot to the front and keeps the order of the rest; for example [4,2,7] with
    // slot 2 becomes [2,4,7]. If the slot is absent, the list does not change.
    std::stable_partition(slots.begin(), slots.end(), [slot](CK_SLOT_ID id) { return id == slot; });
}

TokenResult GetSlotList(const ModuleRegistry::ProviderLease& module, bool tokenPresent, const char* logName,
                        std::vector<CK_SLOT_ID>& slots)
{
    SlotList list = ListSlots(module.functions(), tokenPresent);
    if (list.failed == SlotList::Failed::Count)
        Logger_Log("%s.[WARNING].C_GetSlotList() failed ( %08X)  for ->%s.\n", logName, static_cast<unsigned>(list.rv),
                   module->path);
    else if (list.failed == SlotList::Failed::Ids)
        Logger_Log("%s.[WARNING].C_GetSlotList() failed ( %08X) for -> %s.\n", logName, static_cast<unsigned>(list.rv),
                   module->path);
    // After a failure this is empty, because ListSlots fills the slots only on success. The
    // TooMany case is not logged here.
    slots = std::move(list.slots);
    return TokenResult::FromModule(list.rv, "C_GetSlotList");
}

namespace {

// One of the slot's information calls, logged as a warning when it fails.
template <class Info>
TokenResult ReadSlot(CK_RV (*call)(CK_SLOT_ID, Info*), const char* callName, CK_SLOT_ID slot, const char* logName,
                     Info& info)
{
    // Calls through the module's own function pointer. InSlot below attaches the slot to the
    // result.
    const CK_RV rv = call(slot, &info);
    if (rv != CKR_OK)
        Logger_Log("%s.[WARNING].%s() failed ( %08X) for slot %d.\n", logName, callName, static_cast<unsigned>(rv),
                   static_cast<int>(slot));
    return TokenResult::FromModule(rv, callName).InSlot(slot);
}

} // namespace

TokenResult GetSlotInfo(const ModuleRegistry::ProviderLease& module, CK_SLOT_ID slot, const char* logName,
                        CK_SLOT_INFO& info)
{
    return ReadSlot(module.functions()->C_GetSlotInfo, "C_GetSlotInfo", slot, logName, info);
}

TokenResult GetTokenInfo(const ModuleRegistry::ProviderLease& module, CK_SLOT_ID slot, const char* logName,
                         CK_TOKEN_INFO& info)
{
    return ReadSlot(module.functions()->C_GetTokenInfo, "C_GetTokenInfo", slot, logName, info);
}

TokenResult ReadTokenFresh(const ModuleRegistry::ProviderLease& module, const CK_TOKEN_INFO& card, const char* logName,
                           CK_SLOT_ID& slot, CK_TOKEN_INFO& info)
{
    // This fails with CKR_SESSION_EXISTS when the thread holds more than one lease on this module.
    if (const TokenResult restarted = ModuleRegistry::Restart(module); !restarted.ok())
        return restarted;
    std::vector<CK_SLOT_ID> slots;
    if (const TokenResult listed = GetSlotList(module, true, logName, slots); !listed.ok())
        return listed;
    // The card's previous slot is tried first; the remaining present slots are searched after it.
    PreferSlot(slots, slot);
    for (const CK_SLOT_ID candidate : slots) {
        CK_TOKEN_INFO read {};
        if (!GetTokenInfo(module, candidate, logName, read).ok())
            continue;
        if (SameCard(read, card)) {
            // slot and info are written only on a match; otherwise the caller's values are left
            // unchanged.
            slot = candidate;
            info = read;
            return {};
        }
    }
    return TokenResult::FromModule(CKR_TOKEN_NOT_PRESENT);
}

namespace {

int32_t FromFlags(CK_FLAGS flags, CK_FLAGS locked, CK_FLAGS finalTry)
{
    // Locked is checked first, so a token with both flags set reports 0. If neither flag is set
    // the result is -1.
    if ((flags & locked) != 0)
        return 0;
    if ((flags & finalTry) != 0)
        return 1;
    return -1;
}

} // namespace

int32_t PinTriesLeft(const RuntimeParams::Provider& entry, const CK_TOKEN_INFO& info)
{
    // Without triesLeftFromFlags, the minor firmware version byte is read as the count.
    return entry.triesLeftFromFlags ? FromFlags(info.flags, CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY)
                                    : info.firmwareVersion.minor;
}

int32_t PukTriesLeft(const RuntimeParams::Provider& entry, const CK_TOKEN_INFO& info)
{
    return entry.triesLeftFromFlags ? FromFlags(info.flags, CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY)
                                    : info.hardwareVersion.minor;
}

std::string ReaderName(const CK_SLOT_INFO& info)
{
    return ModuleRegistry::PKCS11StringToAsciizString(info.slotDescription, sizeof info.slotDescription);
}

std::string CardNumber(const CK_TOKEN_INFO& info)
{
    return ModuleRegistry::PKCS11StringToAsciizString(info.serialNumber, sizeof info.serialNumber);
}

} // namespace CardAccess
