// Module, slot and token entry points, and the function list that C_GetFunctionList hands out.

#include "Pkcs11Double.h"

#include "DoubleState.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace pkcs11double {

namespace {

// Clears the whole fixed-width field to spaces, then copies at most N bytes of the text without a
// terminator. For example, N = 32 and "PKCS#11 test double" gives 19 text bytes followed by 13
// spaces; text longer than N is cut at N.
template <size_t N>
void Pad(CK_UTF8CHAR (&field)[N], const char* text)
{
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// Copies all N stored bytes as they are. The template only matches when the stored array and the
// structure field have the same width, so a width mismatch fails to compile rather than
// truncating.
template <size_t N>
void Copy(CK_UTF8CHAR (&field)[N], const std::array<CK_UTF8CHAR, N>& text)
{
    std::copy(text.begin(), text.end(), field);
}

// The counter bits of one PIN follow its tries left; without counting the described flags stand.
CK_FLAGS PinFlags(CK_FLAGS flags, const Pin& pin, CK_FLAGS countLow, CK_FLAGS finalTry, CK_FLAGS locked)
{
    // An uncounted PIN leaves the described flags untouched. A counted one first clears its three
    // bits and then derives them from tries left.
    if (!pin.counted)
        return flags;
    // Worked cases with maxTries 3: tries 3 sets nothing, tries 2 sets count-low, tries 1 sets
    // final-try and count-low, and tries 0 sets only locked, because count-low needs tries above
    // 0.
    flags &= ~(countLow | finalTry | locked);
    if (pin.tries == 0)
        flags |= locked;
    else if (pin.tries == 1)
        flags |= finalTry;
    if (pin.tries > 0 && pin.tries < pin.maxTries)
        flags |= countLow;
    return flags;
}

CK_BYTE TriesByte(const Pin& pin, CK_BYTE described)
{
    // Clamped so the count fits one byte: tries -1 reports 0 and tries 300 reports 255. Uncounted
    // PINs report the described byte instead.
    return pin.counted ? static_cast<CK_BYTE>(std::clamp(pin.tries, 0L, 255L)) : described;
}

template <typename... Args>
CK_RV NotSupported(Args...)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace

CK_RV Initialize(CK_VOID_PTR initArgs)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Values& values = state.values;
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(initArgs);

    // Counted here directly rather than through EnterLocked, which refuses calls on an
    // uninitialised module and so would reject the call that initialises it.
    ++state.calls[static_cast<size_t>(Fn::Initialize)];
    ++values.initializeCalls;
    // Recorded before any check, so a test sees the flag even on a call that is refused below.
    values.lastInitializeOsLocking = (args != nullptr && (args->flags & CKF_OS_LOCKING_OK) != 0) ? 1 : 0;
    // A forced return code takes precedence over every check after the counters.
    if (values.initializeRv != static_cast<long>(CKR_OK))
        return static_cast<CK_RV>(values.initializeRv);
    if (args != nullptr) {
        if (args->pReserved != nullptr)
            return CKR_ARGUMENTS_BAD;
        // The four mutex callbacks must be all present or all absent. For example, two set and two
        // null gives CKR_ARGUMENTS_BAD.
        const int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr)
                              + (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (callbacks != 0 && callbacks != 4)
            return CKR_ARGUMENTS_BAD;
        // Locking counts as requested through either the OS-locking flag or a full callback set.
        // The cantLock knob only refuses such requests.
        const bool lockingRequested = (args->flags & CKF_OS_LOCKING_OK) != 0 || callbacks == 4;
        if (values.cantLock != 0 && lockingRequested)
            return CKR_CANT_LOCK;
    }
    // Checked after the arguments, so bad arguments win over a second Initialize.
    if (values.initialized != 0)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (state.descriptionBroken)
        return CKR_GENERAL_ERROR;
    // Injected failures come last, so argument and state errors are reported in their place. The
    // slot is absent because a module call has none.
    if (const CK_RV injected = InjectedLocked(state, Fn::Initialize, std::nullopt); injected != CKR_OK)
        return injected;
    values.initialized = 1;
    return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR reserved)
{
    State& state = TheState();
    // The second argument marks this as the finalising call.
    InsideModule inside(state, true);
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.calls[static_cast<size_t>(Fn::Finalize)];
    ++state.values.finalizeCalls;
    if (reserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    if (state.values.initialized == 0)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (const CK_RV injected = InjectedLocked(state, Fn::Finalize, std::nullopt); injected != CKR_OK)
        return injected;
    // Sessions still open here were left behind by the application.
    state.values.leakedSessions += static_cast<long>(state.sessions.size());
    // Always restarts from the first entry, so the loop ends only once CloseSessionLocked has
    // removed each session it is given.
    while (!state.sessions.empty())
        CloseSessionLocked(state, state.sessions.begin()->first);
    state.values.initialized = 0;
    return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (const CK_RV rv = EnterLocked(state, Fn::GetInfo); rv != CKR_OK)
        return rv;
    // Injection is checked before the null output, so an injected code wins even when info is
    // null.
    if (const CK_RV injected = InjectedLocked(state, Fn::GetInfo, std::nullopt); injected != CKR_OK)
        return injected;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = CK_INFO {};
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    Pad(info->manufacturerID, "Quorvane");
    Pad(info->libraryDescription, "PKCS#11 test double");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR slotCount)
{
    State& state = TheState();
    InsideModule inside(state);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (const CK_RV rv = EnterLocked(state, Fn::GetSlotList); rv != CKR_OK)
        return rv;

    // A slow reader, and a gate the test opens when it has seen what it wanted.
    if (state.values.slotListDelayMs > 0) {
        const auto delay = std::chrono::milliseconds(state.values.slotListDelayMs);
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    // wait releases the mutex while blocked and rechecks holdSlotList on each wakeup. Whoever
    // clears the knob must notify changed, or this call stays blocked.
    state.changed.wait(lock, [&state] { return state.values.holdSlotList == 0; });
    if (const CK_RV injected = InjectedLocked(state, Fn::GetSlotList, std::nullopt); injected != CKR_OK)
        return injected;
    if (slotCount == nullptr)
        return CKR_ARGUMENTS_BAD;

    std::vector<CK_SLOT_ID> ids;
    for (const Slot& slot : state.slots) {
        // CK_FALSE lists every slot; any other value lists only slots that currently hold a token.
        if (tokenPresent == CK_FALSE || slot.token)
            ids.push_back(slot.id);
    }
    // A null list is a size query: only the count is written.
    if (slotList == nullptr) {
        *slotCount = ids.size();
        return CKR_OK;
    }
    // Nothing is copied when the buffer is short; only the needed count comes back. For example, 3
    // slots with *slotCount 2 gives 3 and CKR_BUFFER_TOO_SMALL.
    if (*slotCount < ids.size()) {
        *slotCount = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slotList);
    *slotCount = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    const Slot* slot = nullptr;
    // needToken is false, so a slot without a token is still described.
    if (const CK_RV rv = EnterSlotLocked(state, Fn::GetSlotInfo, slotId, false, slot); rv != CKR_OK)
        return rv;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = CK_SLOT_INFO {};
    Copy(info->slotDescription, slot->description);
    Copy(info->manufacturerID, slot->manufacturer);
    // The token-present bit is derived from the model, not stored in the slot flags.
    info->flags = slot->flags | (slot->token ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    const Slot* slot = nullptr;
    // needToken is true, so an empty slot is refused before the token is dereferenced below.
    if (const CK_RV rv = EnterSlotLocked(state, Fn::GetTokenInfo, slotId, true, slot); rv != CKR_OK)
        return rv;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    const Token& token = *slot->token;
    *info = CK_TOKEN_INFO {};
    Copy(info->label, token.label);
    Copy(info->manufacturerID, token.manufacturer);
    Copy(info->model, token.model);
    Copy(info->serialNumber, token.serial);
    Copy(info->utcTime, token.utcTime);
    // User PIN bits are applied first and SO PIN bits on top; each call touches only its own three
    // bits.
    CK_FLAGS flags =
        PinFlags(token.flags, token.user, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
    info->flags = PinFlags(flags, token.so, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    info->ulMaxSessionCount = token.maxSessionCount;
    // Counts are computed live from open sessions rather than stored.
    info->ulSessionCount = static_cast<CK_ULONG>(SessionsOnSlotLocked(state, slotId));
    info->ulMaxRwSessionCount = token.maxRwSessionCount;
    info->ulRwSessionCount = static_cast<CK_ULONG>(SessionsOnSlotLocked(state, slotId, true));
    info->ulMaxPinLen = token.maxPin;
    info->ulMinPinLen = token.minPin;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    // The vendor convention: tries left travel in the minor version bytes.
    info->hardwareVersion = {token.hardware.major, TriesByte(token.so, token.hardware.minor)};
    info->firmwareVersion = {token.firmware.major, TriesByte(token.user, token.firmware.minor)};
    return CKR_OK;
}

namespace {

// clang-format reflows this table differently on every pass; it is laid out by hand.
// clang-format off
#define PKCS11_DOUBLE_ENTRY_POINTS(X)                                                                        \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo)       \
    X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN)   \
    X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)     \
    X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)     \
    X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) \
    X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal)              \
    X(C_DecryptInit) X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest)        \
    X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate)             \
    X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate)    \
    X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover) X(C_DigestEncryptUpdate)                   \
    X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey)             \
    X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom)   \
    X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)
// clang-format on

#define PKCS11_DOUBLE_COUNT(name) +1
// Every member of the list is named above, so none can be left null.
static_assert(0 PKCS11_DOUBLE_ENTRY_POINTS(PKCS11_DOUBLE_COUNT)
              == (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(CK_C_Initialize));
#undef PKCS11_DOUBLE_COUNT

// Declared ahead so the object below can be filled during static initialisation; the list is built
// once and the same address is handed out on every request.
CK_FUNCTION_LIST MakeFunctionList();

CK_FUNCTION_LIST functionList = MakeFunctionList();

} // namespace

} // namespace pkcs11double

// Takes no InsideModule and does not call EnterLocked, so it works before C_Initialize. It counts
// its own call instead.
extern "C" PKCS11_DOUBLE_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    using namespace pkcs11double;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.calls[static_cast<size_t>(Fn::GetFunctionList)];
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (state.values.getFunctionListRv != static_cast<long>(CKR_OK))
        return static_cast<CK_RV>(state.values.getFunctionListRv);
    *list = state.values.functionListNull != 0 ? nullptr : &functionList;
    return CKR_OK;
}

namespace pkcs11double {
namespace {

CK_FUNCTION_LIST MakeFunctionList()
{
    // Zero-initialised first; the static_assert above then guarantees that the loop below
    // overwrites every member.
    CK_FUNCTION_LIST list {};
    list.version = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
#define PKCS11_DOUBLE_NOT_MODELLED(name) list.name = NotSupported;
    // Every slot first gets NotSupported, and the modelled entry points then overwrite theirs.
    // Reversing the order would replace the modelled ones.
    PKCS11_DOUBLE_ENTRY_POINTS(PKCS11_DOUBLE_NOT_MODELLED)
#undef PKCS11_DOUBLE_NOT_MODELLED
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    list.C_GetFunctionList = C_GetFunctionList;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_CloseAllSessions = CloseAllSessions;
    list.C_GetSessionInfo = GetSessionInfo;
    list.C_Login = LoginEntry;
    list.C_Logout = Logout;
    list.C_InitPIN = InitPIN;
    list.C_SetPIN = SetPIN;
    list.C_CreateObject = CreateObject;
    list.C_DestroyObject = DestroyObject;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GenerateKeyPair = GenerateKeyPair;
    list.C_GenerateRandom = GenerateRandom;
    list.C_SignInit = SignInit;
    list.C_Sign = Sign;
    return list;
}

} // namespace
} // namespace pkcs11double
