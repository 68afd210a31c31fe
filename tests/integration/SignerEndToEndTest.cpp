/*
 * Drives the signer protocol through a real agent process. The launch tests show that a signer
 * link connects only when the configuration has a signer section, check the hello it sends and the
 * masking of key pieces in the log, and run the reference server against the signing table. The
 * end-to-end tests build SoftHSM2 tokens with keys and certificates, give the agent a pinentry
 * script, send commands either through RunServer or over a TestServer connection, and verify the
 * returned signatures with OpenSSL. The helpers build links, pinentry programs and the expected
 * JSON-escaped Base64.
 */
#include "AgentHarness.h"
#include "CertificateFactory.h"
#include "TestServer.h"
#include "protocol/JsonObject.h"
#include "util/Base64Utils.h"
#include "util/OpenSslPtr.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <sys/stat.h>

using namespace TestSupport;

// The signing protocol through the real agent: links, hello, and signatures made on a SoftHSM2
// token after a pinentry program of the test gave the PIN.

namespace {

// A pinentry program that answers every GETPIN with the given PIN.
// Each question the program answers leaves a line in dir/asked.
std::string PinEntryScript(const TempDir& dir, const std::string& pin)
{
    // The single quotes around the asked path keep spaces in a temporary path out of the shell's
    // word splitting.
    return WritePinEntryProgram(dir.path() / "pinentry", "    GETPIN) echo GETPIN >> '"
                                                             + (dir.path() / "asked").string() + "'; echo 'D " + pin
                                                             + "'; echo OK ;;\n");
}

QString SignerLink(quint16 port, const QString& task, const QString& keys = {})
{
    // The extra key pieces are appended as given, so a case may pass none, one or several ";key="
    // pieces.
    return QString("quorvane://addr=ws://127.0.0.1:%1/sign;protocol=signer;task=%2").arg(port).arg(task) + keys;
}

// The JSON writer escapes every slash.
std::string Json(std::string text)
{
    // Each slash becomes two characters, so the next search starts two past it: "a/b/c" becomes
    // "a\/b\/c". Base64 can hold '/', so expected values must be escaped this way before they are
    // looked up in a response.
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2))
        text.replace(at, 1, "\\/");
    return text;
}

std::string Base64(const std::vector<unsigned char>& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

// Verifies a signature over a SHA-256 hash with the certificate's public key: PKCS#1 v1.5 for
// RSA, and for EC the raw r||s that CKM_ECDSA gives, turned into DER first.
bool Verifies(const std::vector<unsigned char>& certificate, const std::vector<unsigned char>& hash,
              std::vector<unsigned char> signature)
{
    // d2i_X509 advances the pointer it is given, so a copy is passed and the vector itself is left
    // alone.
    const unsigned char* in = certificate.data();
    const X509Ptr x509(d2i_X509(nullptr, &in, static_cast<long>(certificate.size())));
    if (!x509)
        return false;
    const EvpPkeyPtr key(X509_get_pubkey(x509.get()));
    if (!key)
        return false;
    // CKM_ECDSA returns r and s side by side, while OpenSSL verifies only the DER sequence; RSA
    // signatures are checked as they are.
    if (EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC)
        signature = TestSupport::EcdsaSignatureToDer(signature);
    const EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The hash is verified as given, not hashed again; setting SHA-256 as the signature digest
    // lets RSA check the DigestInfo inside the PKCS#1 v1.5 padding.
    return context && EVP_PKEY_verify_init(context.get()) == 1
           && EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1
           && EVP_PKEY_verify(context.get(), signature.data(), signature.size(), hash.data(), hash.size()) == 1;
}

} // namespace

TEST(SignerLaunch, WithASignerSectionSignerLinksConnectWithoutAKeyWhateverTheirKeyPieces)
{
    // The PKCS#11 double stands in for the module because these launch tests never sign anything.
    Agent agent(ModuleConfiguration(PKCS11_DOUBLE_PATH, SignerSection(PKCS11_DOUBLE_PATH)));
    agent.start();
    TestServer server;
    const QString good = RandomClientKey();
    const struct {
        const char* name;
        QString keys;
    } cases[] = {
        {"no key", ""},
        {"a good key", ";key=" + good},
        {"a bad key", ";key=AAAA"},
        {"a bad key before a good one", ";key=AAAA;key=" + good},
    };
    // Task names are s0 to s3, so one digit is enough; the captured digit is matched against the
    // link's index, which ties each hello to its own link.
    static const QRegularExpression hello(
        R"re(^\{"name":"Quorvane","version":"1\.0\.0","system":"Linux [^"\\]+","task":"s(\d)"\}$)re");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QString task = QString("s%1").arg(i);
        ASSERT_EQ(agent.deliver(SignerLink(server.port(), task, cases[i].keys)), 0) << cases[i].name;
        // Each link opens its own connection in delivery order, so connection i belongs to case i.
        ASSERT_TRUE(server.waitForMessages(i, 1)) << cases[i].name;
        const auto match = hello.match(server.connection(i).messages.at(0));
        EXPECT_TRUE(match.hasMatch()) << cases[i].name << ": " << server.connection(i).messages.at(0).toStdString();
        EXPECT_EQ(match.captured(1).toInt(), static_cast<int>(i)) << cases[i].name;
    }
    const std::string log = agent.logText();
    // The hello is logged together with the protocol name, which shows that the signer path sent
    // it.
    EXPECT_NE(log.find("WebSocketKOVIA::startWork(). Sending 'hello' message for protocol signer : \n{\"name\""),
              std::string::npos);
    // The key pieces are masked in the request line as for any link.
    EXPECT_EQ(log.find(good.toStdString()), std::string::npos);
    // Only the last case has two pieces, and both show as 20 x's although "AAAA" is 4 characters
    // long, so the mask does not reveal the length of a key.
    EXPECT_NE(log.find(";key=xxxxxxxxxxxxxxxxxxxx;key=xxxxxxxxxxxxxxxxxxxx\n"), std::string::npos);
    EXPECT_EQ(log.find("Unsupported protocol"), std::string::npos);

    // The reference server speaks it too; commands go to the signing table, which answers
    // unknown ones without a "command" member.
    const ServerRun run = RunServer(agent, "{\"command\":\"get_reader_list\"}\n", {"--protocol", "signer"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.responses,
              (std::vector<std::string> {
                  R"({ "status": "invalid_command", "comment": "Not known command -> get_reader_list" })"}));
}

TEST(SignerLaunch, WithoutASignerSectionASignerLinkIsRefusedAsBefore)
{
    // The same module configuration without SignerSection is the only difference from the test
    // above.
    Agent agent(ModuleConfiguration(PKCS11_DOUBLE_PATH));
    agent.start();
    TestServer server;
    ASSERT_EQ(agent.deliver(SignerLink(server.port(), "refused", ";key=" + RandomClientKey())), 0);
    // Waiting for the refusal first ensures that the log checked below already holds it.
    ASSERT_TRUE(agent.waitForLog("APPDelegate::getUrl().Unsupported protocol -> signer\n"));
    const std::string log = agent.logText();
    EXPECT_NE(log.find("[ERROR]. ("), std::string::npos);
    // Neither a worker started nor a connection made shows that the refusal came before any
    // network step.
    EXPECT_EQ(log.find("Start websocket worker"), std::string::npos);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(SignerEndToEnd, CertificatesListedAndHashesSignedAfterThePinEntryProgramGaveThePin)
{
    SoftHsm hsm;
    // The two key pairs get ids 01 and 02; the certificate issued for each public key is written
    // back under the same id, so the agent can find the private key through the certificate named
    // in a request.
    hsm.generateKeyPair("rsa:2048", "01");
    hsm.generateKeyPair("EC:prime256v1", "02");
    const std::string rsaFile = hsm.issueCertificate(hsm.readPublicKey("01"), "/C=DE/O=Example/CN=RSA Signer", true);
    const std::string ecFile = hsm.issueCertificate(hsm.readPublicKey("02"), "/C=DE/O=Example/CN=EC Signer", false);
    hsm.writeCertificate(rsaFile, "01");
    hsm.writeCertificate(ecFile, "02");
    // The DER bytes are kept both to put into requests and to verify signatures against.
    const std::vector<unsigned char> rsa = ReadBytes(rsaFile);
    const std::vector<unsigned char> ec = ReadBytes(ecFile);

    TempDir programs;
    Agent agent(ModuleConfiguration(SOFTHSM2_MODULE, SignerSection(SOFTHSM2_MODULE)
                                                         + "<key>PinEntryProgram</key><string>"
                                                         + PinEntryScript(programs, SoftHsm::USER_PIN) + "</string>"));
    // SOFTHSM2_CONF points the agent's SoftHSM2 module at this test's token store.
    agent.setEnv("SOFTHSM2_CONF", QString::fromStdString(hsm.configFile()));
    agent.start();

    std::vector<std::vector<unsigned char>> hashes;
    // Both hashes are 32-byte SHA-256 digests of fixed texts and are sent in this order in each
    // request.
    for (const char* text : {"first document", "second document"}) {
        std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH);
        SHA256(reinterpret_cast<const unsigned char*>(text), std::strlen(text), hash.data());
        hashes.push_back(hash);
    }
    const auto signRequest = [&](const std::vector<unsigned char>& certificate) {
        return "{\"command\":\"sign_hash\",\"certificate\":\"" + Base64(certificate)
               + "\",\"hash_type\":\"SHA-256\",\"hashes\":[\"" + Base64(hashes[0]) + "\",\"" + Base64(hashes[1])
               + "\"]}\n";
    };
    // One run sends three commands, whose responses come back in the same order: the listing, then
    // RSA, then EC.
    const ServerRun run =
        RunServer(agent, "{\"command\":\"get_certificate_list\"}\n" + signRequest(rsa) + signRequest(ec),
                  {"--protocol", "signer"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // Stopping here keeps the index reads below within the vector.
    ASSERT_EQ(run.responses.size(), 3u);

    // rfind with position 0 is a prefix test: it can match only at the start.
    EXPECT_EQ(run.responses[0].rfind(R"({ "status": "ok", "result": [ { "serial_number": )", 0), 0u)
        << run.responses[0];
    // The writer escapes slashes, so the expected Base64 goes through Json before it is searched
    // for.
    EXPECT_NE(run.responses[0].find("\"value\": \"" + Json(Base64(rsa)) + "\""), std::string::npos);
    EXPECT_NE(run.responses[0].find("\"value\": \"" + Json(Base64(ec)) + "\""), std::string::npos);

    const std::vector<unsigned char>* certificates[] = {&rsa, &ec};
    // Response 1 answers the RSA request and response 2 the EC one, hence certificates[r - 1].
    for (size_t r = 1; r < 3; ++r) {
        // The parser returns null on malformed text, which the next assertion catches before any
        // member access.
        JsonObjectPtr response(json_tokener_parse(run.responses[r].c_str()));
        ASSERT_TRUE(response) << run.responses[r];
        EXPECT_STREQ(json_object_get_string(json_object_object_get(response.get(), "status")), "ok")
            << run.responses[r];
        json_object* result = json_object_object_get(response.get(), "result");
        // Two hashes went in, so two hash and signature pairs must come back.
        ASSERT_EQ(json_object_array_length(result), 2u) << run.responses[r];
        for (size_t i = 0; i < 2; ++i) {
            json_object* pair = json_object_array_get_idx(result, i);
            // Each pair echoes its hash in request order, so pair i is checked against hashes[i].
            EXPECT_EQ(json_object_get_string(json_object_object_get(pair, "hash")), Base64(hashes[i]));
            const std::vector<unsigned char> signature =
                Base64Utils::Decode(json_object_get_string(json_object_object_get(pair, "signature")));
            EXPECT_TRUE(Verifies(*certificates[r - 1], hashes[i], signature)) << "response " << r << " hash " << i;
        }
    }
    // One question to the program for each signing request.
    EXPECT_EQ(TestSupport::ReadFile(programs.path() / "asked"), "GETPIN\nGETPIN\n");
    const std::string log = agent.logText();
    // The PIN the program gave must never reach the log.
    EXPECT_EQ(log.find(SoftHsm::USER_PIN), std::string::npos);
}

// A pinentry program that cancels ends the request as the user's refusal.
TEST(SignerEndToEnd, APinEntryProgramThatCancelsGivesUserCancelled)
{
    SoftHsm hsm;
    hsm.generateKeyPair("rsa:2048", "01");
    const std::string rsaFile = hsm.issueCertificate(hsm.readPublicKey("01"), "/C=DE/O=Example/CN=RSA Signer", false);
    hsm.writeCertificate(rsaFile, "01");
    TempDir programs;
    const auto path = programs.path() / "pinentry";
    // Greets with OK as pinentry does, answers GETPIN with the cancel error, ends on BYE and says
    // OK to every other command.
    WriteFile(path, "#!/bin/sh\necho OK\nwhile IFS= read -r line; do\n  case \"$line\" in\n"
                    "    GETPIN) echo 'ERR 83886179 Operation cancelled <Pinentry>' ;;\n    BYE) exit 0 ;;\n"
                    "    *) echo OK ;;\n  esac\ndone\n");
    ::chmod(path.c_str(), 0700);
    Agent agent(ModuleConfiguration(SOFTHSM2_MODULE, SignerSection(SOFTHSM2_MODULE)
                                                         + "<key>PinEntryProgram</key><string>" + path.string()
                                                         + "</string>"));
    agent.setEnv("SOFTHSM2_CONF", QString::fromStdString(hsm.configFile()));
    agent.start();
    // The hash bytes are all 7; their value does not matter because the request ends before
    // anything is signed.
    std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH, 7);
    const ServerRun run = RunServer(agent,
                                    "{\"command\":\"sign_hash\",\"certificate\":\"" + Base64(ReadBytes(rsaFile))
                                        + "\",\"hash_type\":\"SHA-256\",\"hashes\":[\"" + Base64(hash) + "\"]}\n",
                                    {"--protocol", "signer"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // The run still exits with 0; the cancel appears only as the status of the response.
    EXPECT_EQ(run.responses, (std::vector<std::string> {
                                 R"({ "status": "user_cancelled", "comment": "User canceled entering PIN code." })"}));
}

// Of the PINs a pinentry program gives, the agent itself refuses only an empty one and one of 32
// bytes or more, or with a NUL byte, as cancelled; SoftHSM2 judges the others at login, by value
// alone, so a short or non-digit PIN is merely wrong.
TEST(SignerEndToEnd, APinFromThePinEntryProgramIsCancelledWhenEmptyOrOverlongAndElseJudgedByTheCard)
{
    SoftHsm hsm;
    hsm.generateKeyPair("EC:prime256v1", "01");
    // Here the certificate is made by MakeCertificateFor and saved to a file, because
    // writeCertificate takes a path.
    const std::vector<unsigned char> certificate = MakeCertificateFor(hsm.readPublicKey("01"), "PIN Holder", false);
    const std::string file = (hsm.directory().path() / "holder.der").string();
    WriteFile(file, std::string(certificate.begin(), certificate.end()));
    hsm.writeCertificate(file, "01");
    TempDir programs;
    // The program reads this file at each GETPIN, so every case can set its PIN without restarting
    // the agent or the program.
    const std::string pinFile = (programs.path() / "pin").string();
    // No data line for an empty PIN, as pinentry answers an empty entry.
    const std::string program =
        WritePinEntryProgram(programs.path() / "pinentry",
                             "    GETPIN) pin=$(cat '" + pinFile
                                 + "'); [ -z \"$pin\" ] || printf 'D %s\\n' \"$pin\"; echo OK ;;\n");
    Agent agent(ModuleConfiguration(SOFTHSM2_MODULE, SignerSection(SOFTHSM2_MODULE)
                                                         + "<key>PinEntryProgram</key><string>" + program
                                                         + "</string>"));
    agent.setEnv("SOFTHSM2_CONF", QString::fromStdString(hsm.configFile()));
    agent.start();
    TestServer server;
    // All cases share this one connection; its first message is the hello.
    ASSERT_EQ(agent.deliver(SignerLink(server.port(), "pins")), 0);
    ASSERT_TRUE(server.waitForMessages(0, 1)) << "no hello";
    TestServer::Connection& connection = server.connection(0);

    const std::string cancelled = R"({ "status": "user_cancelled", "comment": "User canceled entering PIN code." })";
    const std::string wrong =
        R"({ "status": "authentication_failed", "comment": "User entered incorrect PIN code or PIN code is locked." })";
    // Sixteen two-byte letters make 32 bytes, so this case shows the limit counts bytes, not
    // letters.
    std::string twoByteLetters;
    for (int i = 0; i < 16; ++i)
        twoByteLetters += "\xc3\xa4"; // ä
    const struct {
        const char* name;
        std::string pin;
        std::string response; // empty: signed
    } cases[] = {
        {"empty", "", cancelled},
        {"32 bytes", std::string(32, '1'), cancelled},
        {"16 letters of 2 bytes", twoByteLetters, cancelled},
        {"a NUL byte", "12%0034", cancelled}, // the pinentry protocol's escape of a NUL byte
        {"31 bytes", std::string(31, '1'), wrong},
        {"2 digits", "12", wrong},
        {"letters", "abcdef", wrong},
        {"the PIN", SoftHsm::USER_PIN, ""}, // none of the above locked it
    };
    const std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH, 7);
    // The request has no trailing newline, because it is sent as one WebSocket message rather than
    // a line.
    const QString request = QString::fromStdString(R"({"command":"sign_hash","certificate":")" + Base64(certificate)
                                                   + R"(","hash_type":"SHA-256","hashes":[")" + Base64(hash) + "\"]}");
    // Messages already on the connection: the hello makes 1, and each case raises the count by
    // one, so the first case waits for 2 messages.
    qsizetype answers = 1;
    for (const auto& c : cases) {
        WriteFile(pinFile, c.pin);
        connection.send(request);
        ASSERT_TRUE(server.waitForMessages(0, ++answers)) << c.name;
        // The last message on the connection is the reply to the request this case just sent.
        const std::string answer = connection.messages.last().toStdString();
        if (c.response.empty())
            EXPECT_EQ(answer.rfind(R"({ "status": "ok", "result": [ { "hash": ")", 0), 0u) << c.name << ": " << answer;
        else
            EXPECT_EQ(answer, c.response) << c.name;
    }
}
