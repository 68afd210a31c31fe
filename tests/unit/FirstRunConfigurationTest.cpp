/*
 * Tests first-run configuration. SelectModules turns p11-kit module records into the module paths
 * to configure, with a reason for each record it leaves out. Write puts the kept paths into a new
 * configuration file and returns the user-facing output, error text and exit status. Each file
 * Write produces is read back through Configuration's readers, so it must pass ReadModules and
 * ReadProtocolTaviro without a fatal report. Write does nothing when no module remains, when the
 * file already exists, or when a symbolic link stands in its place.
 */
#include "app/launch/FirstRunConfiguration.h"
#include "TestSupport.h"
#include "app/launch/Configuration.h"
#include "util/RuntimeParams.h"

#include <gtest/gtest.h>

#include <filesystem>

using FirstRunConfiguration::ModuleRecord;

namespace {

// Bare module file names resolve against this directory, and the trust module and the expected
// output strings are built from it too.
const std::string kModuleDirectory = "/usr/lib/x86_64-linux-gnu/pkcs11";

// Builds a record as name, file, options; options default to an empty map.
ModuleRecord Module(const std::string& name, const std::string& filename,
                    std::map<std::string, std::string> options = {})
{
    return {name, filename, std::move(options)};
}

// The trust-policy module; its trust-policy option set to yes is what gets it left out, whereas
// "no" keeps a module (see trust-off below).
ModuleRecord TrustModule()
{
    return Module("p11-kit-trust", kModuleDirectory + "/p11-kit-trust.so", {{"trust-policy", "yes"}});
}

// How the output names the trust module that was left out.
const std::string kTrustLeftOut =
    "  p11-kit-trust (" + kModuleDirectory + "/p11-kit-trust.so): a trust policy module (CA certificates, no cards)\n";

// Returns only the kept paths; the reasons in Selection::skipped are dropped.
std::vector<std::string> Selected(const std::vector<ModuleRecord>& records)
{
    return FirstRunConfiguration::SelectModules(records, kModuleDirectory).modules;
}

// The written file as the agent reads it.
struct ReadBack {
    // Filled from the file by ReadModules and ReadProtocolTaviro, with configurationFile set to
    // the path first.
    RuntimeParams params;
    // Counts calls of the fatal callback, so 0 means both readers accepted the file.
    int fatal = 0;
    Configuration::ReadResult result;
    bool signerSection = true;

    explicit ReadBack(const std::string& path)
    {
        // Keeps the readers' log lines out of the test output while the file is read.
        TestSupport::LogCapture capture;
        params.configurationFile = path;
        // ReadFile fills root and reports through result; the readers run either way, and the test
        // checks result before anything else.
        Configuration::PlistPtr root;
        result = Configuration::ReadFile(path, root);
        const auto onFatal = [this](const std::string&) { ++fatal; };
        Configuration::ReadModules(root.get(), params, "test", onFatal);
        Configuration::ReadProtocolTaviro(root.get(), params, "test", onFatal);
        // The initial true is overwritten here: false when root is null or holds no ProtocolSigner
        // entry.
        signerSection = root && plist_dict_get_item(root.get(), "ProtocolSigner") != nullptr;
    }
};

} // namespace

TEST(FirstRunConfiguration, OnlyTheTrustModuleMeansNoSmartCardModuleAndNoFile)
{
    TestSupport::TempDir home;
    const std::string path = (home.path() / "Quorvane.xml").string();

    const FirstRunConfiguration::Outcome outcome =
        FirstRunConfiguration::Write(path, {TrustModule()}, kModuleDirectory);

    // Status 1 with empty output: the whole message goes to errors, and no file may appear.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    // The trust module still appears under "Left out:" with its reason, followed by the advice to
    // install or register a module and run again.
    const std::string expected = "quorvane: p11-kit knows no smart-card module for this user, so " + path
                                 + " was not written.\nLeft out:\n" + kTrustLeftOut
                                 + "Install one (for example: apt-get install opensc-pkcs11) or register one in "
                                   "~/.config/pkcs11/modules/, then run quorvane --write-config again.\n";
    EXPECT_EQ(outcome.errors, expected);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FirstRunConfiguration, NoRegisteredModuleAtAllIsSaidTheSameWay)
{
    TestSupport::TempDir home;
    const std::string path = (home.path() / "Quorvane.xml").string();

    const FirstRunConfiguration::Outcome outcome = FirstRunConfiguration::Write(path, {}, kModuleDirectory);

    EXPECT_EQ(outcome.status, 1);
    // rfind with position 0 matches only at the start, so this checks a prefix; with nothing
    // skipped the "Left out:" section is omitted entirely.
    EXPECT_EQ(outcome.errors.rfind("quorvane: p11-kit knows no smart-card module for this user", 0), 0u);
    EXPECT_EQ(outcome.errors.find("Left out:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FirstRunConfiguration, BareFileNamesLieInTheModuleDirectory)
{
    // The bare name opensc-pkcs11.so gains the directory prefix, an absolute path is kept as
    // given, and the order follows the records.
    EXPECT_EQ(Selected({Module("opensc-pkcs11", "opensc-pkcs11.so"),
                        Module("softhsm2", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so")}),
              (std::vector<std::string> {kModuleDirectory + "/opensc-pkcs11.so",
                                         "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}));
}

TEST(FirstRunConfiguration, ModulesKeptOutOfThisProgramAreLeftOut)
{
    // Each record tests one rule: enable-in keeps a module only when this program is named,
    // disable-in drops it only when named, and names may be separated by commas, commas with
    // spaces, or spaces.
    const FirstRunConfiguration::Selection selection = FirstRunConfiguration::SelectModules(
        {
            Module("browser-only", "/lib/a.so", {{"enable-in", "firefox, chromium"}}),
            Module("not-here", "/lib/b.so", {{"disable-in", "gnome-shell quorvane"}}),
            Module("here-too", "/lib/c.so", {{"enable-in", "p11-kit-proxy,quorvane"}}),
            Module("elsewhere-off", "/lib/d.so", {{"disable-in", "firefox"}}),
            Module("trust-off", "/lib/e.so", {{"trust-policy", "no"}}),
            TrustModule(),
        },
        kModuleDirectory);

    // Kept: c names this program in enable-in, d is disabled only in another program, and e has
    // trust-policy no.
    EXPECT_EQ(selection.modules, (std::vector<std::string> {"/lib/c.so", "/lib/d.so", "/lib/e.so"}));
    // Skipped entries carry the same text as the output's left-out lines but without the two-space
    // indent and the newline, hence substr(2, size - 3).
    EXPECT_EQ(selection.skipped, (std::vector<std::string> {
                                     "browser-only (/lib/a.so): enabled only in firefox, chromium",
                                     "not-here (/lib/b.so): disabled in quorvane",
                                     kTrustLeftOut.substr(2, kTrustLeftOut.size() - 3),
                                 }));
}

TEST(FirstRunConfiguration, EachFileOnceAndOnlyWhatTheConfigurationCanHold)
{
    // Worked case: remote has no file; softhsm2-again reaches the softhsm2 file through its ..
    // step; long is 1 + PATH_SIZE + 3 bytes and is too long; just-fits is 1 + (PATH_SIZE - 2) =
    // PATH_SIZE - 1 bytes and is kept.
    std::vector<ModuleRecord> records = {
        Module("remote", ""),
        Module("softhsm2", "/usr/lib/softhsm/libsofthsm2.so"),
        Module("softhsm2-again", "/usr/lib/softhsm/../softhsm/libsofthsm2.so"),
        Module("long", "/" + std::string(RuntimeParams::PATH_SIZE, 'x') + ".so"),
        Module("just-fits", "/" + std::string(RuntimeParams::PATH_SIZE - 2, 'y')),
    };
    // Adds MAX_PROVIDERS more records, m0 onward; with softhsm2 and just-fits already kept, m0 to
    // m13 fill the list (the messages quote 16) and m14 and m15 are skipped.
    for (int i = 0; i < RuntimeParams::MAX_PROVIDERS; ++i)
        records.push_back(Module("m" + std::to_string(i), "/lib/m" + std::to_string(i) + ".so"));

    const FirstRunConfiguration::Selection selection = FirstRunConfiguration::SelectModules(records, kModuleDirectory);

    ASSERT_EQ(selection.modules.size(), static_cast<size_t>(RuntimeParams::MAX_PROVIDERS));
    EXPECT_EQ(selection.modules[0], "/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_EQ(selection.modules[1], "/" + std::string(RuntimeParams::PATH_SIZE - 2, 'y'));
    EXPECT_EQ(selection.modules.back(), "/lib/m13.so");
    // Five skipped, in record order: remote, softhsm2-again, long, m14, m15.
    ASSERT_EQ(selection.skipped.size(), 5u);
    EXPECT_EQ(selection.skipped[0], "remote: no module file (a remote module)");
    EXPECT_EQ(selection.skipped[1],
              "softhsm2-again (/usr/lib/softhsm/../softhsm/libsofthsm2.so): the same file is listed already");
    // Only the reason is checked for the long path.
    EXPECT_NE(selection.skipped[2].find("the path is longer than 127 bytes"), std::string::npos);
    EXPECT_EQ(selection.skipped[3], "m14 (/lib/m14.so): more than 16 modules");
    EXPECT_EQ(selection.skipped[4], "m15 (/lib/m15.so): more than 16 modules");
}

TEST(FirstRunConfiguration, TheWrittenFileNamesEveryModuleInBothListsForEveryCardModel)
{
    TestSupport::TempDir home;
    const std::string path = (home.path() / "Quorvane.xml").string();

    // opensc-pkcs11 is bare and resolves into the directory, the trust module is skipped, and the
    // double module's path is used as given.
    const std::vector<ModuleRecord> records = {Module("opensc-pkcs11", "opensc-pkcs11.so"), TrustModule(),
                                               Module("double", PKCS11_DOUBLE_PATH)};

    const FirstRunConfiguration::Outcome outcome = FirstRunConfiguration::Write(path, records, kModuleDirectory);

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    // The output lists kept paths in order, then the left-out section, then how to start the
    // agent.
    std::string expected = "quorvane: wrote " + path + " with the smart-card modules p11-kit knows for this user:\n";
    expected += "  " + kModuleDirectory + "/opensc-pkcs11.so\n";
    expected += "  " PKCS11_DOUBLE_PATH "\n";
    expected += "Left out:\n" + kTrustLeftOut;
    expected += "Every card model of these modules is served; start the agent with: quorvane\n";
    EXPECT_EQ(outcome.output, expected);

    // Both paths must come back as module paths and as Taviro providers, in the same order.
    const ReadBack file(path);
    ASSERT_EQ(file.result, Configuration::ReadResult::Ok);
    EXPECT_EQ(file.fatal, 0);
    ASSERT_EQ(file.params.modulePathCount, 2);
    EXPECT_STREQ(file.params.modulePaths[0], (kModuleDirectory + "/opensc-pkcs11.so").c_str());
    EXPECT_STREQ(file.params.modulePaths[1], PKCS11_DOUBLE_PATH);
    ASSERT_EQ(file.params.taviroProviderCount, 2u);
    EXPECT_STREQ(file.params.taviroProviders[0].providerPath, (kModuleDirectory + "/opensc-pkcs11.so").c_str());
    EXPECT_STREQ(file.params.taviroProviders[1].providerPath, PKCS11_DOUBLE_PATH);
    // The file carries no SupportedCards key, so each provider reads back with zero supported
    // cards; the output describes this as every card model served.
    EXPECT_EQ(file.params.taviroProviders[0].supportedCardCount, 0u);
    EXPECT_EQ(file.params.taviroProviders[1].supportedCardCount, 0u);
    // Both providers read back with triesLeftFromFlags set.
    EXPECT_TRUE(file.params.taviroProviders[0].triesLeftFromFlags);
    EXPECT_TRUE(file.params.taviroProviders[1].triesLeftFromFlags);
    // No ProtocolSigner section is written.
    EXPECT_FALSE(file.signerSection);
    EXPECT_EQ(TestSupport::ReadFile(path).find("SupportedCards"), std::string::npos);
}

TEST(FirstRunConfiguration, AnExistingFileIsLeftUntouched)
{
    TestSupport::TempDir home;
    const std::string path = (home.path() / "Quorvane.xml").string();
    // A file with other contents already occupies the path.
    TestSupport::WriteFile(path, "mine");

    const FirstRunConfiguration::Outcome outcome =
        FirstRunConfiguration::Write(path, {Module("opensc-pkcs11", "opensc-pkcs11.so")}, kModuleDirectory);

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.errors,
              "quorvane: " + path + " exists already and is left as it is; move it away to write a new one.\n");
    // The contents stay as they were, and nothing goes to output.
    EXPECT_EQ(TestSupport::ReadFile(path), "mine");
}

TEST(FirstRunConfiguration, ASymbolicLinkInThePlaceOfTheFileIsNotFollowed)
{
    TestSupport::TempDir home;
    const std::string path = (home.path() / "Quorvane.xml").string();
    const std::filesystem::path target = home.path() / "elsewhere";
    // The link points at a file that does not exist, so following it would create target.
    std::filesystem::create_symlink(target, path);

    const FirstRunConfiguration::Outcome outcome =
        FirstRunConfiguration::Write(path, {Module("opensc-pkcs11", "opensc-pkcs11.so")}, kModuleDirectory);

    // Write fails instead of writing through the link, and target stays absent.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_FALSE(std::filesystem::exists(target));
}
