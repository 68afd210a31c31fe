#include "token/TokensToolsPKCS11.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <utility>

#include "util/Logger.h"

namespace TokensToolsPKCS11 {

namespace {

constexpr const char* kInitialize = "TokensToolsPKCS11::Initialize()";
constexpr const char* kFinalize = "TokensToolsPKCS11::Finalize()";

// The table is written only under registryMutex. A lease's holder uses its entry without the
// mutex; that is safe because entries are rewritten only once no lease is alive.
std::mutex registryMutex;
std::condition_variable leasesDrained;
PROVIDER providers[MAX_PROVIDERS];
int amountOfProviders = 0;
int leasesInFlight = 0;
bool leasesAllowed = true;

void ClearEntry(PROVIDER& entry)
{
    entry.handle = nullptr;
    entry.functionList = nullptr;
    entry.getFunctionList = nullptr;
    std::memset(entry.path, 0, sizeof entry.path);
    entry.serialized = false;
}

PROVIDER* FindLocked(const char* path)
{
    if (path == nullptr)
        return nullptr;
    for (int i = 0; i < amountOfProviders; ++i) {
        if (std::strcmp(providers[i].path, path) == 0)
            return &providers[i];
    }
    return nullptr;
}

// Fills the entry and returns true, or logs why the module is skipped and leaves it empty.
bool Load(PROVIDER& entry, const char* path)
{
    ClearEntry(entry);

    void* handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr) {
        Logger_Log("%s.Can not load pkcs#11 library -> %s.\n", kInitialize, path);
        return false;
    }

    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        Logger_Log("%s.Failed to retrieve C_GetFunctionList pointer in pkcs#11 library -> %s.\n", kInitialize, path);
        dlclose(handle);
        return false;
    }

    CK_RV rv = getFunctionList(&entry.functionList);
    // A success without a usable list is no success: there would be nothing to call through.
    if (rv != CKR_OK || entry.functionList == nullptr || entry.functionList->C_Initialize == nullptr
        || entry.functionList->C_Finalize == nullptr) {
        Logger_Log("%s.Invocation of C_GetFunctionList() failed (%08X )in pkcs#11 library -> %s.\n", kInitialize,
                   static_cast<unsigned>(rv), path);
        ClearEntry(entry);
        dlclose(handle);
        return false;
    }

    // Message threads call modules concurrently: ask the module to protect itself. One that
    // cannot is initialised for a single thread and its calls are serialised by its lease.
    CK_C_INITIALIZE_ARGS args {};
    args.flags = CKF_OS_LOCKING_OK;
    bool serialized = false;
    rv = entry.functionList->C_Initialize(&args);
    if (rv == CKR_CANT_LOCK) {
        serialized = true;
        rv = entry.functionList->C_Initialize(nullptr);
    }
    if (rv != CKR_OK) {
        Logger_Log("%s.Invocation of C_Initialize() failed (%08X )in pkcs#11 library -> %s.\n", kInitialize,
                   static_cast<unsigned>(rv), path);
        ClearEntry(entry);
        dlclose(handle);
        return false;
    }

    entry.handle = handle;
    entry.getFunctionList = getFunctionList;
    entry.serialized = serialized;
    std::memcpy(entry.path, path, std::strlen(path) + 1);
    return true;
}

} // namespace

void Initialize(const char (*paths)[PROVIDER_PATH_SIZE], int pathCount)
{
    Logger_Log("%s.[ENTER].\n", kInitialize);
    {
        std::unique_lock<std::mutex> lock(registryMutex);
        // Leases that outlived a Finalize which gave up waiting still point into the table.
        leasesDrained.wait(lock, [] { return leasesInFlight == 0; });
        leasesAllowed = true;

        const int wanted = paths == nullptr ? 0 : std::min(pathCount, MAX_PROVIDERS);
        for (int i = 0; i < wanted && amountOfProviders < MAX_PROVIDERS; ++i) {
            // Never read past a configuration buffer, even one without its terminator.
            char path[PROVIDER_PATH_SIZE];
            const size_t length = strnlen(paths[i], PROVIDER_PATH_SIZE - 1);
            std::memcpy(path, paths[i], length);
            path[length] = '\0';
            // dlopen of an empty path opens the program itself.
            if (length == 0)
                continue;

            if (Load(providers[amountOfProviders], path)) {
                ++amountOfProviders;
                Logger_Log("%s.pkcs#11 library -> %s loaded and initialized ok.\n", kInitialize, path);
            }
        }
    }
    Logger_Log("%s.[EXIT].\n", kInitialize);
}

void Finalize(std::chrono::milliseconds maxWait)
{
    std::unique_lock<std::mutex> lock(registryMutex);
    leasesAllowed = false;
    Logger_Log("%s.[ENTER].\n", kFinalize);
    Logger_Log("%s. Releasing all previously loaded pkcs#11 libraries....\n", kFinalize);

    if (leasesDrained.wait_for(lock, maxWait, [] { return leasesInFlight == 0; })) {
        for (int i = 0; i < amountOfProviders; ++i) {
            PROVIDER& entry = providers[i];
            entry.functionList->C_Finalize(nullptr);
            dlclose(entry.handle);
            Logger_Log("%s. Released pkcs#11 library ->%s.\n", kFinalize, entry.path);
            ClearEntry(entry);
        }
    } else {
        // A thread is still inside a module: unloading it would pull the code from under that
        // thread. The process is ending, so the modules are left to it.
        Logger_Log("%s.[WARNING]. Token operations still running, pkcs#11 libraries stay loaded.\n", kFinalize);
    }

    amountOfProviders = 0;
    Logger_Log("%s.[EXIT].\n", kFinalize);
}

PROVIDER* GetProvider(const char* path)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return FindLocked(path);
}

int ProviderCount()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return amountOfProviders;
}

ProviderLease AcquireProvider(const char* path)
{
    PROVIDER* entry = nullptr;
    bool serialized = false;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (!leasesAllowed)
            return {};
        entry = FindLocked(path);
        if (entry == nullptr)
            return {};
        ++leasesInFlight;
        serialized = entry->serialized;
    }
    // Counted before waiting for the module, so Finalize also waits for threads queued here.
    ProviderLease lease(entry, std::unique_lock<std::mutex>());
    if (serialized)
        lease.callLock_ = std::unique_lock<std::mutex>(entry->callMutex);
    return lease;
}

ProviderLease::ProviderLease(PROVIDER* provider, std::unique_lock<std::mutex> callLock) noexcept
    : provider_(provider)
    , callLock_(std::move(callLock))
{
}

ProviderLease::ProviderLease(ProviderLease&& other) noexcept
    : provider_(std::exchange(other.provider_, nullptr))
    , callLock_(std::move(other.callLock_))
{
}

ProviderLease& ProviderLease::operator=(ProviderLease&& other) noexcept
{
    if (this != &other) {
        Release();
        provider_ = std::exchange(other.provider_, nullptr);
        callLock_ = std::move(other.callLock_);
    }
    return *this;
}

ProviderLease::~ProviderLease()
{
    Release();
}

void ProviderLease::Release() noexcept
{
    if (provider_ == nullptr)
        return;
    if (callLock_.owns_lock())
        callLock_.unlock();
    callLock_ = std::unique_lock<std::mutex>();
    provider_ = nullptr;

    std::lock_guard<std::mutex> lock(registryMutex);
    if (--leasesInFlight == 0)
        leasesDrained.notify_all();
}

} // namespace TokensToolsPKCS11
