#pragma once

#include "util/SecureMemory.h"
#include "util/Utf8Utils.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace CardManagement {

// A clear PIN or PUK as the card takes it: in the secure heap, wiped when it goes.
struct Secret {
    static constexpr int MAX_VALUE = 48;

    SecureArray<unsigned char, MAX_VALUE> value;
    uint32_t length = 0;

    int32_t Bytes() const { return static_cast<int32_t>(length); }
    // UTF-8 characters; -1 when the bytes are not UTF-8.
    int32_t Chars() const
    {
        return Utf8Utils::Len(std::string_view(reinterpret_cast<const char*>(value.data()), length));
    }
};

// An operation's credentials, in the order its name says. Not const: PKCS#11 takes PINs by
// non-const pointer.
using Secrets = std::span<Secret>;

} // namespace CardManagement
