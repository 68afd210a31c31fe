/*
 * Checks that the agent's key and certificate commands really change the SoftHSM2 token. The test
 * reads back what pkcs11-tool lists before and after each run and matches it against the keys and
 * certificates in the agent's answers. Requests share a prefix with card_number and a PIN wrapped
 * as pin_encrypted. Later requests depend on values taken from earlier answers, so a script's
 * order matters. Decoded and Count turn answers and object listings into values the assertions can
 * compare.
 */
#include "AgentHarness.h"
#include "CertificateFactory.h"

#include "util/Base64Utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>

using namespace TestSupport;

namespace {

QJsonObject Parse(const std::string& response)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(response)).object();
}

std::string Pin(const std::string& pin)
{
    return R"("pin_encrypted":{"encrypt":")" + pin + R"("})";
}

std::vector<unsigned char> Decoded(const QString& base64)
{
    const QByteArray raw = QByteArray::fromBase64(base64.toLatin1());
    return std::vector<unsigned char>(raw.begin(), raw.end());
}

// Counts listed objects of one kind, such as "Public Key", "Private Key" or "Certificate".
int Count(const std::vector<SoftHsm::ListedObject>& objects, const std::string& kind)
{
    return static_cast<int>(
        std::count_if(objects.begin(), objects.end(), [&](const auto& o) { return o.kind == kind; }));
}

} // namespace

TEST(KeyEndToEnd, KeysAndCertificatesComeAndGoAsPkcs11ToolSees)
{
    Agent agent;
    const SoftHsm& hsm = agent.softHsmStore();
    const std::string card = hsm.serial(hsm.label());
    agent.start();
    // The prefix ends with a comma, so every request built from it only needs its own members and
    // the closing brace appended.
    const std::string head = R"({"card_number":")" + card + R"(",)" + Pin("123456") + ",";

    // Each pair maps the curve name sent to the agent to the name openssl reports for the key it
    // generates. Here "P-512" yields secp521r1.
    const std::vector<std::pair<std::string, std::string>> curves = {
        {"secp256k1", "secp256k1"},
        {"P-256", "prime256v1"},
        {"P-384", "secp384r1"},
        {"P-512", "secp521r1"},
        {"brainpoolP256r1", "brainpoolP256r1"},
        {"brainpoolP384r1", "brainpoolP384r1"},
        {"brainpoolP512r1", "brainpoolP512r1"},
    };
    std::string script = head
                         + R"("command":"generate_key_pair","type":"RSA","length":2048})"
                           "\n";
    for (const auto& curve : curves)
        script += head + R"("command":"generate_key_pair","type":"EC","curve":")" + curve.first + "\"}\n";
    // Three more requests end the script. "P-521" is expected to end in pkcs_error, lower-case
    // "rsa" in invalid_parameter, and a 1024-bit RSA request with PIN 999999 in pin_incorrect.
    // None of these leaves a key behind, which the counts below rely on.
    script += head
              + R"("command":"generate_key_pair","type":"EC","curve":"P-521"})"
                "\n"
              + head
              + R"("command":"generate_key_pair","type":"rsa","length":2048})"
                "\n"
              + R"({"command":"generate_key_pair","card_number":")" + card + R"(",)" + Pin("999999")
              + R"(,"type":"RSA","length":1024})"
                "\n";
    const ServerRun generated = RunServer(agent, script);
    ASSERT_EQ(generated.exitCode, 0) << generated.errors;
    // The four responses beyond the curves are the first RSA request and the three failing
    // requests.
    ASSERT_EQ(generated.responses.size(), curves.size() + 4);

    // Every generated key is on the card as pkcs11-tool sees it, with the value the agent sent.
    const auto objects = hsm.objects();
    // The RSA pair plus one pair per curve; the three failed requests added nothing.
    EXPECT_EQ(Count(objects, "Public Key"), static_cast<int>(curves.size() + 1));
    EXPECT_EQ(Count(objects, "Private Key"), static_cast<int>(curves.size() + 1));
    const QJsonObject rsa = Parse(generated.responses[0]);
    EXPECT_EQ(rsa.value("status").toString(), "ok") << generated.responses[0];
    EXPECT_EQ(rsa.value("result").toObject().value("length").toInt(), 2048);
    EXPECT_EQ(rsa.value("result").toObject().value("pin_counter").toInt(), 6);
    const std::vector<unsigned char> rsaSpki = Decoded(rsa.value("result").toObject().value("value").toString());
    bool rsaSeen = false;
    for (const auto& object : objects) {
        // Public keys with no EC point are RSA keys. Each one's SPKI is compared with the value
        // the agent returned.
        if (object.kind == "Public Key" && object.ecPoint.empty())
            rsaSeen = rsaSeen || hsm.readPublicKey(object.id) == rsaSpki;
    }
    EXPECT_TRUE(rsaSeen);
    for (size_t i = 0; i < curves.size(); ++i) {
        const QJsonObject response = Parse(generated.responses[i + 1]);
        ASSERT_EQ(response.value("status").toString(), "ok") << generated.responses[i + 1];
        const QJsonObject result = response.value("result").toObject();
        EXPECT_EQ(result.value("curve").toString().toStdString(), curves[i].first);
        EXPECT_FALSE(result.contains("length"));
        std::string curve;
        const std::string point = OpenSslEcPoint(hsm.directory(), Decoded(result.value("value").toString()), curve);
        EXPECT_EQ(curve, curves[i].second);
        EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [&](const auto& o) { return o.ecPoint == point; }))
            << curves[i].first;
    }
    // Index curves.size() + 1 is the "P-521" request, the first answer after the RSA key and the
    // seven curve keys.
    const size_t last = curves.size() + 1;
    EXPECT_EQ(
        generated.responses[last],
        R"({ "command": "generate_key_pair", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000007" })");
    EXPECT_EQ(
        generated.responses[last + 1],
        R"({ "command": "generate_key_pair", "status": "invalid_parameter", "comment": "Paramter <value> for type has wrong value -> rsa .Neiher RSA nor EC" })");
    EXPECT_EQ(generated.responses[last + 2],
              R"({ "command": "generate_key_pair", "status": "pin_incorrect", "pin_counter": 6, "comment": "" })");

    // A certificate issued by a test CA for the RSA key: stored once, refused twice, listed,
    // then deleted with its key pair.
    const std::string certificateFile = hsm.issueCertificate(rsaSpki, "/CN=Key Holder", true);
    const std::vector<unsigned char> certificate = ReadBytes(certificateFile);
    const std::string value = Base64Utils::Encode(certificate.data(), certificate.size());
    // Response 2 is the P-256 key, the second curve, and it has no certificate. The second run
    // deletes this pair.
    const std::string ecValue =
        Parse(generated.responses[2]).value("result").toObject().value("value").toString().toStdString();
    // Requests run in this order: store the certificate twice, list it, delete the certificate
    // together with the RSA pair, then delete the P-256 pair twice and the certificate once more.
    // Each repeat must report the object as already gone.
    const std::string second = head + R"("command":"store_certificate","value":")" + value + "\"}\n" + head
                               + R"("command":"store_certificate","value":")" + value + "\"}\n"
                               + R"({"command":"get_certificate_list","card_number":")" + card + "\"}\n" + head
                               + R"("command":"delete_certificate","delete_key_pair":true,"value":")" + value + "\"}\n"
                               + head + R"("command":"delete_key_pair","delete_certificate":true,"value":")" + ecValue
                               + "\"}\n" + head + R"("command":"delete_key_pair","value":")" + ecValue + "\"}\n" + head
                               + R"("command":"delete_certificate","value":")" + value + "\"}\n";
    const ServerRun stored = RunServer(agent, second);
    ASSERT_EQ(stored.exitCode, 0) << stored.errors;
    ASSERT_EQ(stored.responses.size(), 7u);
    EXPECT_EQ(stored.responses[0], R"({ "command": "store_certificate", "status": "ok", "pin_counter": 6 })");
    EXPECT_EQ(
        stored.responses[1],
        R"({ "command": "store_certificate", "status": "already_exists", "comment": "Certificate for given key already exists on given card." })");
    const QJsonArray listed = Parse(stored.responses[2]).value("result").toArray();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].toObject().value("value").toString().toStdString(), value);
    EXPECT_EQ(listed[0].toObject().value("subject").toString(), "Key Holder");
    EXPECT_EQ(stored.responses[3],
              R"({ "command": "delete_certificate", "status": "ok", "key_pair_deleted": true, "pin_counter": 6 })");
    // No certificate belongs to the P-256 key, so certificate_deleted is false even though it was
    // requested.
    EXPECT_EQ(stored.responses[4],
              R"({ "command": "delete_key_pair", "status": "ok", "certificate_deleted": false, "pin_counter": 6 })");
    EXPECT_EQ(
        stored.responses[5],
        R"({ "command": "delete_key_pair", "status": "object_not_found", "comment": "Requested key not found on given card." })");
    EXPECT_EQ(
        stored.responses[6],
        R"({ "command": "delete_certificate", "status": "object_not_found", "comment": "Requested certificate not found on given card." })");

    const auto after = hsm.objects();
    EXPECT_EQ(Count(after, "Certificate"), 0);
    // Of the seven EC pairs one was deleted, and the RSA pair went with its certificate, leaving
    // curves.size() - 1.
    EXPECT_EQ(Count(after, "Public Key"), static_cast<int>(curves.size() - 1));
    EXPECT_EQ(Count(after, "Private Key"), static_cast<int>(curves.size() - 1));
    for (const auto& object : after) {
        // The RSA pair whose certificate was deleted must no longer be on the card.
        if (object.kind == "Public Key" && object.ecPoint.empty()) {
            EXPECT_NE(hsm.readPublicKey(object.id), rsaSpki);
        }
    }
}

// SoftHSM2 judges no PIN length at login, so a 2-character PIN is merely wrong for each of the four
// commands. A certificate stored without qcStatements is on the card but not in taviro's list, and
// "delete_certificate":false deletes the pair alone and says nothing about a certificate.
TEST(KeyEndToEnd, AShortPinIsWrongAndAPlainCertificateIsStoredUnlistedAndOutlivesItsPair)
{
    // The token starts with one EC pair under id 01 and a certificate for its public key built
    // without qcStatements, so deleting everything should leave the token empty.
    Agent agent;
    const SoftHsm& hsm = agent.softHsmStore();
    hsm.generateKeyPair("EC:prime256v1", "01");
    const std::vector<unsigned char> spki = hsm.readPublicKey("01");
    const std::vector<unsigned char> der = MakeCertificateFor(spki, "Plain Holder", false);
    const std::string key = Base64Utils::Encode(spki.data(), spki.size());
    const std::string certificate = Base64Utils::Encode(der.data(), der.size());
    const std::string card = hsm.serial(hsm.label());
    agent.start();

    const auto request = [&](const std::string& pin, const std::string& members) {
        return R"({"card_number":")" + card + R"(",)" + Pin(pin) + "," + members + "}";
    };
    // The four wrong-PIN answers differ only in the command name placed before this tail. Each
    // still reports a pin_counter of 6.
    const std::string wrongPin = R"(", "status": "pin_incorrect", "pin_counter": 6, "comment": "" })";
    const std::vector<Exchange> cases = {
        {request("12", R"("command":"generate_key_pair","type":"EC","curve":"P-256")"),
         R"({ "command": "generate_key_pair)" + wrongPin},
        {request("12", R"("command":"store_certificate","value":")" + certificate + "\""),
         R"({ "command": "store_certificate)" + wrongPin},
        {request("12", R"("command":"delete_key_pair","value":")" + key + "\""),
         R"({ "command": "delete_key_pair)" + wrongPin},
        {request("12", R"("command":"delete_certificate","value":")" + certificate + "\""),
         R"({ "command": "delete_certificate)" + wrongPin},
        {request("123456", R"("command":"store_certificate","value":")" + certificate + "\""),
         R"({ "command": "store_certificate", "status": "ok", "pin_counter": 6 })"},
        {R"({"command":"get_certificate_list","card_number":")" + card + "\"}",
         R"({ "command": "get_certificate_list", "status": "ok", "result": [ ] })"},
        {request("123456", R"("command":"delete_key_pair","delete_certificate":false,"value":")" + key + "\""),
         R"({ "command": "delete_key_pair", "status": "ok", "pin_counter": 6 })"},
        {request("123456", R"("command":"delete_certificate","value":")" + certificate + "\""),
         R"({ "command": "delete_certificate", "status": "ok", "pin_counter": 6 })"},
    };
    ExpectExchanges(agent, cases);
    // The pair and the certificate are the only objects this test created, and both have been
    // deleted by now.
    EXPECT_TRUE(hsm.objects().empty());
}
