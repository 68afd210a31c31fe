/*
 * Tests card inventory through CardManagement and the request handler against DoubleModule, a
 * module whose slots, tokens and objects are described in JSON and whose calls can be made to
 * fail. Each test describes one or two modules and lists them in ConfiguredModules with the card
 * models each is configured for. It then checks readers, cards, public keys and certificates, both
 * as records and as the JSON responses Answer returns. Injected failures show which results skip
 * the failing slot or module and which report the module's code, and the tests that check sessions
 * expect all of them closed afterwards.
 */
#include "CertificateFactory.h"
#include "DoubleModule.h"
#include "TaviroConnection.h"
#include "TestSupport.h"
#include "token/CardManagement.h"
#include "util/Base64Utils.h"

#include <gtest/gtest.h>

#include <functional>

// What SoftHSM2 cannot show: vendor conventions of real cards, and modules that fail midway.

using namespace TestSupport;

namespace {

// Plain Base64, as the records hold it.
std::string Base64(const Bytes& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

// The handler of one request on a fresh connection, with its response.
std::string Answer(const ConfiguredModules& modules, const std::string& request)
{
    // A connection built with an empty argument; only its modules are set before the single Send.
    TaviroConnection connection({});
    connection.modules = modules.Modules();
    return connection.Send(request);
}

// Base64 as the JSON writer sends it: every slash escaped.
std::string JsonBase64(const Bytes& bytes)
{
    std::string escaped;
    // For example the byte 0xff encodes as /w== and appears in a response as \/w==, as the P-224
    // proof below shows.
    for (char c : Base64(bytes))
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return escaped;
}

std::string Block(size_t length)
{
    // Bytes run 0, 1, 2 and onward, wrapping after 255 through the cast, so Block(512) holds two
    // full runs; the result is hex, as the module descriptions take it.
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    return ToHex(bytes);
}

} // namespace

// Two module doubles and a log capture, fresh for each test.
class InventoryDouble : public testing::Test {
protected:
    TestSupport::LogCapture log;
    DoubleModule first;
    DoubleModule second;
};

TEST_F(InventoryDouble, ReadersAndCardsFollowTheVendorConventions)
{
    // Reader A carries every token field, D sets flags to 0, and E and F differ only in
    // max_rw_session_count.
    first.describe(R"({"slots":[
      {"id":1,"description":"Reader A","token":{"serial":"0012","model":"CardOS V5.3","utc_time":"2024030514070900",
        "min_pin":4,"max_pin":8,"firmware":[1,3],"hardware":[2,5],"card_certificate_block":")"
                   + Block(512) + R"("}},
      {"id":2,"description":"Reader B"},
      {"id":3,"description":"Reader D","token":{"serial":"0013","model":"CardOS V5.3","flags":0,"firmware":[1,3],"hardware":[2,5]}},
      {"id":4,"description":"Reader E","token":{"serial":"0014","model":"CardOS V5.3","max_rw_session_count":"0xFFFF1000"}},
      {"id":5,"description":"Reader F","token":{"serial":"0015","model":"CardOS V5.3","max_rw_session_count":"0x00000200"}}]})");
    // The second module repeats the name Reader A without a token and holds a card whose model it
    // is not configured for.
    second.describe(R"({"slots":[
      {"id":7,"description":"Reader A"},
      {"id":8,"description":"Reader C","token":{"serial":"ABC","model":"Other model"}}]})");
    // first is configured for CardOS V5.3 and CardOS V6, second only for CardOS V6.
    ConfiguredModules modules({{first.path(), {"CardOS V5.3", "CardOS V6"}}, {second.path(), {"CardOS V6"}}});

    std::vector<CardRecords::READER_INFO_TO_RETURN> readers;
    ASSERT_EQ(CardManagement::GetReadersList(modules.Modules(), readers), 0);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& reader : readers)
        seen.emplace_back(reader.name, reader.card_present);
    // Readers follow module order and then slot order; the second module's empty Reader A adds no
    // second entry, and every reader holding a token counts as card present.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>> {{"Reader A", true},
                                                                {"Reader B", false},
                                                                {"Reader D", true},
                                                                {"Reader E", true},
                                                                {"Reader F", true},
                                                                {"Reader C", true}}));

    // Only card A has the certificate block and the time string, which appear as card_certificate
    // and internal; its firmware [1,3] and hardware [2,5] show up as pin_counter 3 and puk_counter
    // 5. Card D, with flags 0, is reported as not initialized with both counters 0 despite the
    // same versions. Reader C's card is cut down to reader name and model unknown, and empty
    // Reader B is absent.
    EXPECT_EQ(
        Answer(modules, R"({"command":"get_card_list"})"),
        R"({ "command": "get_card_list", "status": "ok", "result": [ )"
        R"({ "reader_name": "Reader A", "model": "CardOS V5.3", "number": "0012", "internal": "2024030514070900", "min_pin_len": 4, "max_pin_len": 8, "initialized": true, "pin_counter": 3, "puk_counter": 5, "card_certificate": ")"
            + JsonBase64(FromHex(Block(512)))
            + R"(" }, )"
              R"({ "reader_name": "Reader D", "model": "CardOS V5.3", "number": "0013", "internal": "", "min_pin_len": 4, "max_pin_len": 8, "initialized": false, "pin_counter": 0, "puk_counter": 0 }, )"
              R"({ "reader_name": "Reader E", "model": "CardOS V5.3", "number": "0014", "internal": "", "min_pin_len": 4, "max_pin_len": 8, "initialized": true, "pin_counter": 0, "puk_counter": 0 }, )"
              R"({ "reader_name": "Reader F", "model": "CardOS V5.3", "number": "0015", "internal": "", "min_pin_len": 4, "max_pin_len": 8, "initialized": true, "pin_counter": 0, "puk_counter": 0 }, )"
              R"({ "reader_name": "Reader C", "model": "unknown" } ] })");
    // Every session the listing opened on either module is closed again.
    EXPECT_EQ(first.get("open_sessions") + second.get("open_sessions"), 0);
}

TEST_F(InventoryDouble, FailuresSkipWhatCannotBeRead)
{
    first.describe(R"({"slots":[
      {"id":1,"description":"Reader A","token":{"serial":"0001","card_certificate_block":")"
                   + Block(300) + R"("}},
      {"id":2,"description":"Reader B","token":{"serial":"0002"}},
      {"id":3,"description":"Reader C","token":{"serial":"0003"}}]})");
    second.describe(R"({"slots":[{"id":9,"description":"Reader Z","token":{"serial":"0009"}}]})");
    first.fail("C_GenerateRandom", 0x30, 0, 0, 1); // the block of card 0001 cannot be read
    // Token info fails for the card in slot 2, and the second module's slot list fails outright.
    first.fail("C_GetTokenInfo", 0x30, 0, 0, 2);
    second.fail("C_GetSlotList", 0x5, 0);
    // The unloadable path sits between the two doubles, so its failure must not stop the second
    // double from being asked.
    ConfiguredModules modules({{first.path(), {}}, {"/nowhere/module.so", {}}, {second.path(), {}}});

    std::vector<CardRecords::CARD_INFO_TO_RETURN> cards;
    ASSERT_EQ(CardManagement::GetCardsList(modules.Modules(), cards), 0);
    // Only 0003 remains: 0001 loses its block, 0002 its token info, and the second module lists no
    // slots.
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].number, "0003");

    std::vector<CardRecords::READER_INFO_TO_RETURN> readers;
    ASSERT_EQ(CardManagement::GetReadersList(modules.Modules(), readers), 0);
    // The first module's three slots are still the readers; neither the missing path nor the
    // second module adds any.
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_TRUE(readers[0].card_present); // the card without its block is still in its reader

    const std::string text = log.text();
    // Each failure leaves a warning with the call, the code padded to eight hex digits, and the
    // slot or library; the last line is matched as a prefix only.
    for (const char* line : {
             "TokensToolsPKCS11Taviro::_GetCardsList().[WARNING].C_GenerateRandom() failed ( 00000030) for slot 1.\n",
             "TokensToolsPKCS11Taviro::_GetCardsList().[WARNING].C_GetTokenInfo() failed ( 00000030) for slot 2.\n",
             "TokensToolsPKCS11Taviro::_GetCardsList().[WARNING].Can not retrieve provider ( NULL ) for given library "
             "->/nowhere/module.so.\n",
             "TokensToolsPKCS11Taviro::_GetReadersList().[WARNING].C_GetSlotList() failed ( 00000005)  for ->",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(first.get("open_sessions"), 0);
}

TEST_F(InventoryDouble, CardLookupReportsTheLastFailureOnlyWhereItShould)
{
    // Every case looks up the same absent card number 9999; keys and certificates hold the result
    // each lookup must give.
    const struct {
        const char* name;
        std::string firstSlots;
        std::string secondSlots;
        std::function<void(DoubleModule&, DoubleModule&)> inject;
        TokenResult keys;         // GetPublicKeysList ignores the last failure
        TokenResult certificates; // GetCertificatesList reports it
    } cases[] = {
        {"token info fails on the last slot", R"([{"id":1,"token":{"serial":"0001"}}])",
         R"([{"id":5,"token":{"serial":"0005"}},{"id":6,"token":{"serial":"0006"}}])",
         [](DoubleModule&, DoubleModule& b) { b.fail("C_GetTokenInfo", 0x30, 0, 0, 6); }, TokenFailure::CardNotPresent,
         TokenResult::FromModule(0x30)},
        {"a module's vendor code is no absent card", R"([{"id":1,"token":{"serial":"0001"}}])",
         R"([{"id":5,"token":{"serial":"0005"}}])",
         [](DoubleModule&, DoubleModule& b) { b.fail("C_GetTokenInfo", CKR_VENDOR_DEFINED + 1, 0, 0, 5); },
         TokenFailure::CardNotPresent, TokenResult::FromModule(CKR_VENDOR_DEFINED + 1)},
        {"a later card supersedes it", R"([{"id":1,"token":{"serial":"0001"}},{"id":2,"token":{"serial":"0002"}}])",
         "[]", [](DoubleModule& a, DoubleModule&) { a.fail("C_GetSlotInfo", 0x31, 0, 0, 1); },
         TokenFailure::CardNotPresent, TokenFailure::CardNotPresent},
        {"a later empty module supersedes it", R"([{"id":1,"token":{"serial":"0001"}}])", R"([{"id":5}])",
         [](DoubleModule& a, DoubleModule&) { a.fail("C_GetTokenInfo", 0x30, 0); }, TokenFailure::CardNotPresent,
         TokenFailure::CardNotPresent},
        {"slot list fails in the last module", R"([{"id":1,"token":{"serial":"0001"}}])",
         R"([{"id":5,"token":{"serial":"5"}}])",
         [](DoubleModule&, DoubleModule& b) { b.fail("C_GetSlotList", 0x6, 1); }, TokenFailure::CardNotPresent,
         TokenResult::FromModule(0x6)},
        {"no card anywhere", R"([{"id":1}])", R"([{"id":5}])", [](DoubleModule&, DoubleModule&) {},
         TokenFailure::NoCard, TokenFailure::NoCard},
    };
    // Fresh doubles per case, so one case's injected failures do not reach the next.
    for (const auto& c : cases) {
        DoubleModule a;
        DoubleModule b;
        a.describe(R"({"slots":)" + c.firstSlots + "}");
        b.describe(R"({"slots":)" + c.secondSlots + "}");
        c.inject(a, b);
        ConfiguredModules modules({{a.path(), {}}, {b.path(), {}}});
        std::vector<CardRecords::PUBLIC_KEY_TO_RETURN> keys;
        // GetPublicKeysList answers CardNotPresent in every case that has tokens, whatever failed
        // on the way; only the case without any token gives NoCard.
        const TokenResult keysResult = CardManagement::GetPublicKeysList(modules.Modules(), "9999", keys);
        EXPECT_EQ(keysResult.failure(), c.keys.failure()) << c.name;
        EXPECT_EQ(keysResult.code(), c.keys.code()) << c.name;
        std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
        // GetCertificatesList returns the last failure as the module's code, vendor codes
        // included, unless a later card or a later module's empty slot followed it, in which case
        // it gives CardNotPresent.
        const TokenResult certificatesResult =
            CardManagement::GetCertificatesList(modules.Modules(), "9999", certificates);
        EXPECT_EQ(certificatesResult.failure(), c.certificates.failure()) << c.name;
        EXPECT_EQ(certificatesResult.code(), c.certificates.code()) << c.name;
    }
}

TEST_F(InventoryDouble, AModuleVendorCodeEqualToOneOfOursIsAnsweredAsThePkcs11ErrorItIs)
{
    // 0x80000001 is also the number the agent logs for "card not present".
    first.describe(R"({"slots":[{"id":1,"token":{"serial":"0001"}}]})");
    // The only slot fails with a vendor code whose value equals one of the agent's own numbers.
    first.fail("C_GetTokenInfo", CKR_VENDOR_DEFINED + 1, 0);
    ConfiguredModules modules({{first.path(), {}}});
    // The response is a pkcs_error carrying that code, not the answer for an absent card.
    EXPECT_EQ(
        Answer(modules, R"({"command":"get_certificate_list","card_number":"0001"})"),
        R"({ "command": "get_certificate_list", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 80000001" })");
}

TEST_F(InventoryDouble, PublicKeysCarryTheVendorProofWhereTheCardHasOne)
{
    // The keys are generated here so the expected SubjectPublicKeyInfo values can be compared byte
    // for byte.
    const RsaParts rsa = MakeRsaKey(2048);
    const EcParts p256 = MakeEcKey("P-256");
    const EcParts p224 = MakeEcKey("P-224");
    // An EC P-256 key without proof, an RSA key with proof a1b2c3, a P-224 key with proof ff, and
    // a private key.
    first.describe(R"({"slots":[{"id":1,"description":"R","token":{"serial":"0001","objects":[
      {"class":"public_key","key_type":"ec","ec_params":")"
                   + ToHex(p256.params) + R"(","ec_point":")" + ToHex(p256.point) + R"("},
      {"class":"public_key","key_type":"rsa","modulus":")"
                   + ToHex(rsa.modulus) + R"(","proof":"a1b2c3"},
      {"class":"public_key","key_type":"ec","ec_params":")"
                   + ToHex(p224.params) + R"(","ec_point":")" + ToHex(p224.point) + R"(","proof":"ff"},
      {"class":"private_key","key_type":"rsa","id":"01"}]}}]})");
    ConfiguredModules modules({{first.path(), {}}});

    // The private key is not listed and the RSA key comes first; the proofs a1b2c3 and ff come
    // back as obLD and \/w==, P-224 gets an empty curve, and RSA reports length 2048.
    EXPECT_EQ(Answer(modules, R"({"command":"get_public_key_list","card_number":"0001"})"),
              R"({ "command": "get_public_key_list", "status": "ok", "result": [ )"
              R"({ "type": "RSA", "length": 2048, "value": ")"
                  + JsonBase64(rsa.spki)
                  + R"(", "proof_of_generation": "obLD" }, )"
                    R"({ "type": "EC", "curve": "P-256", "value": ")"
                  + JsonBase64(p256.spki)
                  + R"(" }, )"
                    R"({ "type": "EC", "curve": "", "value": ")"
                  + JsonBase64(p224.spki) + R"(", "proof_of_generation": "\/w==" } ] })");
    EXPECT_EQ(first.get("open_sessions"), 0);
}

TEST_F(InventoryDouble, ObjectReadsThatFailMidwayHandOutNothing)
{
    // Twenty certificates with ids 00 to 13 in hex and serials 1 to 20, each made with the third
    // argument true, followed by four copies of one RSA public key.
    std::string objects;
    for (int i = 0; i < 20; ++i) {
        const Bytes certificate = MakeCertificate("Holder " + std::to_string(i), i + 1, true);
        objects += std::string(i ? "," : "") + R"({"class":"certificate","id":")"
                   + ToHex({static_cast<unsigned char>(i)}) + R"(","value":")" + ToHex(certificate) + R"("})";
    }
    const RsaParts rsa = MakeRsaKey(1024);
    for (int i = 0; i < 4; ++i)
        objects += R"(,{"class":"public_key","key_type":"rsa","modulus":")" + ToHex(rsa.modulus) + R"("})";
    first.describe(R"({"slots":[{"id":1,"token":{"serial":"0001","objects":[)" + objects + "]}}]}");
    ConfiguredModules modules({{first.path(), {}}});

    std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
    ASSERT_EQ(CardManagement::GetCertificatesList(modules.Modules(), "0001", certificates), 0);
    EXPECT_EQ(certificates.size(), 16u); // the first sixteen
    // The card's order is kept: the first record is Holder 0, whose serial 1 is shown as 01.
    EXPECT_EQ(certificates[0].subject, "Holder 0");
    EXPECT_EQ(certificates[0].serial_number, "01");

    // From here on, failures are injected into a card that otherwise reads fully.
    first.fail("C_FindObjects", 0x30, 3, 1);
    // Pre-sized to one record, so an empty result shows that the failure clears the vector rather
    // than leaving old entries.
    std::vector<CardRecords::PUBLIC_KEY_TO_RETURN> keys(1);
    const TokenResult failed = CardManagement::GetPublicKeysList(modules.Modules(), "0001", keys);
    // A TokenResult compares equal to the raw module code.
    EXPECT_EQ(failed, 0x30);
    // The result names what failed where.
    EXPECT_STREQ(failed.call(), "C_FindObjects");
    EXPECT_TRUE(failed.slotKnown());
    EXPECT_EQ(failed.slot(), 1u);
    EXPECT_TRUE(keys.empty());
    EXPECT_NE(log.text().find("TokensToolsPKCS11Taviro::_GetPublicKeys().[ERROR].ReadPublicKeysListRSA() failed ( "
                              "00000030) for slot 1.\n"),
              std::string::npos);

    // certificates is given two entries, which must be gone after the attribute read fails.
    first.fail("C_GetAttributeValue", 0x150, 5, 1);
    certificates.resize(2);
    EXPECT_EQ(CardManagement::GetCertificatesList(modules.Modules(), "0001", certificates), 0x150);
    EXPECT_TRUE(certificates.empty());
    // A module's result wider than 32 bits is a failure too, never cut down to CKR_OK.
    first.fail("C_GetAttributeValue", 0x100000000ul, 0, 1);
    certificates.resize(2);
    EXPECT_FALSE(CardManagement::GetCertificatesList(modules.Modules(), "0001", certificates).ok());
    EXPECT_TRUE(certificates.empty());
    std::string four;
    for (int i = 0; i < 4; ++i)
        four += std::string(i ? ", " : "") + R"({ "type": "RSA", "length": 1024, "value": ")" + JsonBase64(rsa.spki)
                + R"(" })";
    // The public-key listing then answers in full with all four RSA keys.
    EXPECT_EQ(Answer(modules, R"({"command":"get_public_key_list","card_number":"0001"})"),
              R"({ "command": "get_public_key_list", "status": "ok", "result": [ )" + four + " ] }");
    // A failing search set-up turns the certificate request into a pkcs_error with code 00000032.
    first.fail("C_FindObjectsInit", 0x32, 0, 1);
    EXPECT_EQ(
        Answer(modules, R"({"command":"get_certificate_list","card_number":"0001"})"),
        R"({ "command": "get_certificate_list", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000032" })");
    // Sessions are closed again after every failure above.
    EXPECT_EQ(first.get("open_sessions"), 0);
}

TEST_F(InventoryDouble, AModuleThatMustBeSerialisedAndIsListedTwiceStillAnswers)
{
    // The double is set to cantlock and then configured twice under the same path.
    first.set("cantlock", 1);
    first.describe(R"({"slots":[{"id":1,"description":"Reader A","token":{"serial":"0012","model":"CardOS V5.3"}}]})");
    // The card lookup holds the module's only lease once it has found the card.
    ConfiguredModules modules({{first.path(), {}}, {first.path(), {}}});
    // The card holds no objects, so an ok answer with an empty list shows that the request
    // completed despite the second listing of the held module.
    EXPECT_EQ(Answer(modules, R"({"command":"get_public_key_list","card_number":"0012"})"),
              R"({ "command": "get_public_key_list", "status": "ok", "result": [ ] })");
}
