#include "token/ModuleRegistry.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <syslog.h>
#include <system_error>
#include <utility>
#include <vector>

#include "util/CommandWatch.h"
#include "util/Guarded.h"
#include "util/LogScope.h"
#include "util/Logger.h"

namespace ModuleRegistry {

namespace {

constexpr const char* kInitialize = "TokensToolsPKCS11::Initialize()";
constexpr const char* kFinalize = "TokensToolsPKCS11::Finalize()";

constexpr const char* kWatchdog = "TokensToolsPKCS11::Watchdog()";
constexpr const char* kRestart = "TokensToolsPKCS11::Restart()";
constexpr std::chrono::milliseconds WATCHDOG_PERIOD {200};

// The table is written only under registryMutex. A lease's holder uses its entry without the
// mutex; that is safe because entries are rewritten only once no lease is alive.
// Never destroyed: the watchdog and leases of detached message threads may outlive static
// destruction at exit.
std::mutex& registryMutex = *new std::mutex;
std::condition_variable& leasesDrained = *new std::condition_variable;
// A module was let go or stopped answering: threads waiting for one look again.
std::condition_variable& moduleFreed = *new std::condition_variable;
PROVIDER providers[MAX_PROVIDERS];
int amountOfProviders = 0;
int leasesInFlight = 0;
bool leasesAllowed = true;
std::chrono::milliseconds callBound = DEFAULT_CALL_BOUND;
std::function<void(const std::string&, bool)> responsivenessListener;

std::thread& watchdog = *new std::thread;
std::condition_variable& watchdogWake = *new std::condition_variable;
bool watchdogStop = false;

void ClearEntry(PROVIDER& entry)
{
    entry.handle = nullptr;
    entry.functionList = nullptr;
    entry.getFunctionList = nullptr;
    std::memset(entry.path, 0, sizeof entry.path);
    entry.owner = std::thread::id();
    entry.depth = 0;
    entry.holderCommand.reset();
    entry.unresponsive = false;
    entry.initialized = true;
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

    // Closed again on every way out but success.
    const auto close = [](void* opened) { dlclose(opened); };
    std::unique_ptr<void, decltype(close)> handle(dlopen(path, RTLD_LAZY), close);
    if (!handle) {
        Logger_Log("%s.Can not load pkcs#11 library -> %s.\n", kInitialize, path);
        return false;
    }

    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle.get(), "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        Logger_Log("%s.Failed to retrieve C_GetFunctionList pointer in pkcs#11 library -> %s.\n", kInitialize, path);
        return false;
    }

    CK_RV rv = getFunctionList(&entry.functionList);
    // A success without a usable list is no success: there would be nothing to call through.
    if (rv != CKR_OK || entry.functionList == nullptr || entry.functionList->C_Initialize == nullptr
        || entry.functionList->C_Finalize == nullptr) {
        Logger_Log("%s.Invocation of C_GetFunctionList() failed (%08X )in pkcs#11 library -> %s.\n", kInitialize,
                   static_cast<unsigned>(rv), path);
        ClearEntry(entry);
        return false;
    }

    // No locking arguments: leases call the module one thread at a time.
    rv = entry.functionList->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        Logger_Log("%s.Invocation of C_Initialize() failed (%08X )in pkcs#11 library -> %s.\n", kInitialize,
                   static_cast<unsigned>(rv), path);
        ClearEntry(entry);
        return false;
    }

    entry.handle = handle.release();
    entry.getFunctionList = getFunctionList;
    std::memcpy(entry.path, path, std::strlen(path) + 1);
    return true;
}

void Notify(const std::string& path, bool responsive)
{
    if (responsive) {
        Logger_Log("%s. pkcs#11 library ->%s responds again.\n", kWatchdog, path.c_str());
        Logger_SystemLog(LOG_NOTICE, "Smart card module %s responds again", path.c_str());
    }
    std::function<void(const std::string&, bool)> listener;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        listener = responsivenessListener;
    }
    if (listener)
        listener(path, responsive);
}

// Marks the modules whose lease outlived its bound, then, without the lock, answers their
// commands and tells the listener.
void WatchdogPass()
{
    std::vector<std::pair<std::string, std::shared_ptr<CommandWatch>>> stalled;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < amountOfProviders; ++i) {
            PROVIDER& entry = providers[i];
            if (entry.depth == 0 || entry.unresponsive || now - entry.heldSince < entry.bound)
                continue;
            entry.unresponsive = true;
            Logger_Log("%s.[ERROR]. pkcs#11 library ->%s has not returned from a call for %lld ms. Marked "
                       "unresponsive until it returns.\n",
                       kWatchdog, entry.path,
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.heldSince).count()));
            Logger_SystemLog(LOG_WARNING, "Smart card module %s does not respond", entry.path);
            stalled.emplace_back(entry.path, entry.holderCommand);
        }
    }
    if (stalled.empty())
        return;
    // Threads waiting for a stalled module give up now.
    moduleFreed.notify_all();
    for (auto& [path, command] : stalled) {
        if (command)
            command->Expire();
        Notify(path, false);
    }
}

void WatchdogThread()
{
    std::unique_lock<std::mutex> lock(registryMutex);
    while (!watchdogStop) {
        watchdogWake.wait_for(lock, WATCHDOG_PERIOD, [] { return watchdogStop; });
        if (watchdogStop)
            break;
        lock.unlock();
        RunGuarded(kWatchdog, WatchdogPass);
        lock.lock();
    }
}

void StartWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (watchdog.joinable())
            return;
        watchdogStop = false;
    }
    try {
        watchdog = std::thread(WatchdogThread);
    } catch (const std::system_error& error) {
        Logger_Log("%s.[ERROR]. Can not start the module watchdog: %s\n", kInitialize, error.what());
    }
}

void StopWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        watchdogStop = true;
    }
    watchdogWake.notify_all();
    if (watchdog.joinable() && watchdog.get_id() != std::this_thread::get_id())
        watchdog.join();
}

} // namespace

void SetCallBound(std::chrono::milliseconds bound)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    callBound = bound;
}

void SetResponsivenessListener(std::function<void(const std::string& path, bool responsive)> listener)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    responsivenessListener = std::move(listener);
}

void Initialize(const char (*paths)[PROVIDER_PATH_SIZE], int pathCount)
{
    const LogScope scope(kInitialize);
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
    StartWatchdog();
}

void Finalize(std::chrono::milliseconds maxWait)
{
    StopWatchdog();
    std::unique_lock<std::mutex> lock(registryMutex);
    leasesAllowed = false;
    moduleFreed.notify_all();
    const LogScope scope(kFinalize);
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
    std::unique_lock<std::mutex> lock(registryMutex);
    if (!leasesAllowed)
        return ProviderLease(LeaseRefusal::ShuttingDown);
    PROVIDER* entry = FindLocked(path);
    if (entry == nullptr)
        return ProviderLease(LeaseRefusal::NotLoaded);
    const std::thread::id self = std::this_thread::get_id();
    // Counted before waiting for the module, so Finalize also waits for threads queued here.
    ++leasesInFlight;
    moduleFreed.wait(lock, [&] {
        return entry->depth == 0 || entry->owner == self || entry->unresponsive || !leasesAllowed;
    });
    const LeaseRefusal refusal = !leasesAllowed         ? LeaseRefusal::ShuttingDown
                                 : entry->owner == self ? LeaseRefusal::None
                                 : entry->unresponsive  ? LeaseRefusal::Unresponsive
                                                        : LeaseRefusal::None;
    if (refusal != LeaseRefusal::None) {
        if (--leasesInFlight == 0)
            leasesDrained.notify_all();
        return ProviderLease(refusal);
    }
    bool startAgain = false;
    if (entry->depth++ == 0) {
        entry->owner = self;
        entry->heldSince = std::chrono::steady_clock::now();
        entry->bound = callBound;
        entry->holderCommand = CommandWatch::Current();
        startAgain = !entry->initialized;
    }
    lock.unlock();
    ProviderLease lease(entry);
    // Called by the lease's holder alone, as every call into the module is.
    if (startAgain) {
        const CK_RV rv = entry->functionList->C_Initialize(nullptr);
        if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            Logger_Log("%s. pkcs#11 library ->%s started again.\n", kRestart, entry->path);
            std::lock_guard<std::mutex> relock(registryMutex);
            entry->initialized = true;
        }
    }
    return lease;
}

TokenResult Restart(const ProviderLease& lease)
{
    PROVIDER* entry = lease.get();
    if (entry == nullptr)
        return TokenResult::FromModule(CKR_CRYPTOKI_NOT_INITIALIZED);
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        // An outer lease of this thread may have a session open on the module.
        if (entry->depth != 1)
            return TokenResult::FromModule(CKR_SESSION_EXISTS);
    }
    CK_RV rv = entry->functionList->C_Finalize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
        Logger_Log("%s.[WARNING].C_Finalize() failed ( %08X) for ->%s.\n", kRestart, static_cast<unsigned>(rv),
                   entry->path);
        return TokenResult::FromModule(rv, "C_Finalize");
    }
    rv = entry->functionList->C_Initialize(nullptr);
    if (rv != CKR_OK)
        Logger_Log("%s.[ERROR].C_Initialize() failed ( %08X) for ->%s. Its next operation starts it again.\n", kRestart,
                   static_cast<unsigned>(rv), entry->path);
    std::lock_guard<std::mutex> lock(registryMutex);
    entry->initialized = rv == CKR_OK;
    return TokenResult::FromModule(rv, "C_Initialize");
}

ProviderLease::ProviderLease(PROVIDER* provider) noexcept
    : provider_(provider)
{
}

ProviderLease::ProviderLease(LeaseRefusal refusal) noexcept
    : refusal_(refusal)
{
}

ProviderLease::ProviderLease(ProviderLease&& other) noexcept
    : provider_(std::exchange(other.provider_, nullptr))
    , refusal_(other.refusal_)
{
}

ProviderLease& ProviderLease::operator=(ProviderLease&& other) noexcept
{
    if (this != &other) {
        Release();
        provider_ = std::exchange(other.provider_, nullptr);
        refusal_ = other.refusal_;
    }
    return *this;
}

ProviderLease::~ProviderLease()
{
    Release();
}

void ProviderLease::CallStarts() const
{
    if (provider_ == nullptr)
        return;
    std::lock_guard<std::mutex> lock(registryMutex);
    provider_->heldSince = std::chrono::steady_clock::now();
    provider_->bound = callBound; // a longer bound was for the one call it was raised for
}

void ProviderLease::ExpectLongCall(std::chrono::milliseconds atLeast) const
{
    if (provider_ == nullptr)
        return;
    std::lock_guard<std::mutex> lock(registryMutex);
    // Counted from now: the call itself gets the whole longer bound.
    provider_->heldSince = std::chrono::steady_clock::now();
    provider_->bound = std::max(callBound * LONG_CALL_FACTOR, atLeast);
}

void ProviderLease::Release() noexcept
{
    if (provider_ == nullptr)
        return;
    PROVIDER* entry = std::exchange(provider_, nullptr);
    bool recovered = false;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (--entry->depth == 0) {
            entry->owner = std::thread::id();
            entry->holderCommand.reset();
            recovered = entry->unresponsive;
            entry->unresponsive = false;
            if (recovered)
                path = entry->path;
        }
        if (--leasesInFlight == 0)
            leasesDrained.notify_all();
    }
    moduleFreed.notify_all();
    if (recovered)
        RunGuarded("TokensToolsPKCS11::ProviderLease::Release()", [&] { Notify(path, true); });
}

} // namespace ModuleRegistry
