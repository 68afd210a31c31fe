/*
 * Runs card listing and signing against a SoftHSM2 token that holds one RSA and one EC key pair,
 * each with its own issued certificate, and checks every result separately with OpenSSL. The
 * fixture generates the keys, issues and stores the certificates, and then builds a SignerModules
 * over the SoftHSM2 module. The tests call CardSigning directly for listing and signing, and go
 * through SignerHandler for the JSON command path. Helpers hash text, encode it as Base64, take
 * the public key out of a DER certificate, and verify or recover signatures, so the checks do not
 * depend on the signer's own view of its output.
 */
#include "CertificateFactory.h"
#include "SignerModules.h"
#include "SoftHsm.h"
#include "TestSupport.h"
#include "protocol/SignerHandler.h"
#include "token/CardSigning.h"
#include "util/Base64Utils.h"
#include "util/OpenSslPtr.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>
#include <vector>

// Signing with SoftHSM2, a real module: every signature must verify with OpenSSL against the
// public key of the certificate that was asked for.

using namespace TestSupport;

namespace {

using Bytes = std::vector<unsigned char>;

// One hash algorithm in the signer's terms, with a name for test traces, the OpenSSL digest used
// to hash and verify, and the bytes an RSA signature must hold right before the hash.
struct Digest {
    CardRecords::HASH_TYPE type;
    const char* name;
    const EVP_MD* (*md)();
    Bytes prefix;
};

// A function-local static built on first call, so every test walks the same four digests in the
// same order.
const std::vector<Digest>& Digests()
{
    static const std::vector<Digest> digests = {
        {CardRecords::HASH_SHA1,
         "SHA1",
         EVP_sha1,
         {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
        {CardRecords::HASH_SHA256,
         "SHA-256",
         EVP_sha256,
         {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
          0x20}},
        {CardRecords::HASH_SHA384,
         "SHA-384",
         EVP_sha384,
         {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
          0x30}},
        {CardRecords::HASH_SHA512,
         "SHA-512",
         EVP_sha512,
         {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
          0x40}},
    };
    return digests;
}

// The buffer is sized for the largest digest OpenSSL can produce and then cut to the length
// EVP_Digest reports.
Bytes Hash(const EVP_MD* md, const std::string& text)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

std::string Base64(const Bytes& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

// d2i_X509 advances the pointer it is given, so a copy of the data pointer is passed. A
// certificate that fails to parse yields a null key, which the tests stop on with ASSERT_TRUE.
EvpPkeyPtr PublicKeyOf(const Bytes& certificateDer)
{
    const unsigned char* cursor = certificateDer.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificateDer.size())));
    return EvpPkeyPtr(certificate ? X509_get_pubkey(certificate.get()) : nullptr);
}

// PKCS #1 v1.5 verification of a signature over hash with the digest md.
bool VerifyRsa(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash, const Bytes& signature)
{
    // The raw hash is passed, not the message. Because a signature digest is set, OpenSSL puts
    // that digest's prefix before the hash when comparing, so a signature with a wrong or absent
    // prefix fails.
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    return EVP_PKEY_verify_init(context.get()) == 1
           && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1
           && EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1
           && EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

// What the card signed, recovered from an RSA signature: DigestInfo and hash.
Bytes RecoverRsa(EVP_PKEY* key, const Bytes& signature)
{
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    // 512 bytes covers keys up to 4096 bits. For the 2048-bit key, the recovered block is prefix
    // plus hash, e.g. 19 + 32 = 51 bytes for SHA-256.
    Bytes out(512);
    size_t length = out.size();
    // Any failing step returns an empty vector, which then differs from the expected hex in the
    // test.
    if (EVP_PKEY_verify_recover_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_verify_recover(context.get(), out.data(), &length, signature.data(), signature.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

// An ECDSA signature as PKCS#11 gives it (r || s), checked over the bare hash.
bool VerifyEcdsa(EVP_PKEY* key, const Bytes& hash, const Bytes& signature)
{
    // PKCS#11 gives r and s as two fixed-width halves, while OpenSSL verifies only DER, so the
    // signature is converted first. An empty conversion counts as a failed check, and the && keeps
    // OpenSSL from being called with it.
    const Bytes der = TestSupport::EcdsaSignatureToDer(signature);
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    // No digest is set on the context, so ECDSA is checked over the hash bytes exactly as given.
    return !der.empty() && EVP_PKEY_verify_init(context.get()) == 1
           && EVP_PKEY_verify(context.get(), der.data(), der.size(), hash.data(), hash.size()) == 1;
}

// Each test gets a fresh token. Ids "01" and "02" pair each key with its certificate, and only the
// EC certificate is issued with the last argument true, which the qualified listing below relies
// on.
class SignerSoftHsm : public testing::Test {
protected:
    void SetUp() override
    {
        hsm.generateKeyPair("rsa:2048", "01");
        hsm.generateKeyPair("EC:prime256v1", "02");
        const std::string rsaFile = hsm.issueCertificate(hsm.readPublicKey("01"), "/CN=SoftHSM RSA", false);
        const std::string ecFile = hsm.issueCertificate(hsm.readPublicKey("02"), "/CN=SoftHSM EC", true);
        hsm.writeCertificate(rsaFile, "01");
        hsm.writeCertificate(ecFile, "02");
        rsaCertificate = ReadBytes(rsaFile);
        ecCertificate = ReadBytes(ecFile);
        hsm.useInThisProcess();
        modules = std::make_unique<SignerModules>(std::vector<std::string> {SOFTHSM2_MODULE});
    }

    // user supplies the token's user PIN when a prompt comes and counts the prompts, which lets a
    // test check how often the PIN was asked for.
    LogCapture log;
    SoftHsm hsm {"Signer"};
    PinAnswer user {std::string(SoftHsm::USER_PIN)};
    std::unique_ptr<SignerModules> modules;
    Bytes rsaCertificate;
    Bytes ecCertificate;
};

} // namespace

// Both certificates must be listed, compared as sorted Base64 strings so the test does not depend
// on the order the token returns them in.
TEST_F(SignerSoftHsm, ListsTheCardsCertificates)
{
    std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
    EXPECT_EQ(CardSigning::GetCertificatesList(modules->Modules(), false, CardRecords::CERTIFICATES_ALL, certificates),
              0);
    std::vector<std::string> values;
    for (const auto& certificate : certificates)
        values.push_back(certificate.value);
    std::sort(values.begin(), values.end());
    std::vector<std::string> expected {Base64(rsaCertificate), Base64(ecCertificate)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);

    // The vector still holds the two earlier entries here, so a size of 1 requires the call to
    // replace its output, not append to it.
    EXPECT_EQ(CardSigning::GetCertificatesList(modules->Modules(), false, CardRecords::CERTIFICATES_QUALIFIED,
                                               certificates),
              0);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0].subject, "SoftHSM EC");
    EXPECT_TRUE(certificates[0].qualified);
}

TEST_F(SignerSoftHsm, RsaSignaturesVerifyAndCarryTheDigestInfo)
{
    const EvpPkeyPtr key = PublicKeyOf(rsaCertificate);
    ASSERT_TRUE(key);
    for (const Digest& digest : Digests()) {
        SCOPED_TRACE(digest.name);
        const Bytes first = Hash(digest.md(), "first document");
        const Bytes second = Hash(digest.md(), "second document");
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        // Two hashes go into one call. With four digests, the prompt count of 4 at the end means
        // one PIN entry per call, not per hash.
        ASSERT_EQ(CardSigning::SignHashes(modules->Modules(), Base64(rsaCertificate), digest.type,
                                          {Base64(first), Base64(second)}, signatures,
                                          CardSigning::Requester {nullptr, "wss://localhost/"}),
                  0);
        ASSERT_EQ(signatures.size(), 2u);
        const Bytes signature = Base64Utils::Decode(signatures[0].signature.c_str());
        // A 2048-bit key gives a 256-byte signature.
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(VerifyRsa(key.get(), digest.md(), first, signature));
        // The first signature must fail against the second hash, which shows that each signature
        // belongs to its own hash and that results come back in request order.
        EXPECT_FALSE(VerifyRsa(key.get(), digest.md(), second, signature));
        EXPECT_TRUE(VerifyRsa(key.get(), digest.md(), second, Base64Utils::Decode(signatures[1].signature.c_str())));
        // The expected recovered block is the digest's prefix followed by the first hash.
        Bytes digestInfo = digest.prefix;
        digestInfo.insert(digestInfo.end(), first.begin(), first.end());
        EXPECT_EQ(ToHex(RecoverRsa(key.get(), signature)), ToHex(digestInfo));
    }
    EXPECT_EQ(user.asked(), 4);
}

// The hash type is still passed along, but verification uses the bare hash, since ECDSA signs the
// hash bytes directly.
TEST_F(SignerSoftHsm, EcSignaturesVerifyOverTheBareHash)
{
    const EvpPkeyPtr key = PublicKeyOf(ecCertificate);
    ASSERT_TRUE(key);
    for (const Digest& digest : Digests()) {
        SCOPED_TRACE(digest.name);
        const Bytes hash = Hash(digest.md(), "a document");
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        ASSERT_EQ(CardSigning::SignHashes(modules->Modules(), Base64(ecCertificate), digest.type, {Base64(hash)},
                                          signatures, CardSigning::Requester {nullptr, "wss://localhost/"}),
                  0);
        ASSERT_EQ(signatures.size(), 1u);
        const Bytes signature = Base64Utils::Decode(signatures[0].signature.c_str());
        // On P-256, r and s take 32 bytes each, so 64 in all.
        EXPECT_EQ(signature.size(), 64u);
        EXPECT_TRUE(VerifyEcdsa(key.get(), hash, signature));
    }
}

TEST_F(SignerSoftHsm, ThroughTheHandler)
{
    const Bytes hash = Hash(EVP_sha256(), "handler");
    SignerHandler handler(this, modules->Modules(), "wss://localhost/");
    std::string response;
    // The request names the hash type by its display name and carries the certificate and the hash
    // as Base64.
    const std::string request = R"({"command":"sign_hash","certificate":")" + Base64(ecCertificate)
                                + R"(","hash_type":"SHA-256","hashes":[")" + Base64(hash) + R"("]})";
    response = handler.ProcessCommand(ServerMessage(request));
    std::string escaped; // as the JSON writer puts it
    for (char c : Base64(hash))
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    // Only the response up to the signature value is compared, and the signature itself is left
    // unchecked here.
    const std::string prefix = R"({ "status": "ok", "result": [ { "hash": ")" + escaped + R"(", "signature": ")";
    ASSERT_EQ(response.compare(0, prefix.size(), prefix), 0) << response;

    // The same request with a wrong PIN must come back as authentication_failed with this exact
    // comment.
    user.set("654321");
    response = handler.ProcessCommand(ServerMessage(request));
    EXPECT_EQ(
        response,
        R"({ "status": "authentication_failed", "comment": "User entered incorrect PIN code or PIN code is locked." })");
}
