/*
 * Checks that key pairs and certificates the agent creates on a SoftHSM2 token are read correctly
 * by NSS, GnuTLS, OpenSSH and OpenSC tools. SetUp generates every pair in kPairs through the
 * agent, issues a certificate for each public key and stores it back through the agent. For each
 * pair it records the certificate bytes and file, the key's CKA_ID and the label the agent gave.
 * Each test then runs external programs over the same token with SOFTHSM2_CONF set, and skips when
 * a program is missing. Index i in kPairs and stored always refers to the same pair.
 */
#include "AgentHarness.h"

#include "util/Base64Utils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

// The key pairs and certificates the agent makes on a card, as the programs users have see them:
// NSS, GnuTLS, OpenSSH and OpenSC, each over the same SoftHSM2 token.

using namespace TestSupport;

namespace {

// One pair the agent generates and the certificate it then stores for it.
struct Pair {
    const char* name;
    const char* members;   // of generate_key_pair
    const char* subject;   // of the issued certificate
    const char* serial;    // a serial of its own: NSS tells certificates apart by issuer and serial
    const char* keyKind;   // as certutil -K names it
    const char* gnutlsKey; // as p11tool names it
    const char* mechanism; // pkcs11-tool --sign
    const char* format;    // pkcs11-tool --signature-format: DER, as openssl verifies
    bool hashed;           // the mechanism signs a SHA-256 hash made beforehand (SoftHSM2 hashes no ECDSA)
};

// RSA and EC differ in how SoftHSM2 signs them. The RSA mechanism hashes the data itself; EC needs
// a prepared hash and DER output for openssl to verify.
const Pair kPairs[] = {
    {"RSA 2048", R"("type":"RSA","length":2048)", "/CN=Interop RSA Holder", "0x1001", "rsa", "RSA-2048",
     "SHA256-RSA-PKCS", "", false},
    {"EC P-256", R"("type":"EC","curve":"P-256")", "/CN=Interop EC Holder", "0x1002", "ec", "EC/ECDSA-SECP256R1",
     "ECDSA", " --signature-format openssl", true},
};

// What the card holds for a pair once the agent is done.
struct Stored {
    // DER bytes of the issued certificate, compared with what OpenSC reads back.
    std::vector<unsigned char> certificate;
    // Path of that DER file, given to openssl to extract the public key.
    std::string certificateFile;
    std::string id;    // CKA_ID in hex, as pkcs11-tool shows it
    std::string label; // what the agent named the pair
};

QJsonObject Parse(const std::string& response)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(response)).object();
}

// The first of these programs that is not installed; empty when all are.
std::string Missing(std::initializer_list<const char*> programs)
{
    // Runs "command -v" through the shell for each program in order and returns the first that
    // gives a non-zero status.
    for (const char* program : programs) {
        if (RunTool(std::string("command -v ") + program).status != 0)
            return program;
    }
    return {};
}

// The do/while(false) wrapper makes the macro a single statement. GTEST_SKIP returns from the
// enclosing function, so the macro belongs directly in a test body returning void.
#define REQUIRE_PROGRAMS(...)                                                                                          \
    do {                                                                                                               \
        const std::string missing = Missing({__VA_ARGS__});                                                            \
        if (!missing.empty())                                                                                          \
            GTEST_SKIP() << missing << " is not installed (scripts/install-deps installs it)";                         \
    } while (false)

std::string Colons(const std::string& hex)
{
    std::string out;
    // Puts a colon before every pair of hex digits except the first: "0a1b2c" becomes "0a:1b:2c",
    // the form p11tool prints IDs in.
    for (size_t i = 0; i < hex.size(); i += 2)
        out += (i == 0 ? "" : ":") + hex.substr(i, 2);
    return out;
}

// The blocks of a p11tool listing, each as its "Name: value" lines.
std::vector<std::map<std::string, std::string>> P11toolObjects(const std::string& listing)
{
    std::vector<std::map<std::string, std::string>> objects;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // A line starting with "Object " opens a new block; lines before the first block are
        // ignored.
        if (line.rfind("Object ", 0) == 0)
            objects.emplace_back();
        const size_t colon = line.find(": ");
        // Only tab-indented lines containing ": " count, and the key drops the tab, so a
        // tab-indented "Type: Private key" stores Type mapped to Private key. A name repeated in
        // one block keeps its last value.
        if (!objects.empty() && !line.empty() && line[0] == '\t' && colon != std::string::npos)
            objects.back()[line.substr(1, colon - 1)] = line.substr(colon + 2);
    }
    return objects;
}

} // namespace

class Interoperability : public testing::Test {
protected:
    void SetUp() override
    {
        const SoftHsm& hsm = agent.softHsmStore();
        // The store's configuration file, quoted for the shell and prefixed to every command Run
        // executes.
        env = "SOFTHSM2_CONF=" + ShellQuote(hsm.configFile()) + " ";
        tokenUrl = "pkcs11:token=" + hsm.label();
        // Percent-encodes the first space of the token label for the PKCS#11 URI.
        tokenUrl.replace(tokenUrl.find(' '), 1, "%20");
        agent.start();
        // Prefix shared by every request: the token's serial and the user PIN in an encrypt
        // member. Each command and its own members follow the trailing comma.
        const std::string head = R"({"card_number":")" + hsm.serial(hsm.label()) + R"(","pin_encrypted":{"encrypt":")"
                                 + SoftHsm::USER_PIN + R"("},)";

        std::string script;
        // One request per line. RunServer returns the answers in request order, so responses[i]
        // belongs to kPairs[i].
        for (const Pair& pair : kPairs)
            script += head + R"("command":"generate_key_pair",)" + pair.members + "}\n";
        const ServerRun generated = RunServer(agent, script);
        ASSERT_EQ(generated.exitCode, 0) << generated.errors;
        ASSERT_EQ(generated.responses.size(), std::size(kPairs));
        script.clear();
        for (size_t i = 0; i < std::size(kPairs); ++i) {
            const QJsonObject result = Parse(generated.responses[i]).value("result").toObject();
            // The generated public key comes back Base64-encoded in result.value; an empty decode
            // means generation failed.
            const QByteArray spki = QByteArray::fromBase64(result.value("value").toString().toLatin1());
            ASSERT_FALSE(spki.isEmpty()) << generated.responses[i];
            Stored& pair = stored[i];
            // The certificate is issued outside the agent for the returned key, then read back as
            // DER for the store request.
            pair.certificateFile = hsm.issueCertificate(std::vector<unsigned char>(spki.begin(), spki.end()),
                                                        kPairs[i].subject, false, kPairs[i].serial);
            pair.certificate = ReadBytes(pair.certificateFile);
            script += head + R"("command":"store_certificate","value":")"
                      + Base64Utils::Encode(pair.certificate.data(), pair.certificate.size()) + "\"}\n";
        }
        const ServerRun certified = RunServer(agent, script);
        ASSERT_EQ(certified.exitCode, 0) << certified.errors;
        ASSERT_EQ(certified.responses.size(), std::size(kPairs));
        // Every store answer must match this text exactly, pin_counter included.
        for (const std::string& response : certified.responses)
            ASSERT_EQ(response, R"({ "command": "store_certificate", "status": "ok", "pin_counter": 6 })");

        // One RSA and one EC pair: an EC public key is the one with a point. The agent names a pair
        // after its ID.
        for (const auto& object : hsm.objects()) {
            for (size_t i = 0; i < std::size(kPairs); ++i) {
                // For the EC pair the public key must have a point, for RSA it must not; the
                // comparison is true when kind and point agree. A later match would overwrite the
                // ID.
                if (object.kind == "Public Key"
                    && (std::strcmp(kPairs[i].keyKind, "ec") == 0) != object.ecPoint.empty())
                    stored[i].id = object.id;
            }
        }
        for (Stored& pair : stored) {
            // IDs are 40 hex digits, or 20 bytes. The label is a fixed prefix followed by the
            // first 16 digits.
            ASSERT_EQ(pair.id.size(), 40u);
            pair.label = "Quorvane " + pair.id.substr(0, 16);
        }
    }

    ToolResult Run(const std::string& commandLine) const { return RunTool(env + commandLine); }

    Agent agent;
    TempDir work;
    std::string env;      // the SoftHSM2 store, for every program
    std::string tokenUrl; // the token as a PKCS#11 URI
    // One entry per kPairs entry, filled in the same order by SetUp.
    Stored stored[std::size(kPairs)];
};

TEST_F(Interoperability, NssListsEachCertificateByItsLabelWithItsPrivateKey)
{
    REQUIRE_PROGRAMS("certutil", "modutil");
    // An NSS SQL database in the fixture's directory, made with no password, with SoftHSM2 added
    // as a module. The token PIN goes in a file passed with -f.
    const std::string db = "sql:" + ShellQuote(work.str());
    const std::string password = (work.path() / "pin").string();
    WriteFile(password, std::string(SoftHsm::USER_PIN) + "\n");
    ToolResult made = Run("certutil -N -d " + db + " --empty-password");
    ASSERT_EQ(made.status, 0) << made.output;
    made = Run("modutil -dbdir " + db + " -add SoftHSM -libfile " SOFTHSM2_MODULE " -force");
    ASSERT_EQ(made.status, 0) << made.output;

    // Trust "u,u,u" marks a user certificate: NSS found the private key with the certificate's ID.
    const ToolResult certificates = Run("certutil -d " + db + " -L -h all -f " + ShellQuote(password));
    ASSERT_EQ(certificates.status, 0) << certificates.output;
    EXPECT_EQ(certificates.output.find("(NULL)"), std::string::npos) << certificates.output;
    const ToolResult keys = Run("certutil -d " + db + " -K -h all -f " + ShellQuote(password));
    ASSERT_EQ(keys.status, 0) << keys.output;
    // In certutil -K output, "(orphan)" marks a private key that has no certificate.
    EXPECT_EQ(keys.output.find("(orphan)"), std::string::npos) << keys.output;
    for (size_t i = 0; i < std::size(kPairs); ++i) {
        // NSS names a token certificate as token-label:object-label, so the nickname joins the
        // store's label and the pair's label.
        const std::string nickname = agent.softHsmStore().label() + ":" + stored[i].label;
        EXPECT_TRUE(std::regex_search(certificates.output, std::regex("\n" + nickname + " +u,u,u\n")))
            << kPairs[i].name << ":\n"
            << certificates.output;
        // Each key line shows an index in angle brackets, then the key kind, the hex ID and the
        // label, in that order.
        EXPECT_TRUE(std::regex_search(keys.output, std::regex(std::string("<\\s*\\d+> ") + kPairs[i].keyKind + " +"
                                                              + stored[i].id + " +" + stored[i].label + "\n")))
            << kPairs[i].name << ":\n"
            << keys.output;
    }
}

TEST_F(Interoperability, GnuTlsShowsEachCertificateAndItsPrivateKeyUnderOneIdAndLabel)
{
    REQUIRE_PROGRAMS("p11tool");
    // GNUTLS_PIN supplies the PIN, so --login needs no prompt.
    const std::string p11tool = "GNUTLS_PIN=" + std::string(SoftHsm::USER_PIN) + " p11tool --provider " SOFTHSM2_MODULE;
    const ToolResult certificates = Run(p11tool + " --list-all-certs " + ShellQuote(tokenUrl));
    ASSERT_EQ(certificates.status, 0) << certificates.output;
    const ToolResult keys = Run(p11tool + " --login --list-privkeys " + ShellQuote(tokenUrl));
    ASSERT_EQ(keys.status, 0) << keys.output;
    const auto listedCertificates = P11toolObjects(certificates.output);
    const auto listedKeys = P11toolObjects(keys.output);
    // Exactly one certificate and one private key per pair, and no other objects.
    ASSERT_EQ(listedCertificates.size(), std::size(kPairs)) << certificates.output;
    ASSERT_EQ(listedKeys.size(), std::size(kPairs)) << keys.output;
    for (size_t i = 0; i < std::size(kPairs); ++i) {
        // p11tool prints IDs with colons, so the stored hex ID is converted before comparing.
        const std::map<std::string, std::string> wanted = {{"Label", stored[i].label}, {"ID", Colons(stored[i].id)}};
        const auto holds = [&](const std::map<std::string, std::string>& object, const std::string& type) {
            return object.at("Label") == wanted.at("Label") && object.at("ID") == wanted.at("ID")
                   && object.at("Type") == type;
        };
        // Exactly one listed certificate must carry the pair's label, its ID and a Type naming its
        // key kind; below, exactly one private key must do the same.
        EXPECT_EQ(std::count_if(listedCertificates.begin(), listedCertificates.end(),
                                [&](const auto& o) {
                                    return holds(o, std::string("X.509 Certificate (") + kPairs[i].gnutlsKey + ")");
                                }),
                  1)
            << kPairs[i].name << ":\n"
            << certificates.output;
        EXPECT_EQ(std::count_if(listedKeys.begin(), listedKeys.end(),
                                [&](const auto& o) {
                                    return holds(o, std::string("Private key (") + kPairs[i].gnutlsKey + ")");
                                }),
                  1)
            << kPairs[i].name << ":\n"
            << keys.output;
    }
}

TEST_F(Interoperability, OpenSshListsEachPublicKeyUnderItsLabel)
{
    REQUIRE_PROGRAMS("ssh-keygen");
    // ssh-keygen -D loads the module and prints each public key with its label as the comment.
    const ToolResult listed = Run("ssh-keygen -D " SOFTHSM2_MODULE);
    ASSERT_EQ(listed.status, 0) << listed.output;
    for (size_t i = 0; i < std::size(kPairs); ++i) {
        // The certificate's public key in OpenSSH's form, converted without the card.
        const std::string pem = (work.path() / ("key" + std::to_string(i) + ".pem")).string();
        // openssl writes the certificate's public key as PEM, and ssh-keygen -i -m PKCS8 prints it
        // in OpenSSH form on its first line.
        const ToolResult converted =
            RunTool("openssl x509 -inform DER -in " + ShellQuote(stored[i].certificateFile) + " -pubkey -noout -out "
                    + ShellQuote(pem) + " && ssh-keygen -i -m PKCS8 -f " + ShellQuote(pem));
        ASSERT_EQ(converted.status, 0) << converted.output;
        const std::string key = converted.output.substr(0, converted.output.find('\n'));
        // The listing must hold that key, then a space and the pair's label, ending the line.
        EXPECT_NE(listed.output.find(key + " " + stored[i].label + "\n"), std::string::npos)
            << kPairs[i].name << ": " << key << "\n"
            << listed.output;
    }
}

TEST_F(Interoperability, OpenScReadsEachCertificateAndSignsWithItsPrivateKey)
{
    REQUIRE_PROGRAMS("pkcs11-tool", "openssl");
    const SoftHsm& hsm = agent.softHsmStore();
    const auto objects = hsm.objects();
    const std::string data = (work.path() / "data").string();
    const std::string hash = (work.path() / "hash").string();
    WriteFile(data, "signed through the certificate's key pair\n");
    // A SHA-256 hash of the data, made once, for the EC pair, whose mechanism does not hash.
    const ToolResult hashed = RunTool("openssl dgst -sha256 -binary -out " + ShellQuote(hash) + " " + ShellQuote(data));
    ASSERT_EQ(hashed.status, 0) << hashed.output;
    for (size_t i = 0; i < std::size(kPairs); ++i) {
        // One public key, one private key and one certificate share the pair's ID.
        for (const char* kind : {"Public Key", "Private Key", "Certificate"}) {
            // Exactly one object of each kind has the pair's ID.
            EXPECT_EQ(std::count_if(objects.begin(), objects.end(),
                                    [&](const auto& o) { return o.kind == kind && o.id == stored[i].id; }),
                      1)
                << kPairs[i].name << ": " << kind;
        }
        const std::string read = (work.path() / ("read" + std::to_string(i) + ".der")).string();
        // OpenSC reads the certificate by ID, and the bytes must match the stored ones exactly.
        const ToolResult readObject =
            hsm.tool("--read-object --type cert --id " + stored[i].id + " -o " + ShellQuote(read));
        ASSERT_EQ(readObject.status, 0) << readObject.output;
        EXPECT_EQ(ReadBytes(read), stored[i].certificate) << kPairs[i].name;

        const std::string signature = (work.path() / ("signature" + std::to_string(i))).string();
        // RSA signs the data itself with SHA256-RSA-PKCS. EC signs the prepared hash and asks for
        // the openssl signature format.
        const ToolResult signedData =
            hsm.tool("--login --pin " + std::string(SoftHsm::USER_PIN) + " --sign --id " + stored[i].id + " -m "
                     + kPairs[i].mechanism + kPairs[i].format + " -i " + ShellQuote(kPairs[i].hashed ? hash : data)
                     + " -o " + ShellQuote(signature));
        ASSERT_EQ(signedData.status, 0) << signedData.output;
        const std::string pem = (work.path() / ("certificate" + std::to_string(i) + ".pem")).string();
        // openssl dgst -sha256 -verify hashes the original data, which matches both the RSA
        // mechanism's own hashing and the EC hash made above.
        const ToolResult verified =
            RunTool("openssl x509 -inform DER -in " + ShellQuote(stored[i].certificateFile) + " -pubkey -noout -out "
                    + ShellQuote(pem) + " && openssl dgst -sha256 -verify " + ShellQuote(pem) + " -signature "
                    + ShellQuote(signature) + " " + ShellQuote(data));
        EXPECT_EQ(verified.status, 0) << kPairs[i].name << ": " << verified.output;
        // Both the exit status and the "Verified OK" text must confirm the signature.
        EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;
    }
}
