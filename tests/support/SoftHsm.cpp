/*
 * Drives SoftHSM and OpenSSL through their command-line tools. Each SoftHsm has its own
 * configuration file and token directory in a temporary directory, and every SoftHSM command is
 * prefixed with SOFTHSM2_CONF so the tools see only that store. Tokens get fixed SO and user PINs.
 * Helpers generate key pairs, read public keys, store certificates, and parse pkcs11-tool listings
 * by their text layout. Labels, paths and subjects pass through ShellQuote, while ids and key
 * types are inserted as given.
 */
#include "SoftHsm.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>

#ifndef SOFTHSM2_MODULE
// Used when the build does not define the module path; the literal is pasted into pkcs11-tool
// command lines.
#define SOFTHSM2_MODULE "/usr/lib/softhsm/libsofthsm2.so"
#endif

namespace TestSupport {

ToolResult RunTool(const std::string& commandLine)
{
    ToolResult result;
    // Appending 2>&1 puts error text in output too. If popen fails, the default-constructed result
    // is returned.
    FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int status = pclose(pipe);
    // The status is the exit code, or -1 when the command did not exit normally, for example when
    // a signal killed it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ShellQuote(const std::string& word)
{
    std::string quoted = "'";
    // Wraps the word in single quotes, and each embedded quote becomes '\'' (close, escaped quote,
    // reopen): it's becomes 'it'\''s'.
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector, because the stream fails at once.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SoftHsm::SoftHsm(const std::string& label)
    : tokenLabel(label)
{
    // The token directory and the configuration must exist before addToken, since the tool reads
    // that configuration through Env().
    std::filesystem::create_directory(dir.path() / "tokens");
    conf = (dir.path() / "softhsm2.conf").string();
    WriteFile(conf, "directories.tokendir = " + (dir.path() / "tokens").string()
                        + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    addToken(label);
}

std::string SoftHsm::Env() const
{
    return "SOFTHSM2_CONF=" + ShellQuote(conf) + " ";
}

void SoftHsm::useInThisProcess() const
{
    // Overwrites any existing value, so a module loaded in this process reads the same store as
    // the command-line tools.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

void SoftHsm::addToken(const std::string& label) const
{
    // --free puts the token in the first free slot. A nonzero exit throws with the tool's output.
    const ToolResult init = RunTool(Env() + "softhsm2-util --init-token --free --label " + ShellQuote(label)
                                    + " --so-pin " + SO_PIN + " --pin " + USER_PIN);
    if (init.status != 0)
        throw std::runtime_error("softhsm2-util --init-token failed: " + init.output);
}

ToolResult SoftHsm::tool(const std::string& arguments, const std::string& label) const
{
    return RunTool(Env() + "pkcs11-tool --module " SOFTHSM2_MODULE " --token-label "
                   + ShellQuote(label.empty() ? tokenLabel : label) + " " + arguments);
}

std::string SoftHsm::serial(const std::string& label) const
{
    const ToolResult list = RunTool(Env() + "pkcs11-tool --module " SOFTHSM2_MODULE " -L");
    // The trailing newline makes the label match whole, so label "a" does not match a token named
    // "ab". The serial is taken from the first serial line after that label, up to the end of its
    // line.
    const std::string wanted = "token label        : " + label + "\n";
    const size_t at = list.output.find(wanted);
    const std::string marker = "serial num         : ";
    const size_t serialAt = at == std::string::npos ? std::string::npos : list.output.find(marker, at);
    if (serialAt == std::string::npos)
        throw std::runtime_error("no serial for token " + label + ": " + list.output);
    const size_t start = serialAt + marker.size();
    return list.output.substr(start, list.output.find('\n', start) - start);
}

void SoftHsm::generateKeyPair(const std::string& keyType, const std::string& id, const std::string& label) const
{
    // The key label is built from the id: id 01 gives label key01.
    const ToolResult made = tool("--login --pin " + std::string(USER_PIN) + " --keypairgen --key-type " + keyType
                                     + " --id " + id + " --label key" + id,
                                 label);
    if (made.status != 0)
        throw std::runtime_error("pkcs11-tool --keypairgen failed: " + made.output);
}

std::vector<unsigned char> SoftHsm::readPublicKey(const std::string& id, const std::string& label) const
{
    // The output file is named by id, so reading the same id twice overwrites the file.
    const std::string out = (dir.path() / ("pub-" + id + ".der")).string();
    const ToolResult read = tool("--read-object --type pubkey --id " + id + " -o " + ShellQuote(out), label);
    if (read.status != 0)
        throw std::runtime_error("pkcs11-tool --read-object --id " + id + " failed: " + read.output);
    return ReadBytes(out);
}

void SoftHsm::writeCertificate(const std::string& derFile, const std::string& id, const std::string& label) const
{
    const ToolResult written = tool("--login --pin " + std::string(USER_PIN) + " --write-object " + ShellQuote(derFile)
                                        + " --type cert --id " + id + " --label cert" + id,
                                    label);
    if (written.status != 0)
        throw std::runtime_error("pkcs11-tool --write-object failed: " + written.output);
}

std::string SoftHsm::makeCertificate(const std::string& name, const std::string& subject, bool qualified,
                                     const std::string& serial) const
{
    const std::string base = (dir.path() / name).string();
    // qcStatements holding the one statement id-etsi-qcs-QcCompliance.
    const std::string extension = qualified ? " -addext 1.3.6.1.5.5.7.1.3=DER:300a3008060604008e460101" : std::string();
    // Makes a self-signed RSA-2048 certificate and converts its PEM form to DER. The && means the
    // conversion runs only when openssl req succeeds, and the shell's final status covers both
    // steps.
    const ToolResult made = RunTool(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 365 -keyout " + ShellQuote(base + ".key") + " -out "
        + ShellQuote(base + ".pem") + " -subj " + ShellQuote(subject) + " -set_serial " + serial + extension
        + " && openssl x509 -in " + ShellQuote(base + ".pem") + " -outform DER -out " + ShellQuote(base + ".der"));
    if (made.status != 0)
        throw std::runtime_error("openssl req failed: " + made.output);
    return base + ".der";
}

std::vector<SoftHsm::ListedObject> SoftHsm::objects(const std::string& label) const
{
    const std::string listing = tool("--login --pin " + std::string(USER_PIN) + " -O", label).output;
    std::vector<ListedObject> found;
    size_t start = 0;
    // A line that starts without a space and contains " Object" opens a new entry typed by the
    // text before that word. Indented ID and EC_POINT lines that follow fill that entry with their
    // last space-separated word. Lines before the first entry are skipped.
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(start, end - start);
        const size_t objectAt = line.find(" Object");
        if (!line.empty() && line[0] != ' ' && objectAt != std::string::npos)
            found.push_back({line.substr(0, objectAt), "", ""});
        else if (!found.empty() && line.rfind("  ID:", 0) == 0)
            found.back().id = line.substr(line.find_last_of(' ') + 1);
        else if (!found.empty() && line.rfind("  EC_POINT:", 0) == 0) {
            std::string point = line.substr(line.find_last_of(' ') + 1);
            // Drop the OCTET STRING header: 04, a length byte, and 81 before long lengths.
            point = point.substr(2);
            // Traced: "0441ab..." loses "04" and then "41", leaving "ab..."; "048185ab..." loses
            // "04" and then "8185".
            point = point.substr(point.rfind("81", 0) == 0 ? 4 : 2);
            found.back().ecPoint = point;
        }
        start = end + 1;
    }
    return found;
}

std::string SoftHsm::issueCertificate(const std::vector<unsigned char>& spki, const std::string& subject,
                                      bool qualified, const std::string& serial) const
{
    // Files are named by the key's length in bytes.
    const std::string base = (dir.path() / ("issued-" + std::to_string(spki.size()))).string();
    WriteFile(base + ".spki", std::string(spki.begin(), spki.end()));
    WriteFile(base + ".cnf", std::string("[ext]\nkeyUsage = critical, nonRepudiation\n")
                                 + (qualified ? "1.3.6.1.5.5.7.1.3 = DER:300a3008060604008e460101\n" : ""));
    const std::string q = ShellQuote(base);
    // Creates a throwaway CA and a CSR with a throwaway key for the subject. openssl x509
    // -force_pubkey then swaps the given public key into the certificate. The ext section adds a
    // critical nonRepudiation key usage, plus qcStatements when qualified.
    const ToolResult made = RunTool(
        "cd " + ShellQuote(dir.str()) + " && openssl pkey -pubin -inform DER -in " + q + ".spki -out " + q
        + ".pub.pem && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Test CA' -keyout " + q
        + ".ca.key -out " + q + ".ca.pem && openssl req -new -newkey rsa:2048 -nodes -subj " + ShellQuote(subject)
        + " -keyout " + q + ".tmp.key -out " + q + ".csr && openssl x509 -req -in " + q + ".csr -CA " + q
        + ".ca.pem -CAkey " + q + ".ca.key -force_pubkey " + q + ".pub.pem -set_serial " + ShellQuote(serial)
        + " -days 30 -extfile " + q + ".cnf -extensions ext -outform DER -out " + q + ".der");
    if (made.status != 0)
        throw std::runtime_error("issuing a certificate failed: " + made.output);
    return base + ".der";
}

std::string OpenSslEcPoint(const TempDir& dir, const std::vector<unsigned char>& spki, std::string& curve)
{
    const std::string file = (dir.path() / "ec-spki.der").string();
    WriteFile(file, std::string(spki.begin(), spki.end()));
    const std::string text = RunTool("openssl pkey -pubin -inform DER -noout -text -in " + ShellQuote(file)).output;
    const size_t oid = text.find("ASN1 OID: ");
    // The curve is the rest of the line after "ASN1 OID: ", or empty when that text is absent.
    curve = oid == std::string::npos ? "" : text.substr(oid + 10, text.find('\n', oid) - oid - 10);
    const size_t start = text.find("pub:");
    std::string hex;
    // Keeps only the hex digits between "pub:" and the OID line, dropping colons, spaces and line
    // breaks. With no OID line, the scan runs to the end of the text; with no "pub:", the result
    // is empty.
    for (size_t i = start == std::string::npos ? text.size() : start + 4; i < oid && i < text.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])))
            hex += text[i];
    }
    return hex;
}

} // namespace TestSupport
