/*
 * Holds the per-credential state that the protocol side fills in. It turns the too-long and failed
 * flags into bit masks, with bit i for credential i. It counts UTF-8 characters in a decrypted
 * value, and wipes every value buffer when the set is destroyed.
 */
#include "token/Credentials.h"

#include "util/Utf8Utils.h"

#include <openssl/crypto.h>
#include <string_view>

namespace CardManagement {

Credentials::Credentials(size_t count)
    : credentials(count)
{
}

Credentials::~Credentials()
{
    for (Credential& credential : credentials)
        credential.value.Wipe();
}

unsigned Credentials::TooLongMask() const
{
    unsigned mask = 0;
    for (size_t i = 0; i < credentials.size(); ++i)
        mask |= credentials[i].tooLong ? (1u << i) : 0u;
    return mask;
}

unsigned Credentials::FailedMask() const
{
    unsigned mask = 0;
    for (size_t i = 0; i < credentials.size(); ++i)
        mask |= credentials[i].failed ? (1u << i) : 0u;
    return mask;
}

int32_t Credentials::Chars(size_t i) const
{
    const Credential& credential = credentials[i];
    // Only the first length bytes of the buffer are counted, not the whole MAX_VALUE array.
    return Utf8Utils::Len(std::string_view(reinterpret_cast<const char*>(credential.value.data()), credential.length));
}

} // namespace CardManagement
