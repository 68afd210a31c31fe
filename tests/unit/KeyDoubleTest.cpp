/*
 * Drives the agent's key and certificate commands through a TaviroConnection against a scripted
 * DoubleModule card, then checks both the JSON replies and what the card received. Each test
 * starts from the fixture's card: an RSA pair with ID 01 and its certificate, plus an EC public
 * key with ID 02 that has no private half, so Objects() begins at {2, 1, 1}. Tests inject failures
 * with card.fail, read back call templates with card.lastTemplate and rewrite the card mid-test
 * with card.describe. TearDown requires every session a command opened to be closed again, whether
 * the command succeeded or failed.
 */
#include "CertificateFactory.h"
#include "DoubleModule.h"
#include "TaviroConnection.h"
#include "TestSupport.h"
#include "protocol/JSONParser.h"
#include "protocol/TaviroHandler.h"
#include "token/KeyObjects.h"
#include "token/ModuleRegistry.h"
#include "token/Session.h"
#include "util/Base64Utils.h"
#include "util/IvSequence.h"
#include "util/OpenSslPtr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

// Key and certificate commands where SoftHSM2 cannot go: exact templates, failures midway,
// locked PINs. A failed command must leave the card as it was.

using namespace TestSupport;

namespace {

// Builds the 32-byte connection key every fixture uses; all bytes are 0x5A, so each run uses the
// same key.
std::array<unsigned char, 32> TestConnectionKey()
{
    std::array<unsigned char, 32> key;
    key.fill(0x5A);
    return key;
}

// Encodes raw bytes as base64, the form carried by the commands' value members.
std::string Base64(const Bytes& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

// Builds one request line from the command name, the fixed card number 0001 (the fixture token's
// serial), a pin_encrypted object holding the PIN as given, and the extra members, which are
// appended after a comma only when non-empty. For example, Command("x", "") gives
// {"command":"x","card_number":"0001","pin_encrypted":{"encrypt":"1234"}}.
std::string Command(const std::string& command, const std::string& members, const std::string& pin = "1234")
{
    return R"({"command":")" + command + R"(","card_number":"0001","pin_encrypted":{"encrypt":")" + pin + "\"}"
           + (members.empty() ? "" : "," + members) + "}";
}

} // namespace

// The fixture is rebuilt for every test, so injected failures and object changes never carry over
// from one test to the next.
class KeyDouble : public testing::Test {
protected:
    void SetUp() override
    {
        // Slot 1 holds one token with PIN 1234 and three tries. The RSA public key and the
        // certificate reuse the freshly made key's modulus and certificate, so the agent can match
        // the certificate to that pair.
        card.describe(R"({"slots":[{"id":1,"description":"Reader","token":{"serial":"0001","model":"M",
            "user_pin":"1234","pin_tries":3,"objects":[
            {"class":"public_key","key_type":"rsa","id":"01","public_exponent":"010001","modulus":")"
                      + ToHex(rsa.modulus) + R"("},
            {"class":"private_key","key_type":"rsa","id":"01"},
            {"class":"public_key","key_type":"ec","id":"02","ec_params":")"
                      + ToHex(ec.params) + R"(","ec_point":")" + ToHex(ec.point) + R"("},
            {"class":"certificate","id":"01","label":"k","value":")"
                      + ToHex(rsaCertificate) + R"("}]}}]})");
        // The card's module path is the only configured module, so every command reaches card 0001
        // through it.
        modules = std::make_unique<ConfiguredModules>(std::vector<ConfiguredModules::Module> {{card.path(), {}}});
        connection.modules = modules->Modules();
    }

    // Each command must close the sessions it opened, whatever its outcome.
    void TearDown() override { EXPECT_EQ(card.get("open_sessions"), 0); }

    // The card's objects by class: public keys, private keys, certificates.
    std::array<int, 3> Objects() const
    {
        // Counts only slot 1. Tests compare the whole triple, so a stray create or destroy of any
        // class shows up.
        return {card.objectCount(1, "public_key"), card.objectCount(1, "private_key"),
                card.objectCount(1, "certificate")};
    }

    // Captures the log for the whole test; ADestroyThatFailsMidwayIsReported reads it.
    TestSupport::LogCapture log;
    // Keys are made fresh for each test. The certificate below carries rsa.spki, which ties it to
    // the RSA pair described on the card.
    RsaParts rsa = MakeRsaKey(1024);
    EcParts ec = MakeEcKey("P-256");
    Bytes rsaCertificate = MakeCertificateFor(rsa.spki, "RSA holder", true);
    DoubleModule card;
    std::unique_ptr<ConfiguredModules> modules;
    // Declared after modules, but SetUp assigns connection.modules only once the card and modules
    // exist.
    TaviroConnection connection {TestConnectionKey()};
};

TEST_F(KeyDouble, GenerationUsesTheExactTemplatesAndReturnsTheProof)
{
    // Sets the counter that the reply must echo as pin_counter, checked below as 3.
    card.set("pin_tries@1", 3);
    // The reply embeds the generated value between the type/curve prefix and the pin_counter
    // suffix, so only those two ends are matched.
    const std::string response = connection.Send(Command("generate_key_pair", R"("type":"EC","curve":"P-384")"));
    ASSERT_NE(response.find(R"("status": "ok", "result": { "type": "EC", "curve": "P-384", "value": ")"),
              std::string::npos)
        << response;
    EXPECT_NE(response.find(R"(", "pin_counter": 3 } })"), std::string::npos);

    // lastTemplate returns the attributes of the latest call as type/value pairs in the order they
    // were passed, so the fixed indices below also check their order.
    const auto publicTemplate = card.lastTemplate("C_GenerateKeyPair.public");
    const auto privateTemplate = card.lastTemplate("C_GenerateKeyPair.private");
    const Bytes yes = {1};
    ASSERT_EQ(publicTemplate.size(), 6u);
    EXPECT_EQ(publicTemplate[0], std::make_pair(0x1ul, yes));   // CKA_TOKEN
    EXPECT_EQ(publicTemplate[1], std::make_pair(0x104ul, yes)); // CKA_ENCRYPT
    EXPECT_EQ(publicTemplate[2], std::make_pair(0x10Aul, yes)); // CKA_VERIFY
    EXPECT_EQ(publicTemplate[3].first, 0x102ul);                // CKA_ID, 20 random bytes
    EXPECT_EQ(publicTemplate[3].second.size(), 20u);
    // CKA_LABEL: the prefix and the ID's first 8 bytes in hex.
    const Bytes& id = publicTemplate[3].second;
    // Rebuilds the expected label from the random ID. For example, an ID starting 0a0b0c0d0e0f1011
    // gives the prefix followed by the 16 hex digits 0a0b0c0d0e0f1011.
    const std::string label = "Quorvane " + ToHex(Bytes(id.begin(), id.begin() + 8));
    EXPECT_EQ(publicTemplate[4], std::make_pair(0x3ul, Bytes(label.begin(), label.end())));
    EXPECT_EQ(publicTemplate[5], std::make_pair(0x180ul, FromHex("06052b81040022"))); // CKA_EC_PARAMS
    ASSERT_EQ(privateTemplate.size(), 7u);
    // The private template has seven attributes in this fixed order. Only their types are compared
    // here, plus two values below.
    const unsigned long privateTypes[] = {0x1, 0x2, 0x105, 0x102, 0x108, 0x103, 0x3};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(privateTemplate[i].first, privateTypes[i]);
    // Both halves share the same random ID and label, which is how the pair is found again later.
    EXPECT_EQ(privateTemplate[3].second, id);
    EXPECT_EQ(privateTemplate[6].second, publicTemplate[4].second);
    // The card records the mechanism used for the EC generation.
    EXPECT_EQ(card.get("last_mechanism"), 0x1040);

    // RSA generation sends one more public attribute than EC, seven in all.
    EXPECT_NE(connection.Send(Command("generate_key_pair", R"("type":"RSA","length":1024)")).find(R"("status": "ok")"),
              std::string::npos);
    const auto rsaTemplate = card.lastTemplate("C_GenerateKeyPair.public");
    ASSERT_EQ(rsaTemplate.size(), 7u);
    // Entry 5's value is a native CK_ULONG, so it is copied out rather than compared as bytes. It
    // must hold the requested 1024.
    CK_ULONG bits = 0;
    std::memcpy(&bits, rsaTemplate[5].second.data(), sizeof bits);
    EXPECT_EQ(rsaTemplate[5].first, 0x121ul);
    EXPECT_EQ(bits, 1024u);
    // Entry 6 is the exponent 01 00 01, which is 65537 and matches the fixture keys'
    // public_exponent.
    EXPECT_EQ(rsaTemplate[6], std::make_pair(0x122ul, Bytes {1, 0, 1}));

    // Rewriting the card turns on proof_on_generate, and the next reply must then carry a
    // proof_of_generation member.
    card.describe(R"({"slots":[{"id":1,"token":{"serial":"0001","user_pin":"1234","proof_on_generate":true}}]})");
    const std::string proven = connection.Send(Command("generate_key_pair", R"("type":"EC","curve":"P-256")"));
    EXPECT_NE(proven.find(R"(", "proof_of_generation": ")"), std::string::npos) << proven;
}

TEST_F(KeyDouble, WrongAndLockedPinsReportTheTriesLeft)
{
    const std::string generate = R"("type":"RSA","length":1024)";
    // A two-character PIN is rejected on length alone and uses no try, so the next wrong PIN still
    // reports 2 tries left.
    EXPECT_EQ(
        connection.Send(Command("generate_key_pair", generate, "12")),
        R"({ "command": "generate_key_pair", "status": "pin_length_invalid", "comment": "Passed PIN code has incorrect length (2 bytes-2 chars)." })");
    EXPECT_EQ(connection.Send(Command("generate_key_pair", generate, "0000")),
              R"({ "command": "generate_key_pair", "status": "pin_incorrect", "pin_counter": 2, "comment": "" })");
    // The counter belongs to the card, not to the command: a wrong PIN on a different command
    // drops it from 2 to 1, then to 0.
    EXPECT_EQ(connection.Send(Command("store_certificate", R"("value":")" + Base64(rsaCertificate) + "\"", "0000")),
              R"({ "command": "store_certificate", "status": "pin_incorrect", "pin_counter": 1, "comment": "" })");
    EXPECT_EQ(connection.Send(Command("delete_key_pair", R"("value":")" + Base64(ec.spki) + "\"", "0000")),
              R"({ "command": "delete_key_pair", "status": "pin_incorrect", "pin_counter": 0, "comment": "" })");
    // With no tries left, even the correct PIN is refused as pin_locked, and that reply carries no
    // pin_counter.
    EXPECT_EQ(connection.Send(Command("delete_certificate", R"("value":")" + Base64(rsaCertificate) + "\"", "1234")),
              R"({ "command": "delete_certificate", "status": "pin_locked", "comment": "" })");
    // None of the five refused commands changed the card.
    EXPECT_EQ(Objects(), (std::array<int, 3> {2, 1, 1}));
}

TEST_F(KeyDouble, AFailureAfterGenerationTakesTheNewPairAway)
{
    // Lets the pair be generated but fails the following C_GetAttributeValue with code 0x30. The
    // reply shows that injected code as eight hex digits.
    card.fail("C_GetAttributeValue", 0x30, 0, 1);
    EXPECT_EQ(
        connection.Send(Command("generate_key_pair", R"("type":"RSA","length":1024)")),
        R"({ "command": "generate_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000030" })");
    // Unchanged counts show that the pair created before the failure was removed again.
    EXPECT_EQ(Objects(), (std::array<int, 3> {2, 1, 1}));
    // When the generation itself fails, nothing may be left behind, and the card's code is
    // reported the same way.
    card.fail("C_GenerateKeyPair", 0x30, 0, 1);
    EXPECT_EQ(
        connection.Send(Command("generate_key_pair", R"("type":"EC","curve":"P-256")")),
        R"({ "command": "generate_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000030" })");
    EXPECT_EQ(Objects(), (std::array<int, 3> {2, 1, 1}));
}

TEST_F(KeyDouble, DeletionsChangeNothingUnlessEverythingAskedForIsThere)
{
    // The EC key has no private half: nothing is destroyed.
    EXPECT_EQ(
        connection.Send(Command("delete_key_pair", R"("delete_certificate":true,"value":")" + Base64(ec.spki) + "\"")),
        R"({ "command": "delete_key_pair", "status": "object_not_found", "comment": "Requested key not found on given card." })");
    // Neither the EC public key nor the EC certificate slot was touched, even though
    // delete_certificate was asked for: the missing private key stops the whole request before
    // anything is destroyed.
    EXPECT_EQ(Objects(), (std::array<int, 3> {2, 1, 1}));

    // A certificate whose key pair is gone stays when its pair is asked for too.
    const EcParts stranger = MakeEcKey("P-256");
    // The stranger's certificate matches no key on the rewritten card.
    const Bytes strangerCertificate = MakeCertificateFor(stranger.spki, "Stranger", true);
    // describe replaces the card's objects, so from here on the counts start at {0, 0, 1}.
    card.describe(R"({"slots":[{"id":1,"token":{"serial":"0001","user_pin":"1234","objects":[
        {"class":"certificate","id":"07","value":")"
                  + ToHex(strangerCertificate) + R"("}]}}]})");
    EXPECT_EQ(
        connection.Send(
            Command("delete_certificate", R"("delete_key_pair":true,"value":")" + Base64(strangerCertificate) + "\"")),
        R"({ "command": "delete_certificate", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000066" })");
    EXPECT_EQ(Objects(), (std::array<int, 3> {0, 0, 1}));
    // Without delete_key_pair, the same certificate is removed on its own, and the reply is ok
    // with a pin_counter member.
    EXPECT_EQ(connection.Send(Command("delete_certificate", R"("value":")" + Base64(strangerCertificate) + "\"")),
              R"({ "command": "delete_certificate", "status": "ok", "pin_counter": 0 })");
    EXPECT_EQ(Objects(), (std::array<int, 3> {0, 0, 0}));
}

TEST_F(KeyDouble, ADestroyThatFailsMidwayIsReported)
{
    // The first destroy goes through and the second fails with 0x30.
    card.fail("C_DestroyObject", 0x30, 1, 1); // the private key's destroy
    EXPECT_EQ(
        connection.Send(Command("delete_key_pair", R"("delete_certificate":true,"value":")" + Base64(rsa.spki) + "\"")),
        R"({ "command": "delete_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000030" })");
    // Only the public key is gone, because it was destroyed before the failing private-key
    // destroy. The certificate, though asked for, was not destroyed, and the removed public key is
    // not restored.
    EXPECT_EQ(Objects(), (std::array<int, 3> {1, 1, 1}));
    // The failure is also logged with its code and slot number.
    EXPECT_NE(log.text().find("TokensToolsPKCS11Taviro::_DeleteKeyPair().[ERROR].TokensToolsPKCS11::DeleteKeyPair(...) "
                              "failed. Error code  ( 00000030) for slot 1.\n"),
              std::string::npos);
}

TEST_F(KeyDouble, StoringNeedsTheKeyPairAndRefusesDuplicates)
{
    // The fixture's RSA certificate already sits on the card next to its pair, so storing it again
    // is refused as a duplicate.
    EXPECT_EQ(
        connection.Send(Command("store_certificate", R"("value":")" + Base64(rsaCertificate) + "\"")),
        R"({ "command": "store_certificate", "status": "already_exists", "comment": "Certificate for given key already exists on given card." })");
    // The EC key on the card has no private half, so its certificate finds no key pair and is
    // refused.
    const Bytes forEc = MakeCertificateFor(ec.spki, "EC holder", false);
    EXPECT_EQ(
        connection.Send(Command("store_certificate", R"("value":")" + Base64(forEc) + "\"")),
        R"({ "command": "store_certificate", "status": "object_not_found", "comment": "Key for given certificate not found on given card." })");
    // A certificate whose key is not on the card at all gets the same refusal.
    const Bytes noKey = MakeCertificate("Nobody", 9, false);
    EXPECT_EQ(
        connection.Send(Command("store_certificate", R"("value":")" + Base64(noKey) + "\"")),
        R"({ "command": "store_certificate", "status": "object_not_found", "comment": "Key for given certificate not found on given card." })");
    // None of the three refusals added an object.
    EXPECT_EQ(Objects(), (std::array<int, 3> {2, 1, 1}));

    // A certificate stored for its key takes the key's ID, the names and serial number other
    // programs find it by, and the pair's label; an unlabelled pair's certificate is named by its
    // subject, or by the pair's ID.
    const struct {
        // Each case sets the pair's two labels and the certificate's common name, and gives the
        // label the stored certificate must get. The public label is used first, then the private
        // label, then the common name, then the prefix followed by the ID in hex.
        std::string publicLabel;
        std::string privateLabel;
        std::string commonName;
        std::string label;
    } cases[] = {
        {"My key", "Other", "RSA holder", "My key"},
        {"", "Private only", "RSA holder", "Private only"},
        {"", "", "RSA holder", "RSA holder"},
        {"", "", "", "Quorvane 0a0b"},
    };
    for (const auto& c : cases) {
        // Each case rewrites the card with only an RSA pair with ID 0a0b, so no certificate exists
        // yet and the store must succeed.
        card.describe(R"({"slots":[{"id":1,"token":{"serial":"0001","user_pin":"1234","objects":[
            {"class":"public_key","key_type":"rsa","id":"0a0b","label":")"
                      + c.publicLabel + R"(","public_exponent":"010001","modulus":")" + ToHex(rsa.modulus) + R"("},
            {"class":"private_key","key_type":"rsa","id":"0a0b","label":")"
                      + c.privateLabel + R"("}]}}]})");
        const Bytes certificate = MakeCertificateFor(rsa.spki, c.commonName, false);
        EXPECT_EQ(connection.Send(Command("store_certificate", R"("value":")" + Base64(certificate) + "\"")),
                  R"({ "command": "store_certificate", "status": "ok", "pin_counter": 0 })");
        // The created certificate carries nine attributes; entries 3 to 8 are checked here.
        const auto created = card.lastTemplate("C_CreateObject");
        ASSERT_EQ(created.size(), 9u) << c.label;
        EXPECT_EQ(created[3], std::make_pair(0x3ul, Bytes(c.label.begin(), c.label.end())));
        // The certificate takes the pair's ID, 0a0b.
        EXPECT_EQ(created[4], std::make_pair(0x102ul, Bytes {0x0a, 0x0b}));
        EXPECT_EQ(created[5], std::make_pair(0x11ul, certificate));
        // The factory's certificates name themselves as issuer, with serial number 0x51.
        const unsigned char* cursor = certificate.data();
        // Parses the certificate back and encodes its subject name as DER, which is the value
        // expected for both the subject and the issuer.
        const X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())));
        unsigned char* der = nullptr;
        const int length = i2d_X509_NAME(X509_get_subject_name(parsed.get()), &der);
        const OpenSslBytes owned(der);
        const Bytes name(der, der + length);
        EXPECT_EQ(created[6], std::make_pair(0x101ul, name));                      // CKA_SUBJECT
        EXPECT_EQ(created[7], std::make_pair(0x81ul, name));                       // CKA_ISSUER
        // The serial number is stored DER-encoded as tag 02, length 01, value 51.
        EXPECT_EQ(created[8], std::make_pair(0x82ul, (Bytes {0x02, 0x01, 0x51}))); // CKA_SERIAL_NUMBER
    }
}

TEST_F(KeyDouble, ACertificateWithoutKeyIsNotStoredWhenTheCardGivesNoRandomId)
{
    // Calls ModuleRegistry::StoreCertificate directly with a certificate whose key is on no card,
    // so the store must obtain a random ID from the card.
    const Bytes noKey = MakeCertificate("Nobody", 9, false);
    ModuleRegistry::ProviderLease module = ModuleRegistry::AcquireProvider(card.path().c_str());
    ASSERT_TRUE(module);
    ModuleRegistry::Session session;
    // Opens the session the store runs in, on slot 1.
    ASSERT_EQ(session.open(module.functions(), 1), CKR_OK);
    // From here on, the card's C_GenerateRandom fails with CKR_DEVICE_ERROR.
    card.fail("C_GenerateRandom", CKR_DEVICE_ERROR, 0, 1);

    // The store returns the card's error code itself, widened to int64_t.
    EXPECT_EQ(ModuleRegistry::StoreCertificate(session.handle(), noKey, false, true, module.functions()),
              static_cast<int64_t>(CKR_DEVICE_ERROR));

    EXPECT_EQ(Objects(), (std::array<int, 3> {2, 1, 1}));
    // The failure stops the store before any object is created.
    EXPECT_EQ(card.get("calls:C_CreateObject"), 0);
}

TEST_F(KeyDouble, BadValuesAreRefusedAndTheCardStaysAsItWas)
{
    // Builds an Ed25519 public key in SubjectPublicKeyInfo form, a key type that deletion must
    // refuse.
    const EvpPkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(ed.get(), &der);
    const Bytes edSpki(der, der + length);
    OPENSSL_free(der);

    const struct {
        std::string line;
        std::string response;
    } cases[] = {
        {Command("delete_key_pair", R"("value":"not base64 at all")"),
         R"({ "command": "delete_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000020" })"},
        {Command("delete_key_pair", R"("value":")" + Base64(edSpki) + "\""),
         R"({ "command": "delete_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000020" })"},
        {Command("delete_key_pair", R"("value":")" + std::string(2736, 'A') + "\""),
         R"({ "command": "delete_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000020" })"},
        {Command("store_certificate", R"("value":")" + std::string(5464, 'A') + "\""),
         R"({ "command": "store_certificate", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000020" })"},
        {Command("store_certificate", R"("value":"MIIBIjANBgkqhkiG9w0BAQ")"),
         R"({ "command": "store_certificate", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000020" })"},
        {Command("generate_key_pair", R"("type":"EC","curve":"P-521")"),
         R"({ "command": "generate_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000007" })"},
        {Command("generate_key_pair", R"("type":"EC","curve":"p-256")"),
         R"({ "command": "generate_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000007" })"},
        {Command("generate_key_pair", R"("type":"RSA","length":"2048")"),
         R"({ "command": "generate_key_pair", "status": "invalid_parameter", "comment": "Not known paramters in command -> generate_key_pair" })"},
        {Command("generate_key_pair", R"("type":"RSA")"),
         R"({ "command": "generate_key_pair", "status": "invalid_parameter", "comment": "Paramters <length> or <curve> are absent." })"},
        {Command("generate_key_pair", R"("type":"EC","length":256)"),
         R"({ "command": "generate_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000007" })"},
    };
    // Each bad value gets its own exact reply. Undecodable or unusable values give code 00000020;
    // an unknown or miscased curve, or a length given for EC, gives 00000007; a missing length or
    // a length given as a string is an invalid_parameter. The all-'A' values of 2736 and 5464
    // characters decode to 2052 and 4098 bytes.
    for (const auto& c : cases)
        EXPECT_EQ(connection.Send(c.line), c.response) << c.line;
    // Negative, huge and zero lengths, and a curve given for RSA, must each end in pkcs_error;
    // only the status is checked.
    for (const char* size : {R"("length":-5)", R"("length":99999)", R"("length":0)", R"("curve":"P-256")"}) {
        const std::string response =
            connection.Send(Command("generate_key_pair", std::string(R"("type":"RSA",)") + size));
        EXPECT_NE(response.find(R"("status": "pkcs_error")"), std::string::npos) << size << ": " << response;
    }
    // No case created or destroyed an object, or left slot 1 logged in.
    EXPECT_EQ(Objects(), (std::array<int, 3> {2, 1, 1}));
    EXPECT_EQ(card.get("logged_in@1"), 0);
}
