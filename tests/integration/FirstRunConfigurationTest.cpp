/*
 * Tests --write-config, which writes the user's configuration from the smart-card modules p11-kit
 * registers for that user. UserHome builds a throwaway home with its own module registrations and
 * copies of the binary and a PKCS#11 test double. It runs the binary there, switching to an
 * unprivileged id when the test runs as root. The written file is read back through Configuration
 * into RuntimeParams to check which module paths it lists, and an agent started on it must serve
 * the SoftHSM2 card. A second write must refuse to touch an existing file.
 */
#include "AgentHarness.h"

#include "app/launch/Configuration.h"
#include "util/RuntimeParams.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <unistd.h>

using namespace TestSupport;

namespace {

namespace fs = std::filesystem;

// p11-kit reads a user's own module registrations only in unprivileged programs.
constexpr int kUnprivilegedId = 65534;

// status stays -1 when the run timed out or did not exit normally; otherwise it holds the exit
// code.
struct CommandRun {
    int status = -1;
    std::string output;
    std::string errors;
};

// A user's world for p11-kit: a home directory that user owns, with module registrations of its
// own, and copies of the programs and the double that the user can reach wherever the build is.
class UserHome {
public:
    UserHome()
    {
        // The base directory is made readable and traversable by everyone so that the unprivileged
        // user can reach bin and home inside it.
        fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                         | fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(bin());
        fs::create_directories(modules());
        // Named quorvane: p11-kit judges enable-in and disable-in by the program's name.
        fs::copy_file(QUORVANE_BINARY, bin() / "quorvane");
        // The double sits next to the binary, in a place the unprivileged user can also read.
        fs::copy_file(PKCS11_DOUBLE_PATH, doublePath());
    }

    fs::path home() const { return base.path() / "home"; }
    fs::path bin() const { return base.path() / "bin"; }
    fs::path modules() const { return home() / ".config" / "pkcs11" / "modules"; }
    fs::path configuration() const { return home() / "Quorvane.xml"; }
    std::string doublePath() const { return (bin() / "libquorvane-test-double.so").string(); }

    void registerModule(const std::string& name, const std::string& text) const
    {
        // The registration's name becomes the file name, name.module, under modules().
        WriteFile(modules() / (name + ".module"), text);
    }

    // `quorvane --write-config` as the unprivileged user when we are root, else as ourselves.
    CommandRun writeConfig() const
    {
        // As root, ownership of the home moves to the unprivileged id before the run, so the user
        // the binary runs as owns the home it reads and writes.
        const bool root = ::geteuid() == 0;
        if (root)
            RunTool("chown -R " + std::to_string(kUnprivilegedId) + ":" + std::to_string(kUnprivilegedId) + " "
                    + ShellQuote(home().string()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home().string()));
        // The inherited XDG_CONFIG_HOME is dropped so the registrations under HOME/.config are the
        // ones found, and P11_KIT_DEBUG is dropped to keep debug output out of the captured
        // streams.
        environment.remove("XDG_CONFIG_HOME");
        environment.remove("P11_KIT_DEBUG");
        QProcess process;
        process.setProcessEnvironment(environment);
        const QString program = QString::fromStdString((bin() / "quorvane").string());
        if (root)
            process.start("setpriv",
                          {QString("--reuid=%1").arg(kUnprivilegedId), QString("--regid=%1").arg(kUnprivilegedId),
                           "--clear-groups", program, "--write-config"});
        else
            process.start(program, {"--write-config"});
        CommandRun run;
        // A run that outlasts 30 s returns status -1 with empty output.
        if (!process.waitForFinished(30000))
            return run;
        // A crash also yields -1.
        run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.output = process.readAllStandardOutput().toStdString();
        run.errors = process.readAllStandardError().toStdString();
        return run;
    }

private:
    TempDir base;
};

std::vector<std::string> ModulePaths(const RuntimeParams& params)
{
    std::vector<std::string> paths;
    // modulePaths holds modulePathCount entries, and each one is copied into a string.
    for (int32_t i = 0; i < params.modulePathCount; ++i)
        paths.emplace_back(params.modulePaths[i]);
    return paths;
}

std::vector<std::string> TaviroPaths(const RuntimeParams& params)
{
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < params.taviroProviderCount; ++i)
        paths.emplace_back(params.taviroProviders[i].providerPath);
    return paths;
}

bool HasFile(const std::vector<std::string>& paths, const std::string& fileName)
{
    // Only file names are compared, so a module matches whichever directory it is installed in.
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& path) { return fs::path(path).filename() == fileName; });
}

} // namespace

TEST(FirstRunConfiguration, WritesTheUsersAndTheSystemsSmartCardModulesAndTheAgentStartsWithThem)
{
    UserHome user;
    user.registerModule("quorvane-test-double", "module: " + user.doublePath() + "\n");
    // Registered for another program only: not middleware this agent may use.
    user.registerModule("browser-only", "module: pkcs11-spy.so\nenable-in: firefox\n");

    const CommandRun run = user.writeConfig();

    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    // rfind starting at position 0 can only match at the start, so this checks that the output
    // begins with the heading line.
    EXPECT_EQ(run.output.rfind("quorvane: wrote " + user.configuration().string()
                                   + " with the smart-card modules p11-kit knows for this user:\n",
                               0),
              0u)
        << run.output;
    EXPECT_NE(run.output.find("  " + user.doublePath() + "\n"), std::string::npos) << run.output;
    // The trust module is checked only where the system has it. It is named in the output but must
    // not reach the file, as checked further down.
    if (fs::exists("/usr/share/p11-kit/modules/p11-kit-trust.module")) {
        EXPECT_NE(run.output.find("p11-kit-trust ("), std::string::npos) << run.output;
    }

    const std::string text = ReadFile(user.configuration());
    RuntimeParams params;
    params.configurationFile = user.configuration().string();
    Configuration::PlistPtr root;
    ASSERT_EQ(Configuration::ReadFile(params.configurationFile, root), Configuration::ReadResult::Ok) << text;
    int fatal = 0;
    // Both readers report fatal problems through the callback, and any single call counts as a
    // failure.
    Configuration::ReadModules(root.get(), params, "test", [&](const std::string&) { ++fatal; });
    Configuration::ReadProtocolTaviro(root.get(), params, "test", [&](const std::string&) { ++fatal; });
    EXPECT_EQ(fatal, 0);
    const std::vector<std::string> modules = ModulePaths(params);
    // The link protocol's providers must be the same paths as the modules, in the same order.
    EXPECT_EQ(TaviroPaths(params), modules);
    EXPECT_NE(std::find(modules.begin(), modules.end(), user.doublePath()), modules.end()) << text;
    // SoftHSM2 and OpenSC modules are expected from the system's registrations, so these checks
    // assume both are registered on the test machine.
    EXPECT_TRUE(HasFile(modules, "libsofthsm2.so")) << text;
    EXPECT_TRUE(HasFile(modules, "opensc-pkcs11.so")) << text;
    EXPECT_FALSE(HasFile(modules, "p11-kit-trust.so")) << text;
    EXPECT_FALSE(HasFile(modules, "pkcs11-spy.so")) << text;
    for (const std::string& module : modules)
        EXPECT_TRUE(fs::path(module).is_absolute()) << module;
    // The written file must contain no SupportedCards or ProtocolSigner sections at all.
    EXPECT_EQ(text.find("SupportedCards"), std::string::npos);
    EXPECT_EQ(text.find("ProtocolSigner"), std::string::npos);

    // The agent serves the SoftHSM2 card through the written file.
    Agent agent(text);
    // A fresh SoftHSM2 store is handed to the agent through SOFTHSM2_CONF, so the libsofthsm2.so
    // listed in the file finds this token.
    SoftHsm store;
    agent.setEnv("SOFTHSM2_CONF", QString::fromStdString(store.configFile()));
    agent.start();
    EXPECT_EQ(agent.logText().find("[ERROR]"), std::string::npos) << agent.logText();
    const ServerRun cards = RunServer(agent, "{\"command\":\"get_card_list\"}\n");
    ASSERT_EQ(cards.exitCode, 0) << cards.errors;
    ASSERT_EQ(cards.responses.size(), 1u);
    // The response must begin with the ok list header and name the store's serial as a card
    // number.
    EXPECT_EQ(cards.responses[0].rfind(R"({ "command": "get_card_list", "status": "ok", "result": [ )", 0), 0u);
    EXPECT_NE(cards.responses[0].find("\"number\": \"" + store.serial(store.label()) + "\""), std::string::npos)
        << cards.responses[0];
}

TEST(FirstRunConfiguration, AnExistingFileIsLeftUntouched)
{
    UserHome user;
    user.registerModule("quorvane-test-double", "module: " + user.doublePath() + "\n");
    ASSERT_EQ(user.writeConfig().status, 0);
    const std::string first = ReadFile(user.configuration());
    // Appending a marker makes any rewrite of the file detectable.
    WriteFile(user.configuration(), first + "<!-- edited by hand -->\n");

    const CommandRun again = user.writeConfig();

    // A refusal means exit 1, nothing on stdout, one explanatory line on stderr, and the file left
    // byte for byte as edited.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.output, "");
    EXPECT_EQ(again.errors, "quorvane: " + user.configuration().string()
                                + " exists already and is left as it is; move it away to write a new one.\n");
    EXPECT_EQ(ReadFile(user.configuration()), first + "<!-- edited by hand -->\n");
}

TEST(FirstRunConfiguration, VersionIsPrintedWithoutStartingAnAgent)
{
    Agent agent;
    QProcess process;
    // The binary runs directly with the harness's environment, and start() is never called. The
    // check on records() at the end therefore concerns only this command.
    process.setProcessEnvironment(agent.processEnvironment());
    process.start(QUORVANE_BINARY, {"--version"});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 0);
    const std::string output = process.readAllStandardOutput().toStdString();
    // Only the shape of the version is checked: any three dotted numbers followed by a newline.
    EXPECT_TRUE(std::regex_match(output, std::regex("quorvane [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << output;
    EXPECT_TRUE(agent.records().empty());
}
