#include "CertificateFactory.h"
#include "SignerModules.h"
#include "SoftHsm.h"
#include "TestSupport.h"
#include "VirtualCardKit.h"
#include "protocol/KOVIASigner.h"
#include "token/TokenToolsPKCS11Signer.h"
#include "token/TokensToolsPKCS11.h"
#include "util/Base64Utils.h"
#include "util/OpenSslPtr.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Signing with a card as most users have one: a virtual PIV card in a virtual reader of pcscd,
// reached through OpenSC's PKCS#11 module. The card counts PIN tries, locks, and marks its
// signature key (9C) CKA_ALWAYS_AUTHENTICATE. The tests run in order; the last one locks the PIN.

using namespace TestSupport;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* OPENSC_MODULE = VirtualCardKit::MODULE;
constexpr char CARD_PIN[] = "123456";

std::string Base64(const Bytes& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

Bytes Decode(const std::string& text)
{
    return Base64Utils::Decode(text.c_str());
}

Bytes Sha256(const std::string& text)
{
    Bytes out(32);
    EVP_Digest(text.data(), text.size(), out.data(), nullptr, EVP_sha256(), nullptr);
    return out;
}

EvpPkeyPtr PublicKeyOf(const std::string& certificateBase64)
{
    const Bytes der = Decode(certificateBase64);
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    return EvpPkeyPtr(certificate ? X509_get_pubkey(certificate.get()) : nullptr);
}

class VirtualCard : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (VirtualCardKit::SkipReason().empty())
            modules = std::make_unique<SignerModules>(std::vector<std::string> {OPENSC_MODULE});
    }

    static void TearDownTestSuite() { modules.reset(); }

    void SetUp() override { QUORVANE_SKIP_WITHOUT_VIRTUAL_CARD(); }

    // The card's certificates: the RSA one of 9A and the EC one of 9C.
    static void Certificates(std::string& rsa, std::string& ec)
    {
        std::vector<TokensTools::CERTIFICATE_TO_RETURN> certificates;
        ASSERT_EQ(TokenToolsPKCS11Signer::GetCertificatesList(false, TokensTools::CERTIFICATES_ALL, certificates), 0);
        for (const auto& certificate : certificates) {
            const EvpPkeyPtr key = PublicKeyOf(certificate.value);
            ASSERT_TRUE(key);
            (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? rsa : ec) = certificate.value;
        }
        ASSERT_FALSE(rsa.empty());
        ASSERT_FALSE(ec.empty());
    }

    // The card's user PIN flags as the module reports them now.
    static CK_FLAGS PinFlags()
    {
        TokensToolsPKCS11::ProviderLease module = TokensToolsPKCS11::AcquireProvider(OPENSC_MODULE);
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        if (!module || module.functions()->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1)
            return ~CK_FLAGS(0);
        CK_TOKEN_INFO info {};
        if (module.functions()->C_GetTokenInfo(slot, &info) != CKR_OK)
            return ~CK_FLAGS(0);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    }

    static inline std::unique_ptr<SignerModules> modules;

    LogCapture log;
    PinAnswer user {std::string(CARD_PIN)};
};

} // namespace

TEST_F(VirtualCard, SignsWithTheRsaKey)
{
    std::string rsa;
    std::string ec;
    Certificates(rsa, ec);
    const EvpPkeyPtr key = PublicKeyOf(rsa);
    const Bytes hash = Sha256("a document for 9A");

    std::vector<TokensTools::SIGNATURE_TO_RETURN> signatures;
    ASSERT_EQ(TokenToolsPKCS11Signer::SignHashes(rsa, TokensTools::HASH_SHA256, {Base64(hash)}, signatures,
                                                 "wss://localhost:9443/"),
              0)
        << log.text();
    ASSERT_EQ(signatures.size(), 1u);
    const Bytes signature = Decode(signatures[0].signature);
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()), 1);
    EXPECT_EQ(user.asked(), 1);
    EXPECT_EQ(user.requests()[0].serverUrl, "wss://localhost:9443/");
    EXPECT_EQ(log.text().find("CKA_ALWAYS_AUTHENTICATE"), std::string::npos);
}

TEST_F(VirtualCard, SignsWithTheAlwaysAuthenticateEcKey)
{
    std::string rsa;
    std::string ec;
    Certificates(rsa, ec);
    const EvpPkeyPtr key = PublicKeyOf(ec);
    const std::vector<Bytes> hashes {Sha256("first for 9C"), Sha256("second for 9C")};

    // Through the handler, as a server asks.
    KOVIASigner handler(this, "wss://localhost:9443/");
    std::string response;
    const std::string request = R"({"command":"sign_hash","certificate":")" + ec
                                + R"(","hash_type":"SHA-256","hashes":[")" + Base64(hashes[0]) + R"(",")"
                                + Base64(hashes[1]) + R"("]})";
    response = handler.ProcessCommand(ServerMessage(request));
    ASSERT_EQ(response.find(R"({ "status": "ok")"), 0u) << response << log.text();

    std::vector<TokensTools::SIGNATURE_TO_RETURN> signatures;
    ASSERT_EQ(TokenToolsPKCS11Signer::SignHashes(ec, TokensTools::HASH_SHA256, {Base64(hashes[0]), Base64(hashes[1])},
                                                 signatures, ""),
              0);
    ASSERT_EQ(signatures.size(), 2u);
    for (size_t i = 0; i < hashes.size(); ++i) {
        const Bytes signature = Decode(signatures[i].signature);
        ASSERT_EQ(signature.size(), 64u);
        const Bytes der = TestSupport::EcdsaSignatureToDer(signature);
        EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(context.get()), 1);
        EXPECT_EQ(EVP_PKEY_verify(context.get(), der.data(), der.size(), hashes[i].data(), hashes[i].size()), 1);
    }
    EXPECT_EQ(user.asked(), 2);
    EXPECT_NE(log.text().find("TokensToolsPKCS11Signer::_SignHashes(). Private key wants the PIN for every signature "
                              "( CKA_ALWAYS_AUTHENTICATE ).\n"),
              std::string::npos);
}

// The card pulled while the user is being asked: the answer says the card is gone, never that
// the PIN was wrong; the card is inserted again for the tests after this one.
TEST_F(VirtualCard, ACardPulledWhileThePinIsAskedIsNoPinProblem)
{
    std::string rsa;
    std::string ec;
    Certificates(rsa, ec);
    user.duringDialog([] { VirtualCardKit::Remove(); });
    KOVIASigner handler(this, "");
    std::string response;
    const std::string request = R"({"command":"sign_hash","certificate":")" + rsa
                                + R"(","hash_type":"SHA-256","hashes":[")" + Base64(Sha256("pulled")) + R"("]})";
    response = handler.ProcessCommand(ServerMessage(request));
    user.duringDialog(nullptr);
    VirtualCardKit::Insert();

    EXPECT_EQ(
        response,
        R"({ "status": "certificate_not_found", "comment": "Requested certificate not found on any available user's card." })");
    EXPECT_EQ(user.asked(), 1);
    EXPECT_EQ(PinFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
}

// Last: it leaves the PIN locked.
TEST_F(VirtualCard, WrongPinsTheFinalTryAndTheLock)
{
    std::string rsa;
    std::string ec;
    Certificates(rsa, ec);
    const std::string hash = Base64(Sha256("never signed"));
    const auto sign = [&] {
        std::vector<TokensTools::SIGNATURE_TO_RETURN> signatures;
        return TokenToolsPKCS11Signer::SignHashes(rsa, TokensTools::HASH_SHA256, {hash}, signatures, "");
    };
    const std::string inner = "TokensToolsPKCS11Signer::_SignHashes()";
    EXPECT_EQ(PinFlags(), 0u);

    user.set("999999");
    EXPECT_EQ(sign(), 0xA0);
    EXPECT_EQ(sign(), 0xA0);
    EXPECT_EQ(PinFlags() & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), CKF_USER_PIN_FINAL_TRY);
    EXPECT_NE(log.text().find(inner + ".[ERROR].Login to token failed. PIN code incorrect.\n"), std::string::npos);

    // The final try fails: the card now reports the PIN locked.
    KOVIASigner handler(this, "");
    std::string response;
    const std::string request =
        R"({"command":"sign_hash","certificate":")" + rsa + R"(","hash_type":"SHA-256","hashes":[")" + hash + R"("]})";
    response = handler.ProcessCommand(ServerMessage(request));
    EXPECT_EQ(
        response,
        R"({ "status": "authentication_failed", "comment": "User entered incorrect PIN code or PIN code is locked." })");
    EXPECT_NE(log.text().find(inner + ".[ERROR].Login to token failed. PIN code locked.\n"), std::string::npos);
    EXPECT_EQ(PinFlags() & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);

    // Locked, the right PIN is refused too, and nobody is asked for it.
    user.set(CARD_PIN);
    const int askedBefore = user.asked();
    EXPECT_EQ(sign(), 0xA4);
    EXPECT_EQ(user.asked(), askedBefore);
    // The card says so before anybody is asked.
    EXPECT_NE(log.text().find(inner + ".[ERROR]. PIN code locked. No PIN code asked.\n"), std::string::npos);
}
