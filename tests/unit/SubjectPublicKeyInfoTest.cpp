/*
 * Checks that PublicKeyUtilsSubjectPublicKeyInfo builds the same DER public key structure that
 * OpenSSL's i2d_PUBKEY writes for freshly generated keys. One overload takes a bare RSA modulus;
 * the other takes curve parameters and an EC point wrapped as an OCTET STRING. The raw key parts
 * are read back through OpenSSL parameters and the result is compared byte for byte with OpenSSL's
 * own encoding, alongside the inputs that must give an empty result.
 */
#include "util/OpenSslPtr.h"
#include "util/PublicKeyUtilsSubjectPublicKeyInfo.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Turns each pair of hex digits into a byte. A trailing odd digit is ignored, because the loop
// needs both characters of a pair.
Bytes Hex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// With a curve, the variadic keygen takes the curve name; without one, it takes an RSA bit count,
// which EVP_PKEY_Q_keygen reads as a size_t, hence the cast.
EvpPkeyPtr Generate(const char* type, const char* curve = nullptr)
{
    EvpPkeyPtr key(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(2048)));
    return key;
}

// Given a null pointer, i2d_PUBKEY allocates the buffer itself. OpenSslBytes owns it, so it is
// freed after the bytes are copied into the returned vector.
Bytes Der(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    OpenSslBytes owned(der);
    return Bytes(der, der + length);
}

} // namespace

TEST(SubjectPublicKeyInfo, RsaModulusGivesTheStandardEncodingWithExponent65537)
{
    EvpPkeyPtr key = Generate("RSA");
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    BignumPtr modulus(n);
    // BN_bn2bin writes the minimal big-endian form with no leading zero byte, which the padded
    // case below then adds by hand.
    Bytes bytes(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());

    const Bytes der = PublicKeyUtilsSubjectPublicKeyInfo::GetDER(bytes);
    EXPECT_EQ(der, Der(key.get())); // OpenSSL's own key uses 65537 too
    ASSERT_EQ(der.size(), 294u);
    EXPECT_EQ(Bytes(der.begin(), der.begin() + 19), Hex("30820122300D06092A864886F70D0101010500"));
    EXPECT_EQ(Bytes(der.end() - 5, der.end()), Hex("0203010001"));

    Bytes padded = bytes;
    padded.insert(padded.begin(), 0x00);
    // A leading zero byte on the modulus must not change the result, and an empty modulus must
    // give an empty vector.
    EXPECT_EQ(PublicKeyUtilsSubjectPublicKeyInfo::GetDER(padded), der);
    EXPECT_TRUE(PublicKeyUtilsSubjectPublicKeyInfo::GetDER(Bytes {}).empty());
}

TEST(SubjectPublicKeyInfo, EcPointInItsOctetStringGivesTheStandardEncoding)
{
    // Each case has the curve parameters as hex and the expected total length of the DER output.
    const struct {
        const char* curve;
        std::string params;
        size_t size;
    } cases[] = {
        {"P-256", "06082A8648CE3D030107", 91},
        {"P-384", "06052B81040022", 120},
        {"P-521", "06052B81040023", 158},
        {"brainpoolP256r1", "06092B2403030208010107", 92},
    };
    for (const auto& c : cases) {
        EvpPkeyPtr key = Generate("EC", c.curve);
        size_t pointLength = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pointLength), 1);
        Bytes point(pointLength);
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                                  &pointLength),
                  1);
        // DER OCTET STRING wrapping: tag 0x04, then the length, with the extra 0x81 byte once the
        // length exceeds 127, e.g. for the 133-byte P-521 point.
        Bytes wrapped = {0x04};
        if (point.size() > 127)
            wrapped.push_back(0x81);
        wrapped.push_back(static_cast<unsigned char>(point.size()));
        wrapped.insert(wrapped.end(), point.begin(), point.end());
        const Bytes params = Hex(c.params);

        const Bytes der =
            PublicKeyUtilsSubjectPublicKeyInfo::GetDER(params.data(), params.size(), wrapped.data(), wrapped.size());
        EXPECT_EQ(der, Der(key.get())) << c.curve;
        EXPECT_EQ(der.size(), c.size) << c.curve;
        // Without its OCTET STRING wrapper the point is refused.
        EXPECT_TRUE(PublicKeyUtilsSubjectPublicKeyInfo::GetDER(params.data(), params.size(), point.data(), point.size())
                        .empty())
            << c.curve;
    }
}

TEST(SubjectPublicKeyInfo, CompressedPointsStayCompressedAndUnknownCurvesFail)
{
    EvpPkeyPtr key = Generate("EC", "P-256");
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes full(length);
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, full.data(), full.size(), &length);
    ASSERT_EQ(full.size(), 65u);
    // 04 X Y compressed: 02 or 03 (the parity of Y) followed by X.
    Bytes point = {static_cast<unsigned char>((full.back() & 1) ? 0x03 : 0x02)};
    point.insert(point.end(), full.begin() + 1, full.begin() + 33);
    ASSERT_EQ(point.size(), 33u);
    // 33 is below 128, so a single length byte is enough.
    Bytes wrapped = {0x04, 33};
    wrapped.insert(wrapped.end(), point.begin(), point.end());
    const Bytes params = Hex("06082A8648CE3D030107");
    const Bytes der =
        PublicKeyUtilsSubjectPublicKeyInfo::GetDER(params.data(), params.size(), wrapped.data(), wrapped.size());
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(der.size(), 59u);
    // The compressed point must appear unchanged at the end, not expanded to the full form.
    EXPECT_EQ(Bytes(der.end() - 33, der.end()), point);

    // Parameters naming no known curve, and parameters that are not well formed, must both give an
    // empty result.
    const Bytes unknown = Hex("06052B8104FF01");
    EXPECT_TRUE(
        PublicKeyUtilsSubjectPublicKeyInfo::GetDER(unknown.data(), unknown.size(), wrapped.data(), wrapped.size())
            .empty());
    const Bytes garbage = Hex("0102");
    EXPECT_TRUE(
        PublicKeyUtilsSubjectPublicKeyInfo::GetDER(garbage.data(), garbage.size(), wrapped.data(), wrapped.size())
            .empty());
}
