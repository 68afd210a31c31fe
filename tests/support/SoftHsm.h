#pragma once

#include "TestSupport.h"

#include <string>
#include <vector>

namespace TestSupport {

struct ToolResult {
    int status = -1;
    std::string output; // standard output and error together
};

// Runs a shell command line to its end.
ToolResult RunTool(const std::string& commandLine);

// Quotes a word for a shell command line.
std::string ShellQuote(const std::string& word);

std::vector<unsigned char> ReadBytes(const std::string& path);

// A SoftHSM2 token store of its own. The constructor initialises one token; the helpers create
// objects through independent tools (pkcs11-tool, the openssl command line).
class SoftHsm {
public:
    static constexpr const char* USER_PIN = "123456";
    static constexpr const char* SO_PIN = "12345678";

    explicit SoftHsm(const std::string& label = "Quorvane Demo");
    const std::string& configFile() const { return conf; }
    const std::string& label() const { return tokenLabel; }
    const TempDir& directory() const { return dir; }

    // Points this process's SoftHSM2 at the store (before the module is initialised).
    void useInThisProcess() const;

    // Another initialised token in the same store.
    void addToken(const std::string& label) const;

    // The token's serial number as pkcs11-tool reports it.
    std::string serial(const std::string& label) const;

    // pkcs11-tool on the token with the user PIN; fails the caller's test through the status.
    ToolResult tool(const std::string& arguments, const std::string& label = {}) const;

    // Key pair generation on the token ("rsa:2048", "EC:prime256v1", ...).
    void generateKeyPair(const std::string& keyType, const std::string& id, const std::string& label = {}) const;

    // The DER SubjectPublicKeyInfo of the public key with this id, read by pkcs11-tool.
    std::vector<unsigned char> readPublicKey(const std::string& id, const std::string& label = {}) const;

    // Writes a DER certificate file to the token under this id.
    void writeCertificate(const std::string& derFile, const std::string& id, const std::string& label = {}) const;

    // The objects on the token as pkcs11-tool lists them after a user login: kind ("Public Key",
    // "Private Key", "Certificate", ...) and CKA_ID in hex.
    struct ListedObject {
        std::string kind;
        std::string id;
        std::string ecPoint; // EC public keys: the point, without its OCTET STRING header
    };
    std::vector<ListedObject> objects(const std::string& label = {}) const;

    // A self-signed certificate (DER file path) made with the openssl command line; qualified
    // ones carry a qcStatements extension.
    std::string makeCertificate(const std::string& name, const std::string& subject, bool qualified,
                                const std::string& serial = "0x1234") const;

    // A certificate for the public key in spki (DER), issued by a test CA made on the spot; the
    // DER file path. Qualified ones carry a qcStatements extension. Certificates that must be told
    // apart by issuer and serial number need serials of their own.
    std::string issueCertificate(const std::vector<unsigned char>& spki, const std::string& subject, bool qualified,
                                 const std::string& serial = "0x77") const;

private:
    std::string Env() const;

    TempDir dir;
    std::string conf;
    std::string tokenLabel;
};

// The EC point in a DER SubjectPublicKeyInfo and its curve, as the openssl command line reads them.
std::string OpenSslEcPoint(const TempDir& dir, const std::vector<unsigned char>& spki, std::string& curve);

} // namespace TestSupport
