/*
 * Builds DER SubjectPublicKeyInfo encodings with OpenSSL 3. The RSA path turns a raw modulus into
 * a key through a parameter builder and EVP_PKEY_fromdata. The EC path decodes curve parameters
 * into a key and sets its encoded point. Both paths end in EncodePublicKey, which serializes with
 * i2d_PUBKEY. Each public GetDER keeps its own static ResultMemo keyed by the input bytes, so a
 * repeated input skips OpenSSL. Any failed step gives an empty vector, and the memo stores that
 * too.
 */
#include "util/PublicKeyUtilsSubjectPublicKeyInfo.h"

#include "util/OpenSslPtr.h"
#include "util/ResultMemo.h"

#include <climits>
#include <openssl/core_names.h>

namespace PublicKeyUtilsSubjectPublicKeyInfo {

namespace {

// With der null, i2d_PUBKEY allocates the output and points der at it. The bytes are copied into
// the vector, and owned frees the buffer on return.
std::vector<unsigned char> EncodePublicKey(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        return {};
    OpenSslBytes owned(der);
    return std::vector<unsigned char>(der, der + length);
}

using Der = std::vector<unsigned char>;

std::string_view View(const unsigned char* bytes, size_t length)
{
    return {reinterpret_cast<const char*>(bytes), length};
}

Der EncodeRsa(const std::vector<unsigned char>& modulus)
{
    // BN_bin2bn takes an int length, hence the INT_MAX bound.
    if (modulus.empty() || modulus.size() > INT_MAX)
        return {};
    static const unsigned char exponentBytes[] = {0x01, 0x00, 0x01};
    BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BignumPtr e(BN_bin2bn(exponentBytes, sizeof exponentBytes, nullptr));
    OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    // If the big numbers, the builder or either push fails, the result is empty; the owners
    // release whatever was already made.
    if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return {};
    OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // key stays a raw pointer until EVP_PKEY_fromdata succeeds; owned takes it only after that.
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1
        || EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return {};
    EvpPkeyPtr owned(key);
    return EncodePublicKey(key);
}

Der EncodeEc(const unsigned char* params, size_t paramsLength, const unsigned char* point, size_t pointLength)
{
    // The d2i functions take long lengths, hence the LONG_MAX bounds.
    if (params == nullptr || point == nullptr || paramsLength > LONG_MAX || pointLength > LONG_MAX)
        return {};
    // d2i functions move the cursor past what they read, so a copy is passed and params keeps
    // pointing at the start.
    const unsigned char* cursor = params;
    // This key holds only the curve; the point is set on it below.
    EvpPkeyPtr key(d2i_KeyParams(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(paramsLength)));
    if (!key)
        return {};
    cursor = point;
    Asn1OctetStringPtr octets(d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(pointLength)));
    if (!octets)
        return {};
    // The point is the octet string's content without its DER tag and length.
    if (EVP_PKEY_set1_encoded_public_key(key.get(), ASN1_STRING_get0_data(octets.get()),
                                         static_cast<size_t>(ASN1_STRING_length(octets.get())))
        != 1)
        return {};
    return EncodePublicKey(key.get());
}

} // namespace

std::vector<unsigned char> GetDER(const std::vector<unsigned char>& modulus)
{
    // The modulus bytes themselves are the memo key.
    static ResultMemo<Der> memo;
    return memo.Get(View(modulus.data(), modulus.size()), [&] { return EncodeRsa(modulus); });
}

std::vector<unsigned char> GetDER(const unsigned char* params, size_t paramsLength, const unsigned char* point,
                                  size_t pointLength)
{
    if (params == nullptr || point == nullptr)
        return {};
    // Parts above 4096 bytes skip the memo, so no long key string is built for them.
    if (paramsLength > 4096 || pointLength > 4096)
        return EncodeEc(params, paramsLength, point, pointLength); // too large to remember
    // The parameters' length goes first, so no two pairs make the same key.
    std::string key = std::to_string(paramsLength) + ":";
    key.append(View(params, paramsLength)).append(View(point, pointLength));
    // This memo is separate from the RSA overload's, so RSA and EC inputs never share entries.
    static ResultMemo<Der> memo;
    return memo.Get(key, [&] { return EncodeEc(params, paramsLength, point, pointLength); });
}

} // namespace PublicKeyUtilsSubjectPublicKeyInfo
