#include "SoftHsm.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>

#ifndef SOFTHSM2_MODULE
#define SOFTHSM2_MODULE "/usr/lib/softhsm/libsofthsm2.so"
#endif

namespace TestSupport {

ToolResult RunTool(const std::string& commandLine)
{
    ToolResult result;
    FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ShellQuote(const std::string& word)
{
    std::string quoted = "'";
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
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SoftHsm::SoftHsm(const std::string& label)
    : tokenLabel(label)
{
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
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

void SoftHsm::addToken(const std::string& label) const
{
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
    const ToolResult made = tool("--login --pin " + std::string(USER_PIN) + " --keypairgen --key-type " + keyType
                                     + " --id " + id + " --label key" + id,
                                 label);
    if (made.status != 0)
        throw std::runtime_error("pkcs11-tool --keypairgen failed: " + made.output);
}

std::vector<unsigned char> SoftHsm::readPublicKey(const std::string& id, const std::string& label) const
{
    const std::string out = (dir.path() / ("pub-" + id + ".der")).string();
    const ToolResult read = tool("--read-object --type pubkey --id " + id + " -o " + ShellQuote(out), label);
    if (read.status != 0)
        throw std::runtime_error("pkcs11-tool --read-object --id " + id + " failed: " + read.output);
    return ReadBytes(out);
}

void SoftHsm::writeCertificate(const std::string& derFile, const std::string& id, const std::string& label) const
{
    const ToolResult written = tool("--login --pin " + std::string(USER_PIN) + " --write-object "
                                        + ShellQuote(derFile) + " --type cert --id " + id + " --label cert" + id,
                                    label);
    if (written.status != 0)
        throw std::runtime_error("pkcs11-tool --write-object failed: " + written.output);
}

std::string SoftHsm::makeCertificate(const std::string& name, const std::string& subject, bool qualified,
                                     const std::string& serial) const
{
    const std::string base = (dir.path() / name).string();
    // qcStatements holding the one statement id-etsi-qcs-QcCompliance.
    const std::string extension =
        qualified ? " -addext 1.3.6.1.5.5.7.1.3=DER:300a3008060604008e460101" : std::string();
    const ToolResult made =
        RunTool("openssl req -x509 -newkey rsa:2048 -nodes -days 365 -keyout " + ShellQuote(base + ".key")
                + " -out " + ShellQuote(base + ".pem") + " -subj " + ShellQuote(subject) + " -set_serial " + serial
                + extension + " && openssl x509 -in " + ShellQuote(base + ".pem") + " -outform DER -out "
                + ShellQuote(base + ".der"));
    if (made.status != 0)
        throw std::runtime_error("openssl req failed: " + made.output);
    return base + ".der";
}

} // namespace TestSupport
