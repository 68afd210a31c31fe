#pragma once

#include <map>
#include <string>
#include <vector>

// `quorvane --write-config`: a first ~/Quorvane.xml naming the smart-card modules that p11-kit
// has registered for this user, so nobody has to look up module paths by hand.
namespace FirstRunConfiguration {

// One module as p11-kit's configuration registers it.
struct ModuleRecord {
    std::string name;                           // the registration's name, e.g. "opensc-pkcs11"
    std::string filename;                       // absolute, or a bare name in p11-kit's module directory
    std::map<std::string, std::string> options; // "trust-policy", "enable-in", "disable-in"
};

struct Selection {
    std::vector<std::string> modules; // absolute paths in p11-kit's order, each file once
    std::vector<std::string> skipped; // one line per module left out, saying why
};

// The registrations that name smart-card middleware for this program, as absolute paths; left
// out are trust-policy modules (they list CA certificates, not cards), modules whose
// configuration keeps them out of this program, and what the configuration file cannot hold.
Selection SelectModules(const std::vector<ModuleRecord>& records, const std::string& moduleDirectory);

// The property list naming the modules in both module lists, for every card model.
std::string ConfigurationText(const std::vector<std::string>& modules);

struct Outcome {
    int status = 0;
    std::string output; // for standard output
    std::string errors; // for standard error
};

// Writes the configuration for these records to path unless that file exists already.
Outcome Write(const std::string& path, const std::vector<ModuleRecord>& records, const std::string& moduleDirectory);

// The modules p11-kit's system and user configuration enable for this program, loaded but not
// initialised. False with a reason when p11-kit cannot read its configuration.
bool RegisteredModules(std::vector<ModuleRecord>& records, std::string& error);

// The whole command for the user's home directory; prints the outcome and returns the exit status.
int Run();

} // namespace FirstRunConfiguration
