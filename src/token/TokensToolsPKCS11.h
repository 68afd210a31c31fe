#pragma once

#include <chrono>
#include <mutex>

#include <p11-kit/pkcs11.h>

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

// The loaded PKCS#11 modules, found by the path text under which the configuration names them.
// Initialize fills the table at start-up and Finalize empties it at shutdown; token operations
// reach a module only through a ProviderLease, so Finalize never unloads a module in use.
namespace TokensToolsPKCS11 {

constexpr int MAX_PROVIDERS = 16;
// The most bytes a module may make us allocate for one value or list: far above what any
// attribute here needs, so a larger length is taken as a faulty module (CKR_HOST_MEMORY).
constexpr CK_ULONG MAX_MODULE_BYTES = 16 * 1024 * 1024;
constexpr int PROVIDER_PATH_SIZE = 128; // holds at most 127 bytes of text

struct PROVIDER {
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR functionList = nullptr;
    CK_C_GetFunctionList getFunctionList = nullptr;
    char path[PROVIDER_PATH_SIZE] = {};
    // The module refused CKF_OS_LOCKING_OK (CKR_CANTLOCK) and was initialised for a single
    // thread: every lease on it holds callMutex.
    bool serialized = false;
    std::mutex callMutex;
};

// Loads, in order, at most MAX_PROVIDERS of the given paths; a module that cannot be loaded or
// initialised is logged and skipped. Modules are initialised with CKF_OS_LOCKING_OK.
void Initialize(const char (*paths)[PROVIDER_PATH_SIZE], int pathCount);

// Stops new leases, waits up to maxWait for the leases still alive, then calls C_Finalize and
// unloads every module. If leases outlive the wait, the modules stay loaded (a thread may still
// be inside one) and only the table is emptied.
void Finalize(std::chrono::milliseconds maxWait = std::chrono::seconds(3));

// The entry whose path equals the text byte for byte, or null.
PROVIDER* GetProvider(const char* path);

// The number of entries in use.
int ProviderCount();

// One token operation's right to call into a module. While a lease is alive its module stays
// loaded; for a serialised module the lease also holds the module's call mutex, so a thread must
// not hold two leases on the same module at once.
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

private:
    friend ProviderLease AcquireProvider(const char* path);
    ProviderLease(PROVIDER* provider, std::unique_lock<std::mutex> callLock) noexcept;
    void Release() noexcept;

    PROVIDER* provider_ = nullptr;
    std::unique_lock<std::mutex> callLock_;
};

// A lease on the module loaded under exactly this path; empty when there is none or when
// Finalize has begun.
ProviderLease AcquireProvider(const char* path);

} // namespace TokensToolsPKCS11
