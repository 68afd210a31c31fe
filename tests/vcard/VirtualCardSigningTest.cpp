#include "CertificateFactory.h"
#include "SignerModules.h"
#include "SoftHsm.h"
#include "TaviroConnection.h"
#include "TestSupport.h"
#include "VirtualCardKit.h"
#include "protocol/SignerHandler.h"
#include "token/CardSigning.h"
#include "token/ModuleRegistry.h"
#include "util/Base64Utils.h"
#include "util/OpenSslPtr.h"
#include "util/RuntimeParams.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Signing with a card as most users have one: a virtual PIV card in a virtual reader of pcscd,
// reached through OpenSC's PKCS#11 module. The card counts PIN tries, locks, and marks its
// signature key (9C) CKA_ALWAYS_AUTHENTICATE. The card-management protocol reads the tries left
// from the token flags (TriesLeft "flags") of the same module, as a user of such a card sets it.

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
        if (!VirtualCardKit::SkipReason().empty())
            return;
        modules = std::make_unique<SignerModules>(std::vector<std::string> {OPENSC_MODULE});
        // The same module serves card management, its tries read from the flags.
        RuntimeParams& settings = modules->Settings();
        RuntimeParams::Provider& taviro = settings.taviroProviders[0];
        std::strncpy(taviro.providerPath, OPENSC_MODULE, RuntimeParams::PATH_SIZE - 1);
        taviro.triesLeftFromFlags = true;
        settings.taviroProviderCount = 1;
    }

    static void TearDownTestSuite() { modules.reset(); }

    void SetUp() override { QUORVANE_SKIP_WITHOUT_VIRTUAL_CARD(); }

    // The card's certificates: the RSA one of 9A and the EC one of 9C.
    static void Certificates(std::string& rsa, std::string& ec)
    {
        std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
        ASSERT_EQ(CardSigning::GetCertificatesList(modules->Modules(), false, CardRecords::CERTIFICATES_ALL,
                                                   certificates),
                  0);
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
        ModuleRegistry::ProviderLease module = ModuleRegistry::AcquireProvider(OPENSC_MODULE);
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

    std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
    ASSERT_EQ(CardSigning::SignHashes(modules->Modules(), rsa, CardRecords::HASH_SHA256, {Base64(hash)}, signatures,
                                      CardSigning::Requester {nullptr, "wss://localhost:9443/"}),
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
    SignerHandler handler(this, modules->Modules(), "wss://localhost:9443/");
    std::string response;
    const std::string request = R"({"command":"sign_hash","certificate":")" + ec
                                + R"(","hash_type":"SHA-256","hashes":[")" + Base64(hashes[0]) + R"(",")"
                                + Base64(hashes[1]) + R"("]})";
    response = handler.ProcessCommand(ServerMessage(request));
    ASSERT_EQ(response.find(R"({ "status": "ok")"), 0u) << response << log.text();

    std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
    ASSERT_EQ(CardSigning::SignHashes(modules->Modules(), ec, CardRecords::HASH_SHA256,
                                      {Base64(hashes[0]), Base64(hashes[1])}, signatures, {}),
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
    SignerHandler handler(this, modules->Modules(), "");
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

namespace {

// Tries left as TriesLeft "flags" reports them: locked 0, final try 1, otherwise -1.
int TriesLeft(const std::string& flags)
{
    return flags.find("user PIN locked") != std::string::npos      ? 0
           : flags.find("final user PIN try") != std::string::npos ? 1
                                                                   : -1;
}

// pkcs11-tool, another process with a module of its own, so what it reports is read from the card.
ToolResult PkcsTool(const std::string& arguments)
{
    return RunTool("pkcs11-tool --module " + std::string(OPENSC_MODULE) + " " + arguments);
}

std::string Encrypted(const std::string& member, const std::string& clear)
{
    return "\"" + member + "\":{\"encrypt\":\"" + clear + "\"}";
}

QJsonObject Answer(const std::string& response)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(response)).object();
}

} // namespace

// The PIN locked, unblocked and locked again, by each route a user or another program takes, with
// one module instance throughout as in the running agent. Whatever the module remembers from a
// login or an unblock, the user is asked exactly when the card can still take a PIN, a card is
// signed with after every unblock, and the tries left match what pkcs11-tool sees at every step.
TEST_F(VirtualCard, LockUnblockAndLockAgainByEveryRoute)
{
    std::string rsa;
    std::string ec;
    Certificates(rsa, ec);
    const std::string inner = "TokensToolsPKCS11Signer::_SignHashes()";
    std::array<unsigned char, 32> key {};
    key.fill(0x5A);
    TaviroConnection taviro(key);
    taviro.modules = modules->Settings().TaviroModules();
    const QJsonArray cards = Answer(taviro.Send(R"({"command":"get_card_list"})")).value("result").toArray();
    ASSERT_EQ(cards.size(), 1);
    const std::string card = R"("card_number":")" + cards[0].toObject().value("number").toString().toStdString() + "\"";

    const auto sign = [&](const std::string& pin) {
        user.set(pin);
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        return CardSigning::SignHashes(modules->Modules(), rsa, CardRecords::HASH_SHA256, {Base64(Sha256("cycle"))},
                                       signatures, {});
    };
    // The agent's tries left and pkcs11-tool's, both against the expected value.
    const auto expectTries = [&](int expected, const std::string& step) {
        const QJsonArray listed = Answer(taviro.Send(R"({"command":"get_card_list"})")).value("result").toArray();
        ASSERT_EQ(listed.size(), 1) << step;
        EXPECT_EQ(listed[0].toObject().value("pin_counter").toInt(-99), expected) << step << ": the agent";
        const ToolResult tool = PkcsTool("--list-token-slots");
        EXPECT_EQ(TriesLeft(tool.output), expected) << step << ": pkcs11-tool\n" << tool.output;
    };
    const auto taviroCommand = [&](const std::string& command, const std::string& credentials) {
        return Answer(taviro.Send(R"({"command":")" + command + R"(",)" + card + "," + credentials + "}"));
    };

    struct Route {
        const char* name;
        std::function<void(int triesAfter)> act;
        bool asks;              // whether each wrong PIN is a question to the user
        std::string lockedText; // logged when the last try locks the PIN, if anything
    };
    const Route changePin {"change_pin",
                           [&](int triesAfter) {
                               const QJsonObject answer =
                                   taviroCommand("change_pin", Encrypted("old_pin_encrypted", "999999") + ","
                                                                   + Encrypted("new_pin_encrypted", "24681357"));
                               EXPECT_EQ(answer.value("status").toString().toStdString(), "pin_incorrect");
                               EXPECT_EQ(answer.value("pin_counter").toInt(-99), triesAfter);
                           },
                           false,
                           {}};
    const Route signing {"sign_hash", [&](int) { EXPECT_FALSE(sign("999999").ok()); }, true,
                         inner + ".[ERROR].Login to token failed. PIN code locked.\n"};
    const Route toolLogin {"pkcs11-tool",
                           [](int) { EXPECT_NE(PkcsTool("--login --pin 999999 -O").status, 0); },
                           false,
                           {}};
    const Route resetPin {"reset_pin",
                          [&](int) {
                              const QJsonObject answer =
                                  taviroCommand("reset_pin", Encrypted("puk_encrypted", VirtualCardKit::PUK) + ","
                                                                 + Encrypted("new_pin_encrypted", CARD_PIN));
                              EXPECT_EQ(answer.value("status").toString().toStdString(), "ok");
                              EXPECT_EQ(answer.value("pin_counter").toInt(-99), -1);
                          },
                          false,
                          {}};
    const Route toolUnblock {"pkcs11-tool",
                             [](int) {
                                 const ToolResult tool =
                                     PkcsTool("--login --login-type so --so-pin " + std::string(VirtualCardKit::PUK)
                                              + " --init-pin --new-pin " + CARD_PIN);
                                 EXPECT_EQ(tool.status, 0) << tool.output;
                             },
                             false,
                             {}};
    const struct {
        const Route& lock;
        const Route& unblock;
    } cycles[] = {{changePin, resetPin}, {signing, toolUnblock}, {toolLogin, resetPin}};

    for (const auto& cycle : cycles) {
        const std::string name = std::string("locked by ") + cycle.lock.name + ", unblocked by " + cycle.unblock.name;
        SCOPED_TRACE(name);
        // Signed first: the module has seen the PIN verified, and remembers it.
        int asked = user.asked();
        ASSERT_EQ(sign(CARD_PIN), static_cast<CK_RV>(CKR_OK)) << log.text();
        EXPECT_EQ(user.asked(), ++asked);
        expectTries(-1, "signed");

        const int expected[] = {-1, 1, 0};
        for (int wrong = 0; wrong < 3; ++wrong) {
            cycle.lock.act(expected[wrong]);
            asked += cycle.lock.asks ? 1 : 0;
            EXPECT_EQ(user.asked(), asked) << "wrong PIN " << wrong + 1;
            expectTries(expected[wrong], "wrong PIN " + std::to_string(wrong + 1));
        }
        if (!cycle.lock.lockedText.empty()) {
            EXPECT_NE(log.text().find(cycle.lock.lockedText), std::string::npos);
        }

        // Locked: the right PIN is not even asked for.
        EXPECT_EQ(sign(CARD_PIN), static_cast<CK_RV>(CKR_PIN_LOCKED));
        EXPECT_EQ(user.asked(), asked);
        EXPECT_NE(log.text().find(inner + ".[ERROR]. PIN code locked. No PIN code asked.\n"), std::string::npos);

        cycle.unblock.act(-1);
        expectTries(-1, "unblocked");
    }
    // The last unblock is signed with too, and leaves the card as the other tests want it.
    EXPECT_EQ(sign(CARD_PIN), static_cast<CK_RV>(CKR_OK)) << log.text();
}
