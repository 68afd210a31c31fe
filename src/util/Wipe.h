#pragma once

#include <openssl/crypto.h>

#include <functional>
#include <string>
#include <vector>

// Overwrites a text that held a secret (a key, a PUK) before its memory goes back to the heap.
inline void WipeString(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

inline void WipeString(std::vector<std::string>& texts)
{
    for (std::string& text : texts)
        WipeString(text);
}

// Wipes the texts it watches when it goes out of scope, on every path.
template <class... Texts>
class ScopedWipe {
public:
    explicit ScopedWipe(Texts&... texts)
        : wipe([&texts...] { (WipeString(texts), ...); })
    {
    }
    ~ScopedWipe() { wipe(); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    std::function<void()> wipe;
};
