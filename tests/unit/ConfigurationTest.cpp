/*
 * Tests reading the agent's property-list configuration. The Reading helper writes a text to a
 * temporary file, loads it with Configuration::ReadFile and passes the root through every section
 * reader in turn. It keeps the fields they fill, the log records they write and how many fatal
 * errors they report. Cases cover complete files, repeated providers, length and count limits,
 * wrong value types, the optional signer section, the pinentry, tries-left, timeout and
 * server-policy keys, binary property lists, and Parse checked against ReadFile. A fixture then
 * runs the real start-up with HOME pointing at a missing or broken file and checks the shutdown
 * recorded in the log.
 */
#include "app/launch/Configuration.h"
#include "TestSupport.h"
#include "app/AgentApp.h"
#include "util/RuntimeParams.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Every reader is given this log name, so expected lines can be built with the same prefix the
// readers write.
const char* const kLogName = "APPDelegate::applicationWillFinishLaunching()";

// Wraps dict entries in a complete XML property-list document with one top-level dict.
std::string Plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>"
           + body + "</dict></plist>\n";
}

// Builds an XML array of string elements; values are inserted without escaping, so they must not
// contain markup.
std::string Strings(const std::vector<std::string>& values)
{
    std::string out = "<array>";
    for (const auto& value : values)
        out += "<string>" + value + "</string>";
    return out + "</array>";
}

// One provider entry of a protocol section: provider is the complete value element after the
// Provider key, and cards is any further keys, already formatted.
std::string TaviroEntry(const std::string& provider, const std::string& cards)
{
    return "<dict><key>Provider</key>" + provider + cards + "</dict>";
}

// Reads a configuration text through both sections; counts the fatal errors.
struct Reading {
    RuntimeParams params;
    int fatal = 0;
    std::vector<std::string> log;
    Configuration::ReadResult result;

    explicit Reading(const std::string& contents)
    {
        // The capture is created first, so records from every reader land in its directory; it is
        // read at the end of the constructor, before it is destroyed and the logger's old
        // directory comes back.
        TestSupport::LogCapture capture;
        TestSupport::TempDir dir;
        // The path is stored in params before reading, because the readers' error lines name this
        // file and the tests format their expected lines from the same field.
        params.configurationFile = (dir.path() / "Quorvane.xml").string();
        TestSupport::WriteFile(params.configurationFile, contents);
        Configuration::PlistPtr root;
        // The readers below run whatever ReadFile returned, each given root.get() as ReadFile left
        // it.
        result = Configuration::ReadFile(params.configurationFile, root);
        // Each fatal report only increments the count; the message itself is checked through the
        // log.
        const auto onFatal = [this](const std::string&) { ++fatal; };
        // The readers always run in this order, and the expected log lines in the tests follow it.
        // ReadPinEntryProgram gets neither a log name nor a fatal callback.
        Configuration::ReadModules(root.get(), params, kLogName, onFatal);
        Configuration::ReadProtocolTaviro(root.get(), params, kLogName, onFatal);
        Configuration::ReadProtocolSigner(root.get(), params, kLogName, onFatal);
        Configuration::ReadPinEntryProgram(root.get(), params);
        Configuration::ReadModuleTimeout(root.get(), params, kLogName);
        Configuration::ReadServerPolicy(root.get(), params, kLogName);
        log = capture.records();
    }
};

// One log line of the reader: the log name and one text value.
std::string Warning(const char* format, const std::string& value)
{
    // 1024 bytes holds every line built here; snprintf would cut a longer line rather than write
    // past the buffer.
    char line[1024];
    // format must contain exactly two %s: the log name first, then the value.
    std::snprintf(line, sizeof line, format, kLogName, value.c_str());
    return line;
}

} // namespace

TEST(Configuration, FullFileFillsTheRecord)
{
    // Two top-level providers, each named once in the taviro section; the second has an empty card
    // list.
    const Reading reading(Plist(
        "<key>SimEchoServer</key><string>ws://127.0.0.1:9/echo</string>"
        "<key>SimConnectToPublicEchoServer</key><true/>"
        "<key>PKCS11Providers</key>"
        + Strings({"/lib/a.so", "/lib/b.so"}) + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
        + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key>" + Strings({"SoftHSM v2", "Other"}))
        + TaviroEntry("<string>/lib/b.so</string>", "<key>SupportedCards</key><array/>") + "</array></dict>"));
    EXPECT_EQ(reading.result, Configuration::ReadResult::Ok);
    EXPECT_EQ(reading.fatal, 0);
    // A complete file logs nothing at all.
    EXPECT_TRUE(reading.log.empty());
    const RuntimeParams& p = reading.params;
    EXPECT_EQ(p.simEchoServer, "ws://127.0.0.1:9/echo");
    EXPECT_TRUE(p.simConnectToPublicEchoServer);
    // The paths and card names are fixed C strings, hence STREQ; both lists keep the file's order.
    EXPECT_EQ(p.modulePathCount, 2);
    EXPECT_STREQ(p.modulePaths[0], "/lib/a.so");
    EXPECT_STREQ(p.modulePaths[1], "/lib/b.so");
    EXPECT_EQ(p.taviroProviderCount, 2u);
    EXPECT_STREQ(p.taviroProviders[0].providerPath, "/lib/a.so");
    EXPECT_EQ(p.taviroProviders[0].supportedCardCount, 2u);
    EXPECT_STREQ(p.taviroProviders[0].supportedCards[0], "SoftHSM v2");
    EXPECT_STREQ(p.taviroProviders[0].supportedCards[1], "Other");
    EXPECT_EQ(p.taviroProviders[1].supportedCardCount, 0u);
    // With no ProtocolSigner key, the signer list stays empty, and nothing is logged or counted as
    // fatal.
    EXPECT_EQ(p.signerProviderCount, 0u);
}

TEST(Configuration, AModuleListedTwiceIsUsedOnceWithAWarning)
{
    // a.so appears twice at top level and twice in the taviro section, each time with a different
    // card list.
    const Reading reading(
        Plist("<key>PKCS11Providers</key>" + Strings({"/lib/a.so", "/lib/b.so", "/lib/a.so"})
              + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
              + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key>" + Strings({"One"}))
              + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key>" + Strings({"Two"}))
              + TaviroEntry("<string>/lib/b.so</string>", "") + "</array></dict>"));
    EXPECT_EQ(reading.fatal, 0);
    const RuntimeParams& p = reading.params;
    EXPECT_STREQ(p.modulePaths[0], "/lib/a.so");
    EXPECT_STREQ(p.modulePaths[1], "/lib/b.so");
    // At top level, the repeat keeps its slot but is left empty, so modulePaths[2] exists and
    // holds "".
    EXPECT_STREQ(p.modulePaths[2], ""); // never handed to the loader
    // The taviro list drops the repeat entirely: the first a.so entry, with card One, stays, and
    // b.so moves up to index 1.
    ASSERT_EQ(p.taviroProviderCount, 2u);
    EXPECT_STREQ(p.taviroProviders[0].providerPath, "/lib/a.so");
    EXPECT_STREQ(p.taviroProviders[0].supportedCards[0], "One");
    EXPECT_STREQ(p.taviroProviders[1].providerPath, "/lib/b.so");
    const auto logged = [&](const std::string& line) {
        return std::find(reading.log.begin(), reading.log.end(), line) != reading.log.end();
    };
    // The top-level and taviro warnings are worded differently, so each is matched as a whole log
    // line.
    EXPECT_TRUE(logged(Warning("%s.[WARNING].PKCS11 provider library listed twice, used once - %s\n", "/lib/a.so")));
    EXPECT_TRUE(
        logged(Warning("%s.[WARNING].PKCS11 provider library ( protocol taviro ) listed twice, used once - %s\n",
                       "/lib/a.so")));
}

TEST(Configuration, ServerPolicyKeys)
{
    // Minimal valid module and taviro sections, so that only the policy keys vary between the
    // three readings.
    const std::string modules = "<key>PKCS11Providers</key>" + Strings({"/lib/a.so"})
                                + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
                                + TaviroEntry("<string>/lib/a.so</string>", "") + "</array></dict>";
    const Reading absent(Plist(modules));
    // With neither key, both flags stay false; allowedServersSet is what tells an absent list
    // apart from the empty one below.
    EXPECT_FALSE(absent.params.allowInsecureServers);
    EXPECT_FALSE(absent.params.allowedServersSet);

    const Reading present(
        Plist(modules
              + "<key>AllowInsecureServers</key><true/>"
                "<key>AllowedServers</key><array><string>wss://*.example.com/</string><integer>5</integer></array>"));
    EXPECT_TRUE(present.params.allowInsecureServers);
    EXPECT_TRUE(present.params.allowedServersSet);
    // Only string items are taken: the integer 5 in the array does not reach allowedServers.
    EXPECT_EQ(present.params.allowedServers, std::vector<std::string> {"wss://*.example.com/"});

    // An empty list allows nothing; a wrong type reads as absent.
    const Reading empty(
        Plist(modules + "<key>AllowedServers</key><array/><key>AllowInsecureServers</key><string>yes</string>"));
    EXPECT_TRUE(empty.params.allowedServersSet);
    EXPECT_TRUE(empty.params.allowedServers.empty());
    EXPECT_FALSE(empty.params.allowInsecureServers);
}

TEST(Configuration, BoundsOfPathsModelNamesAndListLengths)
{
    // 127 characters fit and 128 do not: the first path is kept and the second is blanked with a
    // warning. Card names work the same way, with 16 characters kept and 17 blanked.
    const std::string path127 = "/" + std::string(126, 'p');
    const std::string path128 = "/" + std::string(127, 'q');
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back("/lib/m" + std::to_string(i) + ".so");
    std::string entries;
    for (int i = 0; i < 20; ++i)
        entries += TaviroEntry("<string>/lib/m" + std::to_string(i) + ".so</string>",
                               "<key>SupportedCards</key>" + Strings({std::string(16, 'm'), std::string(17, 'n')}));
    // The two long-path entries are placed first, so the taviro section holds 22 entries.
    entries = TaviroEntry("<string>" + path127 + "</string>", "<key>SupportedCards</key>" + Strings({"x"}))
              + TaviroEntry("<string>" + path128 + "</string>", "<key>SupportedCards</key>" + Strings({"y"})) + entries;

    // 22 top-level modules in the same order: path127, path128, then m0 to m19.
    std::vector<std::string> modules = {path127, path128};
    modules.insert(modules.end(), twenty.begin(), twenty.end());
    const Reading reading(Plist("<key>PKCS11Providers</key>" + Strings(modules)
                                + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>" + entries
                                + "</array></dict>"));
    const RuntimeParams& p = reading.params;
    EXPECT_EQ(reading.fatal, 0);
    // Only the first 16 entries are read: path127, the blanked path128, then m0 to m13. That puts
    // m13 at index 15, and m14 onward are dropped without a log line, as the exact log comparison
    // below shows.
    EXPECT_EQ(p.modulePathCount, 16);
    EXPECT_EQ(p.modulePaths[0], path127);
    EXPECT_STREQ(p.modulePaths[1], ""); // kept in place, empty
    EXPECT_STREQ(p.modulePaths[15], "/lib/m13.so");
    EXPECT_EQ(p.taviroProviderCount, 16u);
    EXPECT_EQ(p.taviroProviders[0].providerPath, path127);
    // A path that is too long is blanked, but the entry stays and keeps its cards.
    EXPECT_STREQ(p.taviroProviders[1].providerPath, "");
    EXPECT_STREQ(p.taviroProviders[1].supportedCards[0], "y");
    EXPECT_EQ(p.taviroProviders[2].supportedCardCount, 2u);
    EXPECT_EQ(p.taviroProviders[2].supportedCards[0], std::string(16, 'm'));
    // The 17-character name is blanked in place, so the card count stays 2.
    EXPECT_STREQ(p.taviroProviders[2].supportedCards[1], "");

    std::vector<std::string> expected = {
        Warning("%s.[WARNING].PKCS11 provider library path too long - %s\n", path128),
        Warning("%s.[WARNING].PKCS11 provider library ( protocol taviro )  path too long - %s\n", path128),
    };
    // Fourteen model warnings: of the entries read, only m0 to m13 carry an overlong name, one
    // each, while the x and y entries carry none. The two path warnings come first, in reader
    // order.
    for (int i = 0; i < 14; ++i)
        expected.push_back(Warning("%s.[WARNING].Supported card model name ( protocol taviro )  too long - %s\n",
                                   std::string(17, 'n')));
    EXPECT_EQ(reading.log, expected);
}

TEST(Configuration, MissingKeysAndWrongTypesReadAsAbsent)
{
    // Each format is compared exactly against the readers' log text and takes the log name, then
    // the configuration path.
    const std::string missingModules = "%s.[ERROR]. Configuration file %s does not contain PKCS11Providers.\n";
    const std::string missingTaviro = "%s.[ERROR]. Configuration file %s does not contain protokol taviro data.\n";
    const std::string missingTaviroModules =
        "%s.[ERROR]. Configuration file %s for does not contain PKCS11Providers for protocol taviro.\n";
    const std::string missingCards =
        "%s.[WARNING]. Configuration file %s for does not contain supported cards data for protocol taviro.\n";
    const std::string taviro = "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
                               + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key>" + Strings({"A"}))
                               + "</array></dict>";
    const std::string modules = "<key>PKCS11Providers</key>" + Strings({"/lib/a.so"});
    // A missing or non-dict ProtocolTaviro logs the section error and also the missing taviro
    // modules error. A valid section without a module array logs only the second.
    const struct {
        std::string name;
        std::string body;
        std::vector<std::string> messages;
    } cases[] = {
        {"no modules", taviro, {missingModules}},
        {"modules not an array", "<key>PKCS11Providers</key><string>/lib/a.so</string>" + taviro, {missingModules}},
        {"no taviro", modules, {missingTaviro, missingTaviroModules}},
        {"taviro not a dict", modules + "<key>ProtocolTaviro</key><array/>", {missingTaviro, missingTaviroModules}},
        {"no taviro modules", modules + "<key>ProtocolTaviro</key><dict/>", {missingTaviroModules}},
        {"taviro modules a number",
         modules + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><integer>3</integer></dict>",
         {missingTaviroModules}},
        {"entry without cards",
         modules + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
             + TaviroEntry("<string>/lib/a.so</string>", "") + "</array></dict>",
         {missingCards}},
        {"cards a string",
         modules + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
             + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key><string>A</string>")
             + "</array></dict>",
         {missingCards}},
        {"wrong scalar types",
         "<key>SimEchoServer</key><integer>5</integer><key>SimConnectToPublicEchoServer</key>"
         "<string>yes</string><key>PKCS11Providers</key><array><integer>1</integer><string>/lib/b.so</string></array>"
         "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array><string>x</string>"
             + TaviroEntry("<integer>7</integer>", "<key>SupportedCards</key><array><true/><string>B</string></array>")
             + "</array></dict>",
         {missingCards}},
    };
    // Each case expects exactly its listed lines, formatted with the file path, and one fatal
    // count for each [ERROR] line; warnings never count as fatal.
    for (const auto& c : cases) {
        const Reading reading(Plist(c.body));
        std::vector<std::string> expected;
        for (const auto& message : c.messages)
            expected.push_back(Warning(message.c_str(), reading.params.configurationFile));
        EXPECT_EQ(reading.log, expected) << c.name;
        const auto errors = std::count_if(c.messages.begin(), c.messages.end(),
                                          [](const std::string& m) { return m.find("[ERROR]") != std::string::npos; });
        EXPECT_EQ(reading.fatal, errors) << c.name;
    }

    // cases[8] is "wrong scalar types": wrongly typed values read as absent without a log line of
    // their own, so only the missing-cards warning showed above.
    const Reading wrong(Plist(cases[8].body));
    EXPECT_EQ(wrong.params.simEchoServer, "");
    EXPECT_FALSE(wrong.params.simConnectToPublicEchoServer);
    // A non-string module item still takes a slot and leaves it empty, so the string after it
    // stays at index 1.
    EXPECT_EQ(wrong.params.modulePathCount, 2);
    EXPECT_STREQ(wrong.params.modulePaths[0], "");
    EXPECT_STREQ(wrong.params.modulePaths[1], "/lib/b.so");
    // The bare string x and the entry with an integer Provider both become entries with empty
    // paths. The second still reads its card list, where the true item takes index 0 and B lands
    // at index 1.
    EXPECT_EQ(wrong.params.taviroProviderCount, 2u);
    EXPECT_STREQ(wrong.params.taviroProviders[0].providerPath, "");
    EXPECT_STREQ(wrong.params.taviroProviders[1].providerPath, "");
    EXPECT_EQ(wrong.params.taviroProviders[1].supportedCardCount, 2u);
    EXPECT_STREQ(wrong.params.taviroProviders[1].supportedCards[1], "B");
}

TEST(Configuration, SignerSectionIsOptionalAndReadLikeTheTaviroOne)
{
    // base has two top-level providers but a taviro section naming only a.so, so the last check in
    // the loop can tell the taviro list apart from the signer one.
    const std::string base = "<key>PKCS11Providers</key>" + Strings({"/lib/a.so", "/lib/b.so"})
                             + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
                             + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key>" + Strings({"A"}))
                             + "</array></dict>";
    // Wraps provider entries in a ProtocolSigner section; the entries use the same layout as
    // taviro ones.
    const auto signer = [](const std::string& entries) {
        return "<key>ProtocolSigner</key><dict><key>PKCS11Providers</key><array>" + entries + "</array></dict>";
    };
    const std::string path128 = "/" + std::string(127, 'q');
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty +=
            TaviroEntry("<string>/lib/s" + std::to_string(i) + ".so</string>", "<key>SupportedCards</key><array/>");
    const std::string noModules =
        "%s.[ERROR]. Configuration file %s for does not contain PKCS11Providers for protocol signer.\n";
    const std::string noCards =
        "%s.[WARNING]. Configuration file %s for does not contain supported cards data for protocol signer.\n";
    // fileLines are formatted with the configuration path and valueLines with their own value.
    // fileLines are expected first, which fits every case because none has both.
    const struct {
        std::string name;
        std::string body;
        uint32_t count;
        std::vector<std::string> paths;                              // of the first entries
        std::vector<std::string> fileLines;                          // log lines with the file's name
        std::vector<std::pair<std::string, std::string>> valueLines; // log lines with another value
        int fatal;
    } cases[] = {
        {"absent", "", 0, {}, {}, {}, 0},
        {"not a dict", "<key>ProtocolSigner</key><array/>", 0, {}, {}, {}, 0},
        {"two modules",
         signer(TaviroEntry("<string>/lib/b.so</string>", "<key>SupportedCards</key>" + Strings({"B"}))
                + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key><array/>")),
         2,
         {"/lib/b.so", "/lib/a.so"},
         {},
         {},
         0},
        {"no module list", "<key>ProtocolSigner</key><dict/>", 0, {}, {noModules}, {}, 1},
        {"module list a string",
         "<key>ProtocolSigner</key><dict><key>PKCS11Providers</key><string>/lib/a.so</string></dict>",
         0,
         {},
         {noModules},
         {},
         1},
        {"entry without cards",
         signer(TaviroEntry("<string>/lib/a.so</string>", "")),
         1,
         {"/lib/a.so"},
         {noCards},
         {},
         0},
        {"path too long",
         signer(TaviroEntry("<string>" + path128 + "</string>", "<key>SupportedCards</key><array/>")),
         1,
         {""},
         {},
         {{"%s.[WARNING].PKCS11 provider library ( protocol signer )  path too long - %s\n", path128}},
         0},
        {"model name too long",
         signer(
             TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key>" + Strings({std::string(17, 'm')}))),
         1,
         {"/lib/a.so"},
         {},
         {{"%s.[WARNING].Supported card model name ( protocol signer )  too long - %s\n", std::string(17, 'm')}},
         0},
        {"listed twice",
         signer(TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key><array/>")
                + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key><array/>")),
         1,
         {"/lib/a.so"},
         {},
         {{"%s.[WARNING].PKCS11 provider library ( protocol signer ) listed twice, used once - %s\n", "/lib/a.so"}},
         0},
        {"twenty modules", signer(twenty), 16, {"/lib/s0.so", "/lib/s1.so"}, {}, {}, 0},
    };
    // Unlike the taviro section, a missing or non-dict signer section logs nothing and is not
    // fatal; only a signer dict without a PKCS11Providers array counts as fatal.
    for (const auto& c : cases) {
        const Reading reading(Plist(base + c.body));
        std::vector<std::string> expected;
        for (const auto& line : c.fileLines)
            expected.push_back(Warning(line.c_str(), reading.params.configurationFile));
        for (const auto& [line, value] : c.valueLines)
            expected.push_back(Warning(line.c_str(), value));
        EXPECT_EQ(reading.log, expected) << c.name;
        EXPECT_EQ(reading.fatal, c.fatal) << c.name;
        // The count and paths follow the signer entries in file order, even where that differs
        // from the top-level list, as in "two modules". Twenty entries stop at 16 with no log
        // line.
        EXPECT_EQ(reading.params.signerProviderCount, c.count) << c.name;
        for (size_t i = 0; i < c.paths.size(); ++i)
            EXPECT_EQ(reading.params.signerProviders[i].providerPath, c.paths[i]) << c.name;
        // The taviro list is the same whatever the signer section says.
        EXPECT_EQ(reading.params.taviroProviderCount, 1u) << c.name;
        EXPECT_STREQ(reading.params.taviroProviders[0].providerPath, "/lib/a.so") << c.name;
    }

    // Model names are read for signer entries too: the second of B and C lands at index 1.
    const Reading models(Plist(
        base + signer(TaviroEntry("<string>/lib/b.so</string>", "<key>SupportedCards</key>" + Strings({"B", "C"})))));
    EXPECT_EQ(models.params.signerProviders[0].supportedCardCount, 2u);
    EXPECT_STREQ(models.params.signerProviders[0].supportedCards[1], "C");
}

TEST(Configuration, PinEntryProgramIsAnOptionalString)
{
    const std::string base = "<key>PKCS11Providers</key>" + Strings({"/lib/a.so"})
                             + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
                             + TaviroEntry("<string>/lib/a.so</string>", "<key>SupportedCards</key>" + Strings({"A"}))
                             + "</array></dict>";
    // Only a string value is taken; any other type leaves the program empty, and no case writes a
    // log line.
    const struct {
        std::string body;
        std::string program;
    } cases[] = {
        {"", ""},
        {"<key>PinEntryProgram</key><string>/usr/bin/pinentry-gnome3</string>", "/usr/bin/pinentry-gnome3"},
        {"<key>PinEntryProgram</key><true/>", ""},
        {"<key>PinEntryProgram</key><array><string>/usr/bin/pinentry</string></array>", ""},
    };
    for (const auto& c : cases) {
        const Reading reading(Plist(base + c.body));
        EXPECT_EQ(reading.params.pinEntryProgram, c.program) << c.body;
        EXPECT_TRUE(reading.log.empty()) << c.body;
    }
}

TEST(Configuration, TriesLeftAndModuleTimeout)
{
    // triesLeft goes inside the single taviro entry, and extra goes at top level after the taviro
    // section.
    const auto file = [](const std::string& triesLeft, const std::string& extra) {
        return "<key>PKCS11Providers</key>" + Strings({"/lib/a.so"})
               + "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array>"
               + TaviroEntry("<string>/lib/a.so</string>", triesLeft + "<key>SupportedCards</key><array/>")
               + "</array></dict>" + extra;
    };
    // fromFlags is set only for the exact string "flags"; "Flags" differs in case and gets no
    // flag. Timeouts of 0 and 3601 are not taken and leave 0, and a string timeout is ignored
    // without a warning. warnings is the total over both keys.
    const struct {
        std::string triesLeft;
        std::string extra;
        bool fromFlags;
        int32_t timeout;
        size_t warnings;
    } cases[] = {
        {"", "", false, 0, 0},
        {"<key>TriesLeft</key><string>version</string>", "", false, 0, 0},
        {"<key>TriesLeft</key><string>flags</string>", "<key>ModuleTimeout</key><integer>45</integer>", true, 45, 0},
        {"<key>TriesLeft</key><string>Flags</string>", "<key>ModuleTimeout</key><integer>0</integer>", false, 0, 2},
        {"<key>TriesLeft</key><true/>", "<key>ModuleTimeout</key><integer>3601</integer>", false, 0, 1},
        {"", "<key>ModuleTimeout</key><string>30</string>", false, 0, 0},
    };
    for (const auto& c : cases) {
        const Reading reading(Plist(file(c.triesLeft, c.extra)));
        ASSERT_EQ(reading.params.taviroProviderCount, 1u) << c.triesLeft << c.extra;
        EXPECT_EQ(reading.params.taviroProviders[0].triesLeftFromFlags, c.fromFlags) << c.triesLeft;
        EXPECT_EQ(reading.params.moduleTimeoutSeconds, c.timeout) << c.extra;
        EXPECT_EQ(reading.log.size(), c.warnings) << c.triesLeft << c.extra;
        EXPECT_EQ(reading.fatal, 0);
    }
}

// The XML file is read and the tree is turned into libplist's binary form, so the Reading below
// sees the same content as binary bytes.
TEST(Configuration, BinaryPropertyListsAreReadToo)
{
    TestSupport::TempDir dir;
    const auto xml = dir.path() / "in.xml";
    TestSupport::WriteFile(xml, Plist("<key>PKCS11Providers</key>" + Strings({"/lib/a.so"})));
    Configuration::PlistPtr root;
    ASSERT_EQ(Configuration::ReadFile(xml.string(), root), Configuration::ReadResult::Ok);
    char* binary = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &binary, &length);
    ASSERT_NE(binary, nullptr);
    TestSupport::WriteFile(dir.path() / "Quorvane.xml", std::string(binary, length));
    // The buffer belongs to the caller and is released once its bytes are in the file.
    free(binary);

    // The bytes go through a std::string, which carries zero bytes, and Reading writes them
    // unchanged to its own file.
    const Reading reading(TestSupport::ReadFile(dir.path() / "Quorvane.xml"));
    EXPECT_EQ(reading.result, Configuration::ReadResult::Ok);
    EXPECT_STREQ(reading.params.modulePaths[0], "/lib/a.so");
}

TEST(Configuration, ParseReadsContentsAsReadFileReadsTheFile)
{
    TestSupport::TempDir dir;
    const auto path = dir.path() / "Quorvane.xml";
    // A valid file, an empty one, plain text, and a property list whose root is an array rather
    // than a dict.
    const std::string contents[] = {
        Plist("<key>PKCS11Providers</key>" + Strings({"/lib/a.so"})),
        "",
        "not a property list",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
    };
    for (const std::string& text : contents) {
        TestSupport::WriteFile(path, text);
        Configuration::PlistPtr fromFile;
        // fromMemory starts non-null, so the check below only passes if Parse leaves it null, or
        // set, exactly when ReadFile does the same with fromFile.
        Configuration::PlistPtr fromMemory(plist_new_dict());
        const Configuration::ReadResult read = Configuration::ReadFile(path.string(), fromFile);
        // Both must return the same ReadResult for every text.
        EXPECT_EQ(Configuration::Parse(text, fromMemory), read) << text;
        EXPECT_EQ(fromMemory != nullptr, fromFile != nullptr) << text;
    }
}

// The start-up sequence as the log shows it, for the two files that stop the agent at once.
class ConfigurationStartUp : public testing::Test {
protected:
    void SetUp() override
    {
        // The old HOME is kept for TearDown. HOME then points at an empty temporary directory,
        // which is where the start-up looks for its configuration file.
        if (const char* home = std::getenv("HOME"))
            previousHome = home;
        setenv("HOME", home.str().c_str(), 1);
    }
    void TearDown() override { setenv("HOME", previousHome.c_str(), 1); }

    std::vector<std::string> StartUp()
    {
        TestSupport::LogCapture log;
        {
            // The application is built and destroyed inside this block, so its whole shutdown is
            // logged before the capture is read.
            AgentApp delegate(nullptr);
            delegate.launch();
            // Waits up to 300 rounds of 10 ms, about three seconds, for the termination line,
            // running the event loop so queued start-up and shutdown steps can go on.
            for (int i = 0; i < 300 && log.text().find("Application terminated") == std::string::npos; ++i) {
                QCoreApplication::processEvents();
                QThread::msleep(10);
            }
            // Copied before the application goes away, so tests can check what the start-up filled
            // in.
            launched = delegate.configuration();
        }
        return log.records();
    }

    // Fills a format with the log name and the configuration file path under the temporary HOME.
    std::string Line(const char* format)
    {
        char line[1024];
        std::snprintf(line, sizeof line, format, kLogName, (home.str() + "/Quorvane.xml").c_str());
        return line;
    }

    TestSupport::TempDir home;
    std::string previousHome;
    RuntimeParams launched; // what the start-up read
};

TEST_F(ConfigurationStartUp, MissingFileStopsWithoutLoadingModules)
{
    const auto records = StartUp();
    std::string joined;
    for (const auto& r : records)
        joined += r;
    // The operator is told which file is missing, and the agent shuts down without loading a module.
    const size_t error = joined.find(Line("%s.[ERROR]. Configuration file %s not found.\n"));
    EXPECT_NE(error, std::string::npos);
    // The shutdown leaves no other trace than its own log line.
    EXPECT_NE(joined.find("APPDelegate::closeApplication().[ENTER]\n", error), std::string::npos);
    // No module initialisation line may appear anywhere in the log.
    EXPECT_EQ(joined.find("TokensToolsPKCS11::Initialize()"), std::string::npos);
    EXPECT_NE(joined.find("Application terminated\n"), std::string::npos);
}

TEST_F(ConfigurationStartUp, InvalidFileReportsEveryMissingKeyAndStartsShutdownEachTime)
{
    TestSupport::WriteFile(home.path() / "Quorvane.xml", "this is not a property list");
    const auto records = StartUp();
    std::vector<std::string> errors;
    int shutdowns = 0;
    // A record counts as a shutdown only when it is exactly the close entry line; errors are
    // collected in log order.
    for (const auto& r : records) {
        if (r.find("[ERROR]") != std::string::npos)
            errors.push_back(r);
        if (r == "APPDelegate::closeApplication().[ENTER]\n")
            ++shutdowns;
    }
    EXPECT_EQ(errors,
              (std::vector<std::string> {
                  Line("%s.[ERROR]. Configuration file %s has invaid structure.\n"),
                  Line("%s.[ERROR]. Configuration file %s does not contain PKCS11Providers.\n"),
                  Line("%s.[ERROR]. Configuration file %s does not contain protokol taviro data.\n"),
                  Line("%s.[ERROR]. Configuration file %s for does not contain PKCS11Providers for protocol taviro.\n"),
              }));
    // Four errors and four shutdown starts: each fatal error asks to close the application again.
    EXPECT_EQ(shutdowns, 4);
    // Version, name and system are filled at start-up even though the configuration failed; system
    // must begin with "Linux ".
    EXPECT_EQ(launched.version, "1.0.0");
    EXPECT_EQ(launched.name, "Quorvane");
    EXPECT_EQ(launched.system.rfind("Linux ", 0), 0u);
}
