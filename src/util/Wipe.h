#pragma once

#include <openssl/crypto.h>

#include <string>
#include <tuple>
#include <vector>

// The one way to wipe a text that held a secret (a key, a PIN, a PUK): overwritten before its
// memory goes back to the heap, then emptied.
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

// Wipes the texts it watches (strings or lists of them) when it goes out of scope, on every path.
// Holds only references: making one can not fail.
template <class... Texts>
class ScopedWipe {
public:
    explicit ScopedWipe(Texts&... watched) noexcept
        : texts(watched...)
    {
    }
    ~ScopedWipe()
    {
        std::apply([](auto&... each) { (WipeString(each), ...); }, texts);
    }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    std::tuple<Texts&...> texts;
};
