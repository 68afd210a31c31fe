#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <p11-kit/pkcs11.h>

#include "token/TokenResult.h"

// p11-kit maps its own field names onto the standard ones with object-like macros; the plain
// words among them would also rename std::chrono's count(), std::optional's value() and the like
// in every file that includes this one. Only the standard names are used here.
#undef count
#undef value
#undef value_len
#undef params
#undef parameter
#undef parameter_len
#undef reserved
#undef slot_id

class CommandWatch;

// The loaded PKCS#11 modules, found by the path text under which the configuration names them.
// Initialize fills the table at start-up and Finalize empties it at shutdown; token operations
// reach a module only through a ProviderLease, so Finalize never unloads a module in use.
//
// Modules are initialised without locking arguments and called by one thread at a time: OpenSC,
// asked to lock for itself, deadlocks inside its own mutexes when a card is pulled during a call.
// A watchdog marks a module unresponsive when one call has taken longer than its bound: the
// command behind that lease is answered as stalled, leases on the module are refused at once
// until the stalled call returns, and other modules go on.
namespace ModuleRegistry {

constexpr int MAX_PROVIDERS = 16;
// The most bytes a module may make us allocate for one value or list: far above what any
// attribute here needs, so a larger length is taken as a faulty module (CKR_HOST_MEMORY).
constexpr CK_ULONG MAX_MODULE_BYTES = 16 * 1024 * 1024;
constexpr int PROVIDER_PATH_SIZE = 128; // holds at most 127 bytes of text

// How long one lease may hold a module before the module counts as stalled. A card answers a
// listing in a few seconds (OpenSC reads every object of a PIV card in about 1.6 s); on-card RSA key
// generation takes 10 to 60 s on slow cards, so a lease that generates keys gets
// LONG_CALL_FACTOR times the bound.
constexpr std::chrono::milliseconds DEFAULT_CALL_BOUND {std::chrono::seconds(30)};
constexpr int LONG_CALL_FACTOR = 6;

struct PROVIDER {
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR functionList = nullptr;
    CK_C_GetFunctionList getFunctionList = nullptr;
    char path[PROVIDER_PATH_SIZE] = {};
    // The thread whose lease holds the module, and how many leases it holds (a walk may lease a
    // module listed twice). Written under the registry's mutex.
    std::thread::id owner;
    int depth = 0;
    std::chrono::steady_clock::time_point heldSince;
    std::chrono::milliseconds bound {0};
    std::shared_ptr<CommandWatch> holderCommand;
    bool unresponsive = false;
    // False after a Restart whose C_Initialize failed: the next lease starts it again.
    bool initialized = true;
};

// Why AcquireProvider handed out an empty lease.
enum class LeaseRefusal { None, NotLoaded, Unresponsive, ShuttingDown };

// Loads, in order, at most MAX_PROVIDERS of the given paths; a module that cannot be loaded or
// initialised is logged and skipped. Modules are initialised with C_Initialize(NULL) and the
// watchdog starts.
void Initialize(const char (*paths)[PROVIDER_PATH_SIZE], int pathCount);

// The bound of an ordinary lease (DEFAULT_CALL_BOUND until set); applies to leases taken later.
void SetCallBound(std::chrono::milliseconds bound);

// Told, from the watchdog's thread or a releasing one, when a module stops answering (false) and
// when it answers again (true). The log and the system log are written either way.
void SetResponsivenessListener(std::function<void(const std::string& path, bool responsive)> listener);

// Stops the watchdog and new leases, waits up to maxWait for the leases still alive, then calls C_Finalize and
// unloads every module. If leases outlive the wait, the modules stay loaded (a thread may still
// be inside one) and only the table is emptied.
void Finalize(std::chrono::milliseconds maxWait = std::chrono::seconds(3));

// The entry whose path equals the text byte for byte, or null.
PROVIDER* GetProvider(const char* path);

// The number of entries in use.
int ProviderCount();

// One token operation's right to call into a module: while a lease is alive its module stays
// loaded and no other thread calls into it.
class ProviderLease {
public:
    ProviderLease() = default;
    ProviderLease(ProviderLease&& other) noexcept;
    ProviderLease& operator=(ProviderLease&& other) noexcept;
    ProviderLease(const ProviderLease&) = delete;
    ProviderLease& operator=(const ProviderLease&) = delete;
    ~ProviderLease();

    explicit operator bool() const { return provider_ != nullptr; }
    PROVIDER* operator->() const { return provider_; }
    PROVIDER* get() const { return provider_; }
    CK_FUNCTION_LIST_PTR functions() const { return provider_ ? provider_->functionList : nullptr; }
    // For an empty lease: why it is empty.
    LeaseRefusal refusal() const { return refusal_; }

    // The lease is about to make a call that may take long on a slow card (key generation), or
    // that waits for a person (a login typed on a PIN-pad reader): the bound grows to
    // LONG_CALL_FACTOR times the ordinary one, or to atLeast when that is longer.
    void ExpectLongCall(std::chrono::milliseconds atLeast = std::chrono::milliseconds(0)) const;

    // A call into the module begins: the bound counts from here. A request that makes many calls
    // (a signature per hash) is watched call by call, so one that keeps making progress is never
    // taken for a stalled module, however long it runs.
    void CallStarts() const;

private:
    friend ProviderLease AcquireProvider(const char* path);
    explicit ProviderLease(PROVIDER* provider) noexcept;
    explicit ProviderLease(LeaseRefusal refusal) noexcept;
    void Release() noexcept;

    PROVIDER* provider_ = nullptr;
    LeaseRefusal refusal_ = LeaseRefusal::None;
};

// A lease on the module loaded under exactly this path. Waits while another thread holds the
// module; empty at once when there is none, when it is unresponsive, or when Finalize has begun.
ProviderLease AcquireProvider(const char* path);

// Ends the module's state in this process and starts it again (C_Finalize, then C_Initialize), so
// that what it answers next is read from the cards, not remembered. Only for the one lease of its
// thread on the module, with no session of it open, since every session of the process ends:
// CKR_SESSION_EXISTS otherwise. A module that fails to start again is started by its next lease.
TokenResult Restart(const ProviderLease& lease);

} // namespace ModuleRegistry
