// A PKCS#11 module whose behaviour each test chooses (see Pkcs11Double.h for the keys).
// Everything lives in one State so that slots, tokens and objects can be added beside the knobs.

#include "Pkcs11Double.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

// Knobs and observations, all numbers so that one key table serves set, get and the environment.
struct Values {
    long getFunctionListRv = CKR_OK;
    long functionListNull = 0;
    long initializeRv = CKR_OK;
    long cantLock = 0;
    long initialized = 0;
    long slotCount = 0;
    long slotListDelayMs = 0;
    long holdSlotList = 0;

    long initializeCalls = 0;
    long finalizeCalls = 0;
    long lastInitializeOsLocking = 0;
    long inside = 0;
    long maxConcurrency = 0;
    long finalizeDuringCall = 0;
};

struct Slot {
    CK_SLOT_ID id = 0;
    bool tokenPresent = true;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Values values;
    std::vector<Slot> slots;
};

struct Key {
    const char* name;
    long Values::*field;
    bool settable;
};

constexpr Key kKeys[] = {
    { "get_function_list_rv", &Values::getFunctionListRv, true },
    { "function_list_null", &Values::functionListNull, true },
    { "initialize_rv", &Values::initializeRv, true },
    { "cantlock", &Values::cantLock, true },
    { "initialized", &Values::initialized, true },
    { "slots", &Values::slotCount, true },
    { "slot_list_delay_ms", &Values::slotListDelayMs, true },
    { "hold_slot_list", &Values::holdSlotList, true },
    { "initialize_calls", &Values::initializeCalls, false },
    { "finalize_calls", &Values::finalizeCalls, false },
    { "last_initialize_os_locking", &Values::lastInitializeOsLocking, false },
    { "inside", &Values::inside, false },
    { "max_concurrency", &Values::maxConcurrency, false },
    { "finalize_during_call", &Values::finalizeDuringCall, false },
};

const Key* FindKey(const std::string& name)
{
    for (const Key& key : kKeys) {
        if (name == key.name)
            return &key;
    }
    return nullptr;
}

State& TheState()
{
    static State state;
    return state;
}

// Caller holds the state mutex.
bool SetLocked(State& state, const std::string& name, long number)
{
    const Key* key = FindKey(name);
    if (key == nullptr || !key->settable)
        return false;
    state.values.*(key->field) = number;
    if (key->field == &Values::slotCount) {
        state.slots.clear();
        for (long i = 1; i <= number; ++i)
            state.slots.push_back(Slot { static_cast<CK_SLOT_ID>(i), true });
    }
    state.changed.notify_all();
    return true;
}

// "key=value;key=value" from PKCS11_DOUBLE_CONFIG; malformed parts are ignored.
void ApplyEnvironmentLocked(State& state)
{
    const char* config = std::getenv("PKCS11_DOUBLE_CONFIG");
    if (config == nullptr)
        return;
    const std::string text(config);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(start, end - start);
        const size_t equals = part.find('=');
        if (equals != std::string::npos)
            SetLocked(state, part.substr(0, equals), std::strtol(part.c_str() + equals + 1, nullptr, 0));
        start = end + 1;
    }
}

void ResetLocked(State& state)
{
    const long inside = state.values.inside;
    state.values = Values {};
    state.values.inside = inside;
    state.slots.clear();
    ApplyEnvironmentLocked(state);
    state.changed.notify_all();
}

const bool configuredAtLoad = [] {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ApplyEnvironmentLocked(state);
    return true;
}();

// Marks one thread inside the module for the duration of an entry point.
class InsideModule {
public:
    explicit InsideModule(State& state, bool finalizing = false)
        : state_(state)
    {
        std::lock_guard<std::mutex> lock(state_.mutex);
        if (finalizing && state_.values.inside > 0)
            state_.values.finalizeDuringCall = 1;
        ++state_.values.inside;
        if (state_.values.inside > state_.values.maxConcurrency)
            state_.values.maxConcurrency = state_.values.inside;
    }
    ~InsideModule()
    {
        std::lock_guard<std::mutex> lock(state_.mutex);
        --state_.values.inside;
    }
    InsideModule(const InsideModule&) = delete;
    InsideModule& operator=(const InsideModule&) = delete;

private:
    State& state_;
};

void Pad(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

CK_RV DoubleInitialize(CK_VOID_PTR initArgs)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    Values& values = state.values;
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(initArgs);

    ++values.initializeCalls;
    values.lastInitializeOsLocking = (args != nullptr && (args->flags & CKF_OS_LOCKING_OK) != 0) ? 1 : 0;
    if (values.initializeRv != static_cast<long>(CKR_OK))
        return static_cast<CK_RV>(values.initializeRv);
    if (args != nullptr) {
        if (args->pReserved != nullptr)
            return CKR_ARGUMENTS_BAD;
        const int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                              (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
        if (callbacks != 0 && callbacks != 4)
            return CKR_ARGUMENTS_BAD;
        const bool lockingRequested = (args->flags & CKF_OS_LOCKING_OK) != 0 || callbacks == 4;
        if (values.cantLock != 0 && lockingRequested)
            return CKR_CANT_LOCK;
    }
    if (values.initialized != 0)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    values.initialized = 1;
    return CKR_OK;
}

CK_RV DoubleFinalize(CK_VOID_PTR pReserved)
{
    State& state = TheState();
    InsideModule inside(state, true);
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.values.finalizeCalls;
    if (pReserved != nullptr)
        return CKR_ARGUMENTS_BAD;
    if (state.values.initialized == 0)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    state.values.initialized = 0;
    return CKR_OK;
}

CK_RV DoubleGetInfo(CK_INFO_PTR info)
{
    State& state = TheState();
    InsideModule inside(state);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.values.initialized == 0)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    *info = CK_INFO {};
    info->cryptokiVersion = { CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR };
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Quorvane");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "PKCS#11 test double");
    info->libraryVersion = { 1, 0 };
    return CKR_OK;
}

CK_RV DoubleGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR slotCount)
{
    State& state = TheState();
    InsideModule inside(state);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.values.initialized == 0)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slotCount == nullptr)
        return CKR_ARGUMENTS_BAD;

    // A slow reader, and a gate the test opens when it has seen what it wanted.
    if (state.values.slotListDelayMs > 0) {
        const auto delay = std::chrono::milliseconds(state.values.slotListDelayMs);
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    state.changed.wait(lock, [&state] { return state.values.holdSlotList == 0; });

    std::vector<CK_SLOT_ID> ids;
    for (const Slot& slot : state.slots) {
        if (tokenPresent == CK_FALSE || slot.tokenPresent)
            ids.push_back(slot.id);
    }
    if (slotList == nullptr) {
        *slotCount = ids.size();
        return CKR_OK;
    }
    if (*slotCount < ids.size()) {
        *slotCount = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slotList);
    *slotCount = ids.size();
    return CKR_OK;
}

template <typename... Args>
CK_RV NotSupported(Args...)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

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

#define PKCS11_DOUBLE_COUNT(name) +1
// Every member of the list is named above, so none can be left null.
static_assert(0 PKCS11_DOUBLE_ENTRY_POINTS(PKCS11_DOUBLE_COUNT) ==
              (sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(CK_C_Initialize));

CK_FUNCTION_LIST MakeFunctionList();

CK_FUNCTION_LIST functionList = MakeFunctionList();

} // namespace

extern "C" PKCS11_DOUBLE_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (state.values.getFunctionListRv != static_cast<long>(CKR_OK))
        return static_cast<CK_RV>(state.values.getFunctionListRv);
    *list = state.values.functionListNull != 0 ? nullptr : &functionList;
    return CKR_OK;
}

namespace {

CK_FUNCTION_LIST MakeFunctionList()
{
    CK_FUNCTION_LIST list {};
    list.version = { CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR };
#define PKCS11_DOUBLE_NOT_MODELLED(name) list.name = NotSupported;
    PKCS11_DOUBLE_ENTRY_POINTS(PKCS11_DOUBLE_NOT_MODELLED)
#undef PKCS11_DOUBLE_NOT_MODELLED
    list.C_Initialize = DoubleInitialize;
    list.C_Finalize = DoubleFinalize;
    list.C_GetInfo = DoubleGetInfo;
    list.C_GetFunctionList = C_GetFunctionList;
    list.C_GetSlotList = DoubleGetSlotList;
    return list;
}

} // namespace

extern "C" PKCS11_DOUBLE_API int pkcs11_double_set(const char* key, long number)
{
    if (key == nullptr)
        return -1;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return SetLocked(state, key, number) ? 0 : -1;
}

extern "C" PKCS11_DOUBLE_API long pkcs11_double_get(const char* key)
{
    const Key* found = key == nullptr ? nullptr : FindKey(key);
    if (found == nullptr)
        return -1;
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.values.*(found->field);
}

extern "C" PKCS11_DOUBLE_API void pkcs11_double_reset()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ResetLocked(state);
}
