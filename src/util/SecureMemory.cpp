#include "util/SecureMemory.h"

#include <mutex>

namespace SecureMemory {

namespace {

// Far more than the secrets held at once: 8 connections' keys and the credentials of their
// running commands take a few KiB; also below the 64 KiB many systems let a user lock.
constexpr size_t HEAP_BYTES = 32 * 1024;
constexpr int MIN_BLOCK = 16;

std::once_flag once;
bool locked = false;

} // namespace

bool Init()
{
    std::call_once(once, [] { locked = CRYPTO_secure_malloc_init(HEAP_BYTES, MIN_BLOCK) == 1; });
    return locked;
}

bool Locked()
{
    return CRYPTO_secure_malloc_initialized() == 1;
}

} // namespace SecureMemory
