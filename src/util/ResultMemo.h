#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// Remembers what a pure function gave for the last few inputs (byte strings). The same keys and
// certificates are read from a card again and again, and OpenSSL 3 takes long to decode and
// encode them; what it gave last time is the same answer. Bounded: at most Capacity entries
// with keys up to MaxKeyBytes; a larger input is computed every time.
template <class Result, size_t Capacity = 64, size_t MaxKeyBytes = 8192>
class ResultMemo {
public:
    template <class Compute>
    Result Get(std::string_view key, Compute compute)
    {
        if (key.size() > MaxKeyBytes)
            return compute();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (const auto found = entries.find(std::string(key)); found != entries.end())
                return found->second;
        }
        Result result = compute();
        std::lock_guard<std::mutex> lock(mutex);
        // Full: start over rather than track ages; a card holds few objects.
        if (entries.size() >= Capacity)
            entries.clear();
        entries.emplace(std::string(key), result);
        return result;
    }

private:
    std::mutex mutex;
    std::unordered_map<std::string, Result> entries;
};
