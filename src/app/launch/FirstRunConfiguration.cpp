/*
 * Writes a first ~/Quorvane.xml from the PKCS#11 modules that p11-kit has registered for the user.
 * Run refuses when the file exists, and RegisteredModules loads the registrations without
 * initialising them, collecting each one's name, file and three options. Write then filters them
 * through SelectModules, turns the kept paths into XML with ConfigurationText and creates the file
 * exclusively. Each step reports an Outcome of exit status, standard-output text and
 * standard-error text, which Run prints. An existing file is never replaced: lstat checks it in
 * Run and in Write, and the file is created with O_EXCL.
 */
#include "app/launch/FirstRunConfiguration.h"

#include "app/SystemInfo.h"
#include "app/launch/Configuration.h"
#include "util/FileIo.h"
#include "util/RuntimeParams.h"

#include <p11-kit/p11-kit.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUORVANE_P11_MODULE_PATH
#error "QUORVANE_P11_MODULE_PATH must name p11-kit's module directory"
#endif

namespace FirstRunConfiguration {

namespace {

// p11-kit judges enable-in and disable-in by the name of the running program; the agent that
// later loads these modules is this same program.
constexpr std::string_view kProgramName = "quorvane";

// Only these options are read into ModuleRecord; DisabledReason and LeftOutBecause look at no
// others.
const char* const kOptions[] = {"trust-policy", "enable-in", "disable-in"};

std::string Option(const ModuleRecord& record, const std::string& key)
{
    // An absent option and an empty one both give an empty string, so DisabledReason tests the
    // presence of enable-in with count.
    const auto found = record.options.find(key);
    return found != record.options.end() ? found->second : std::string();
}

// p11-kit's program lists are separated by commas and/or white space.
bool ListsProgram(const std::string& list)
{
    // Tokens end at a comma, space or tab; repeated separators give empty tokens that never match.
    // "firefox, quorvane" yields "firefox", "" and "quorvane", so the result is true.
    size_t start = 0;
    while (start < list.size()) {
        const size_t end = list.find_first_of(", \t", start);
        const size_t stop = end == std::string::npos ? list.size() : end;
        if (std::string_view(list).substr(start, stop - start) == kProgramName)
            return true;
        start = stop + 1;
    }
    return false;
}

// Why this program may not use the module by its configuration; empty when it may.
std::string DisabledReason(const ModuleRecord& record)
{
    // An enable-in list, even an empty one, allows only the programs it names, and it is checked
    // before disable-in; enable-in "firefox" gives "enabled only in firefox".
    if (record.options.count("enable-in") != 0 && !ListsProgram(Option(record, "enable-in")))
        return "enabled only in " + Option(record, "enable-in");
    if (ListsProgram(Option(record, "disable-in")))
        return "disabled in " + std::string(kProgramName);
    return {};
}

// Two registrations of one file (a path and a symbolic link to it) must not load it twice.
std::string FileIdentity(const std::string& path)
{
    std::error_code error;
    // weakly_canonical resolves links for the part of the path that exists; on an error the
    // fallback is only lexical, so links are not resolved.
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::path(path).lexically_normal().string() : canonical.string();
}

std::string Describe(const ModuleRecord& record)
{
    // Gives each left-out record a label even when p11-kit reports no name or no file.
    const std::string name = record.name.empty() ? std::string("(unnamed)") : record.name;
    return record.filename.empty() ? name : name + " (" + record.filename + ")";
}

// Why a registration is left out; empty when it is kept, with its absolute path in path.
std::string LeftOutBecause(const ModuleRecord& record, const std::string& moduleDirectory, size_t kept,
                           std::set<std::string>& seen, std::string& path)
{
    // The cheap checks come first, and the identity is recorded only for a path that fits, so the
    // cap check comes last; a repeated file past the cap is therefore reported as a repeat.
    if (record.filename.empty())
        return "no module file (a remote module)";
    if (Option(record, "trust-policy") == "yes")
        return "a trust policy module (CA certificates, no cards)";
    if (std::string reason = DisabledReason(record); !reason.empty())
        return reason;
    const std::filesystem::path file(record.filename);
    // A relative filename is resolved against p11-kit's module directory, for example "x.so"
    // becomes moduleDirectory/x.so.
    path = file.is_absolute() ? file.string() : (std::filesystem::path(moduleDirectory) / file).string();
    // The path must fit with its terminator into the PATH_SIZE-byte field that Configuration's
    // CopyBounded fills on reading.
    if (path.size() >= static_cast<size_t>(RuntimeParams::PATH_SIZE))
        return "the path is longer than " + std::to_string(RuntimeParams::PATH_SIZE - 1) + " bytes";
    if (!seen.insert(FileIdentity(path)).second)
        return "the same file is listed already";
    // kept is the number accepted so far; once it reaches MAX_PROVIDERS, every later module is
    // left out for this reason.
    if (kept == static_cast<size_t>(RuntimeParams::MAX_PROVIDERS))
        return "more than " + std::to_string(RuntimeParams::MAX_PROVIDERS) + " modules";
    return {};
}

struct PlistFree {
    // Frees the XML text that plist_to_xml returns; this is a different deleter from
    // Configuration::PlistFree, which frees nodes.
    void operator()(char* xml) const { plist_to_xml_free(xml); }
};

struct ModulesRelease {
    void operator()(CK_FUNCTION_LIST** modules) const { p11_kit_modules_release(modules); }
};

// Takes ownership of a string p11-kit allocated.
std::string Owned(char* text)
{
    // p11-kit's strings are released with free; a null pointer yields an empty string.
    const std::unique_ptr<char, decltype(&std::free)> owner(text, &std::free);
    return owner ? std::string(owner.get()) : std::string();
}

Outcome Exists(const std::string& path)
{
    // Status 1 with nothing on standard output; the message goes to standard error.
    return {1, {}, "quorvane: " + path + " exists already and is left as it is; move it away to write a new one.\n"};
}

} // namespace

Selection SelectModules(const std::vector<ModuleRecord>& records, const std::string& moduleDirectory)
{
    // Records are walked in p11-kit's order, so among registrations of one file the first one is
    // kept.
    Selection selection;
    std::set<std::string> seen;
    for (const ModuleRecord& record : records) {
        std::string path;
        const std::string reason = LeftOutBecause(record, moduleDirectory, selection.modules.size(), seen, path);
        if (reason.empty()) {
            selection.modules.push_back(path);
            continue;
        }
        std::string line = Describe(record);
        line += ": ";
        line += reason;
        selection.skipped.push_back(std::move(line));
    }
    return selection;
}

std::string ConfigurationText(const std::vector<std::string>& modules)
{
    const Configuration::PlistPtr root(plist_new_dict());
    plist_t paths = plist_new_array();
    plist_t providers = plist_new_array();
    for (const std::string& module : modules) {
        // Each path goes both into the top-level list and into ProtocolTaviro's list, the two
        // places ReadModules and ReadProtocolTaviro read; no ProtocolSigner section is written.
        plist_array_append_item(paths, plist_new_string(module.c_str()));
        // Without "SupportedCards" every card model of the module is served.
        plist_t provider = plist_new_dict();
        plist_dict_set_item(provider, "Provider", plist_new_string(module.c_str()));
        // The standard flags hold for every module; the version bytes only for one vendor's cards.
        plist_dict_set_item(provider, "TriesLeft", plist_new_string("flags"));
        plist_array_append_item(providers, provider);
    }
    plist_dict_set_item(root.get(), "PKCS11Providers", paths);
    plist_t taviro = plist_new_dict();
    plist_dict_set_item(taviro, "PKCS11Providers", providers);
    plist_dict_set_item(root.get(), "ProtocolTaviro", taviro);

    char* xml = nullptr;
    uint32_t length = 0;
    // The XML is owned by owner from here on; a null result gives an empty string, and length
    // keeps the exact bytes.
    plist_to_xml(root.get(), &xml, &length);
    const std::unique_ptr<char, PlistFree> owner(xml);
    return owner ? std::string(owner.get(), length) : std::string();
}

Outcome Write(const std::string& path, const std::vector<ModuleRecord>& records, const std::string& moduleDirectory)
{
    struct stat existing {};
    // lstat does not follow links, so a link, even a dangling one, counts as an existing file.
    if (::lstat(path.c_str(), &existing) == 0)
        return Exists(path);

    const Selection selection = SelectModules(records, moduleDirectory);
    std::string leftOut;
    for (const std::string& line : selection.skipped)
        leftOut += "  " + line + "\n";
    // The heading is added only when something was left out.
    if (!leftOut.empty())
        leftOut = "Left out:\n" + leftOut;

    if (selection.modules.empty()) {
        // With no module kept, nothing is created and the status is 1, with the reasons for
        // leaving modules out.
        return {1,
                {},
                "quorvane: p11-kit knows no smart-card module for this user, so " + path + " was not written.\n"
                    + leftOut
                    + "Install one (for example: apt-get install opensc-pkcs11) or register one in "
                      "~/.config/pkcs11/modules/, then run quorvane --write-config again.\n"};
    }

    const std::string text = ConfigurationText(selection.modules);
    // O_EXCL: a file that appeared meanwhile is still never overwritten, nor a link followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return Exists(path);
        return {1, {}, "quorvane: cannot create " + path + ": " + std::generic_category().message(errno) + "\n"};
    }
    const bool written = FileIo::WriteAll(fd, text);
    // errno is saved right after the write, because close may overwrite it.
    const int writeError = errno;
    // A failed write or close removes the partial file, so the next run does not stop at "exists
    // already"; the message uses the close error only when the write succeeded.
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return {1,
                {},
                "quorvane: cannot write " + path + ": " + std::generic_category().message(written ? errno : writeError)
                    + "\n"};
    }

    std::string output = "quorvane: wrote " + path + " with the smart-card modules p11-kit knows for this user:\n";
    for (const std::string& module : selection.modules)
        output += "  " + module + "\n";
    output += leftOut;
    output += "Every card model of these modules is served; start the agent with: quorvane\n";
    return {0, output, {}};
}

bool RegisteredModules(std::vector<ModuleRecord>& records, std::string& error)
{
    // Cleared before loading, so records is empty when the load fails.
    records.clear();
    // Loaded but not initialised: only their registrations are wanted, not their cards.
    const std::unique_ptr<CK_FUNCTION_LIST*, ModulesRelease> modules(
        p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
    if (!modules) {
        // When loading fails, p11-kit's last message becomes the error.
        const char* message = p11_kit_message();
        error = message != nullptr ? message : "no reason given";
        return false;
    }
    // p11-kit ends the module list with a null entry.
    for (CK_FUNCTION_LIST** module = modules.get(); *module != nullptr; ++module) {
        ModuleRecord record;
        record.name = Owned(p11_kit_module_get_name(*module));
        record.filename = Owned(p11_kit_module_get_filename(*module));
        for (const char* option : kOptions) {
            // Only options that are set get a map entry, which is what DisabledReason relies on to
            // tell whether enable-in is present.
            if (char* value = p11_kit_config_option(*module, option))
                record.options[option] = Owned(value);
        }
        records.push_back(std::move(record));
    }
    return true;
}

int Run()
{
    const std::string home = SystemInfo::HomeDirectory();
    // With no home directory there is no path to write to, so Run stops with status 1.
    if (home.empty()) {
        std::fprintf(stderr, "quorvane: no home directory to write Quorvane.xml into\n");
        return 1;
    }
    const std::string path = home + "/Quorvane.xml";
    Outcome outcome;
    struct stat existing {};
    std::vector<ModuleRecord> records;
    std::string error;
    // Checked before any module is loaded, so an existing file costs no load; Write checks once
    // more.
    if (::lstat(path.c_str(), &existing) == 0) {
        outcome = Exists(path);
    } else if (!RegisteredModules(records, error)) {
        outcome = {1, {}, "quorvane: p11-kit cannot read its module configuration: " + error + "\n"};
    } else {
        outcome = Write(path, records, QUORVANE_P11_MODULE_PATH);
        std::error_code ignored;
        // The note is added even when writing succeeded, and it makes no change to the status.
        if (::geteuid() == 0 && std::filesystem::exists(home + "/.config/pkcs11/modules", ignored))
            outcome.errors += "quorvane: p11-kit skips ~/.config/pkcs11/modules/ for root; run --write-config as the "
                              "user who uses the cards\n";
    }
    // Both streams are printed in turn; an Outcome usually fills only one of them.
    std::fputs(outcome.output.c_str(), stdout);
    std::fputs(outcome.errors.c_str(), stderr);
    return outcome.status;
}

} // namespace FirstRunConfiguration
