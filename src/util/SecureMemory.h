#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <utility>

// Memory for secrets (connection keys, PINs, PUKs): OpenSSL's secure heap, whose pages are locked
// in RAM (never swapped out) and left out of core dumps, and wiped whenever a buffer goes back.
namespace SecureMemory {

// Sets the secure heap up, once, before the first secret is held. Where the system refuses (a
// low RLIMIT_MEMLOCK) secrets stay in the ordinary heap, still wiped on every path: false then.
bool Init();

// Whether secrets now live in the secure heap.
bool Locked();

} // namespace SecureMemory

// A fixed number of T for a secret, zeroed when made and wiped when freed. Move-only: a secret is
// never copied behind our back.
template <class T, size_t N>
class SecureArray {
public:
    SecureArray()
        : items(static_cast<T*>(OPENSSL_secure_zalloc(sizeof(T) * N)))
    {
        if (items == nullptr)
            throw std::bad_alloc();
    }
    ~SecureArray()
    {
        if (items != nullptr)
            OPENSSL_secure_clear_free(items, sizeof(T) * N);
    }
    SecureArray(SecureArray&& other) noexcept
        : items(std::exchange(other.items, nullptr))
    {
    }
    SecureArray& operator=(SecureArray&& other) noexcept
    {
        std::swap(items, other.items);
        return *this;
    }
    SecureArray(const SecureArray&) = delete;
    SecureArray& operator=(const SecureArray&) = delete;

    T* data() { return items; }
    const T* data() const { return items; }
    operator T*() { return items; }
    operator const T*() const { return items; }
    // As the array it is, for interfaces that take one by reference.
    T (&array())[N] { return *reinterpret_cast<T(*)[N]>(items); }
    constexpr size_t size() const { return N; }
    constexpr size_t bytes() const { return sizeof(T) * N; }
    // Overwrites the contents with zeros, keeping the buffer.
    void Wipe() { OPENSSL_cleanse(items, bytes()); }

private:
    T* items;
};
