/*
 * Checks card inventory against real SoftHSM2 tokens, comparing what CardManagement returns with
 * what pkcs11-tool and the openssl command line report for the same tokens. Each test first
 * prepares tokens, keys or certificates through the SoftHsm helper and only then calls Load. Load
 * points this process at the helper's configuration and registers SoftHSM2 as the single
 * configured module, together with its supported card models. Readers, cards, public keys and
 * certificates are then listed by card number and matched field by field.
 */
#include "DoubleModule.h"
#include "SoftHsm.h"
#include "TestSupport.h"
#include "token/AttributeHelpers.h"
#include "token/CardManagement.h"
#include "token/ModuleRegistry.h"
#include "util/Base64Utils.h"
#include "util/RuntimeParams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>

using TestSupport::SoftHsm;

namespace {

std::string Base64(const std::vector<unsigned char>& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

// The card-management protocol configured with SoftHSM2 as its one module.
class InventorySoftHsm : public testing::Test {
protected:
    // Call after tokens and objects are prepared; it asserts exactly one provider, and the default
    // list names SoftHSM's own model so cards keep it.
    void Load(const std::vector<std::string>& supportedCards = {"SoftHSM v2"})
    {
        hsm.useInThisProcess();
        modules = std::make_unique<TestSupport::ConfiguredModules>(
            std::vector<TestSupport::ConfiguredModules::Module> {{SOFTHSM2_MODULE, supportedCards}});
        ASSERT_EQ(ModuleRegistry::ProviderCount(), 1);
    }

    TestSupport::LogCapture log;
    // Every test starts with a token labelled Card A.
    SoftHsm hsm {"Card A"};
    // Null until Load runs, so each test must call Load before using modules.
    std::unique_ptr<TestSupport::ConfiguredModules> modules;
};

// The EC point of a public key as pkcs11-tool lists it.
std::string ToolEcPoint(const SoftHsm& hsm, const std::string& id)
{
    // Finds the key by kind and id in pkcs11-tool's object listing; when none matches, the
    // returned text fails any comparison with a real point.
    for (const auto& object : hsm.objects()) {
        if (object.kind == "Public Key" && object.id == id)
            return object.ecPoint;
    }
    return "no public key " + id;
}

// The point inside a Base64 SubjectPublicKeyInfo and its curve, as the openssl command line reads them.
std::string OpenSslEcPoint(const TestSupport::TempDir& dir, const std::string& base64, std::string& curve)
{
    // Decodes the Base64 and has the helper run openssl in dir; curve receives openssl's curve
    // name.
    return TestSupport::OpenSslEcPoint(dir, Base64Utils::Decode(base64.c_str()), curve);
}

} // namespace

TEST_F(InventorySoftHsm, ReadersAndCardsMatchWhatPkcs11ToolSees)
{
    hsm.addToken("Card B");
    Load();

    // SOFTHSM2_CONF is set to the helper's configuration, so pkcs11-tool sees the same tokens.
    const TestSupport::ToolResult slots = TestSupport::RunTool(
        "SOFTHSM2_CONF=" + TestSupport::ShellQuote(hsm.configFile()) + " pkcs11-tool --module " SOFTHSM2_MODULE " -L");
    std::vector<std::string> descriptions;
    // Captures each slot's description from lines of the form Slot N (0x…): description.
    static const std::regex slotLine(R"(Slot \d+ \(0x[0-9a-f]+\): (.*))");
    for (std::sregex_iterator it(slots.output.begin(), slots.output.end(), slotLine), end; it != end; ++it)
        descriptions.push_back((*it)[1]);
    ASSERT_EQ(descriptions.size(), 3u) << slots.output; // two cards and the free slot

    // Pre-sized to one entry; matching exactly three descriptions later shows that the list is
    // replaced, not appended to.
    std::vector<CardRecords::READER_INFO_TO_RETURN> readers(1);
    EXPECT_EQ(CardManagement::GetReadersList(modules->Modules(), readers), 0);
    std::vector<std::string> names;
    for (const auto& reader : readers) {
        names.push_back(reader.name);
        EXPECT_TRUE(reader.card_present) << reader.name; // every SoftHSM slot holds a token
    }
    std::sort(names.begin(), names.end());
    std::sort(descriptions.begin(), descriptions.end());
    // Both sides are sorted, so slot order does not matter.
    EXPECT_EQ(names, descriptions);

    std::vector<CardRecords::CARD_INFO_TO_RETURN> cards;
    EXPECT_EQ(CardManagement::GetCardsList(modules->Modules(), cards), 0);
    ASSERT_EQ(cards.size(), 3u);
    std::map<std::string, CardRecords::CARD_INFO_TO_RETURN> byNumber;
    // Keyed by card number; the free slot's token has an empty serial.
    for (const auto& card : cards)
        byNumber[card.number] = card;
    for (const char* label : {"Card A", "Card B"}) {
        const std::string serial = hsm.serial(label);
        ASSERT_EQ(byNumber.count(serial), 1u) << label;
        const auto& card = byNumber[serial];
        EXPECT_EQ(card.model, "SoftHSM v2");
        EXPECT_EQ(card.min_pin_len, 4);
        EXPECT_EQ(card.max_pin_len, 255);
        EXPECT_TRUE(card.initialized);
        EXPECT_EQ(card.pin_counter, 6); // SoftHSM reports version 2.6 in both fields
        EXPECT_EQ(card.puk_counter, 6);
        // SoftHSM provides no card certificate block.
        EXPECT_EQ(card.card_certificate, "");
        // reader_name must be one of pkcs11-tool's slot descriptions.
        EXPECT_NE(std::find(descriptions.begin(), descriptions.end(), card.reader_name), descriptions.end());
    }
    ASSERT_EQ(byNumber.count(""), 1u); // the free slot's uninitialised token
    EXPECT_FALSE(byNumber[""].initialized);
    EXPECT_EQ(byNumber[""].pin_counter, 0);
    EXPECT_EQ(byNumber[""].puk_counter, 0);
}

TEST_F(InventorySoftHsm, AModelOutsideTheSupportedListIsUnknown)
{
    // Neither listed model is SoftHSM's, so every card reports model unknown.
    Load({"CardOS V5.3", "Other"});
    std::vector<CardRecords::CARD_INFO_TO_RETURN> cards;
    EXPECT_EQ(CardManagement::GetCardsList(modules->Modules(), cards), 0);
    ASSERT_FALSE(cards.empty());
    for (const auto& card : cards)
        EXPECT_EQ(card.model, "unknown");
}

TEST_F(InventorySoftHsm, PublicKeysCarryTheKeyThatPkcs11ToolReads)
{
    // Per key: the pkcs11-tool key spec, the object id, and the expected type, length and curve;
    // EC keys report length 0.
    const struct {
        const char* keyType;
        const char* id;
        const char* type;
        int length;
        const char* curve;
    } keys[] = {
        {"rsa:2048", "01", "RSA", 2048, ""},      {"EC:prime256v1", "02", "EC", 0, "P-256"},
        {"EC:secp384r1", "03", "EC", 0, "P-384"}, {"EC:secp521r1", "04", "EC", 0, "P-512"},
        {"EC:secp224r1", "05", "EC", 0, ""}, // outside the curve table
    };
    for (const auto& key : keys)
        hsm.generateKeyPair(key.keyType, key.id);
    // A second token without keys, for the empty listing at the end.
    hsm.addToken("Empty");
    Load();

    std::vector<CardRecords::PUBLIC_KEY_TO_RETURN> listed;
    // Only Card A's keys: five records for the five generated pairs.
    ASSERT_EQ(CardManagement::GetPublicKeysList(modules->Modules(), hsm.serial("Card A").c_str(), listed), 0);
    ASSERT_EQ(listed.size(), std::size(keys));
    EXPECT_EQ(listed.front().type, "RSA"); // RSA keys first, then EC
    for (const auto& key : keys) {
        // pkcs11-tool exports most keys as SubjectPublicKeyInfo; for the EC keys it cannot
        // export (P-384 in this version) the openssl command line reads our encoding instead.
        std::string value;
        // readPublicKey throws where pkcs11-tool cannot export; value then stays empty, and only
        // an EC key may take that path.
        try {
            value = Base64(hsm.readPublicKey(key.id));
        } catch (const std::runtime_error&) {
            ASSERT_STREQ(key.type, "EC") << key.keyType;
        }
        // With an exported value the match is exact Base64; otherwise the point openssl reads from
        // our encoding must equal pkcs11-tool's point.
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& k) {
            if (!value.empty())
                return k.value == value;
            std::string curve;
            return k.type == "EC" && OpenSslEcPoint(hsm.directory(), k.value, curve) == ToolEcPoint(hsm, key.id);
        });
        ASSERT_NE(found, listed.end()) << key.keyType;
        if (std::string(key.type) == "EC") {
            std::string curve;
            EXPECT_EQ(OpenSslEcPoint(hsm.directory(), found->value, curve), ToolEcPoint(hsm, key.id)) << key.keyType;
            // openssl's curve name after "EC:" must reproduce the key spec, for example
            // EC:prime256v1.
            EXPECT_EQ("EC:" + curve, key.keyType);
        }
        EXPECT_EQ(found->type, key.type) << key.keyType;
        EXPECT_EQ(found->length, key.length) << key.keyType;
        EXPECT_EQ(found->curve, key.curve) << key.keyType;
        EXPECT_EQ(found->proof_of_generation, "") << key.keyType; // SoftHSM has no vendor attribute
    }

    // Pre-sized to two, so the empty token shows the list is cleared.
    std::vector<CardRecords::PUBLIC_KEY_TO_RETURN> none(2);
    EXPECT_EQ(CardManagement::GetPublicKeysList(modules->Modules(), hsm.serial("Empty").c_str(), none), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(InventorySoftHsm, CertificateListHoldsTheQualifiedOnes)
{
    // Serial 0x00FF must come back as FF.
    const std::string qualified = hsm.makeCertificate("q", "/C=DE/O=Example/CN=Test User", true, "0x00FF");
    const std::string plain = hsm.makeCertificate("n", "/CN=Plain", false);
    hsm.writeCertificate(qualified, "01");
    hsm.writeCertificate(plain, "09");
    Load();

    std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
    // Only the certificate made with the third argument true is listed.
    ASSERT_EQ(CardManagement::GetCertificatesList(modules->Modules(), hsm.serial("Card A").c_str(), certificates), 0);
    ASSERT_EQ(certificates.size(), 1u);
    const auto& certificate = certificates.front();
    EXPECT_EQ(certificate.value, Base64(TestSupport::ReadBytes(qualified)));
    EXPECT_EQ(certificate.serial_number, "FF");
    EXPECT_EQ(certificate.subject, "Test User");
    EXPECT_EQ(certificate.issuer, "Test User"); // self-signed
    EXPECT_TRUE(certificate.qualified);
    const TestSupport::ToolResult dates =
        TestSupport::RunTool("openssl x509 -inform DER -noout -startdate -enddate -dateopt iso_8601 -in " + qualified);
    // The record's dates must match openssl's ISO 8601 dates, which end in Z where the record has
    // none.
    EXPECT_NE(dates.output.find("notBefore=" + certificate.not_before + "Z"), std::string::npos) << dates.output;
    EXPECT_NE(dates.output.find("notAfter=" + certificate.not_after + "Z"), std::string::npos) << dates.output;

    // The plain certificate is left out for being plain, not for being unreadable.
    const CardRecords::CERTIFICATE_TO_RETURN left = ModuleRegistry::CertificateRecord(TestSupport::ReadBytes(plain));
    // CertificateRecord parses the plain DER directly, and the subject and serial it yields show
    // that the file reads fine.
    EXPECT_EQ(left.subject, "Plain");
    EXPECT_EQ(left.serial_number, "1234");
    EXPECT_FALSE(left.qualified);
}

TEST_F(InventorySoftHsm, CardNumbersMatchExactly)
{
    Load();
    const std::string serial = hsm.serial("Card A");
    std::string upper = serial;
    // The upper-case copy must differ, otherwise the first probe would be the serial itself.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_NE(upper, serial);
    // A case change, a trailing space, a dropped first character and an unrelated string all give
    // CardNotPresent.
    for (const std::string& number : {upper, serial + " ", serial.substr(1), std::string("nothing")}) {
        std::vector<CardRecords::PUBLIC_KEY_TO_RETURN> keys;
        EXPECT_EQ(CardManagement::GetPublicKeysList(modules->Modules(), number.c_str(), keys),
                  TokenFailure::CardNotPresent)
            << number;
        std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
        EXPECT_EQ(CardManagement::GetCertificatesList(modules->Modules(), number.c_str(), certificates),
                  TokenFailure::CardNotPresent)
            << number;
    }
    // The not-found message carries the number exactly as it was requested.
    EXPECT_NE(log.text().find("TokensToolsPKCS11Taviro::_GetPublicKeys().[ERROR]. Requested token " + upper
                              + " not found.\n"),
              std::string::npos);
}
