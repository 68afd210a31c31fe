#pragma once

#include "TestSupport.h"
#include "token/ModuleList.h"
#include "util/RuntimeParams.h"

#include <string>
#include <vector>

namespace TestSupport {

// One private instance of our PKCS#11 test double (a copy of the library under its own name),
// with its control functions. The registry loads it under path().
class DoubleModule {
public:
    DoubleModule();
    ~DoubleModule();
    DoubleModule(const DoubleModule&) = delete;
    DoubleModule& operator=(const DoubleModule&) = delete;

    const std::string& path() const { return file; }

    // Installs a JSON description of slots, tokens and objects; fails the test when it is bad.
    void describe(const std::string& json);
    long get(const std::string& key) const;
    void set(const std::string& key, long value);
    void fail(const std::string& function, unsigned long rv, long after, long times = 0, long slot = -1);
    int objectCount(unsigned long slot, const char* cls) const;

    // The attribute template (type, value) that the last such call passed: "C_CreateObject",
    // "C_GenerateKeyPair.public" or "C_GenerateKeyPair.private".
    std::vector<std::pair<unsigned long, std::vector<unsigned char>>> lastTemplate(const char* call) const;

private:
    TempDir dir;
    std::string file;
    void* handle = nullptr;
};

// The card-management protocol configured with these modules (each with its supported card
// models), loaded into the registry; Finalize on destruction.
class ConfiguredModules {
public:
    struct Module {
        std::string path;
        std::vector<std::string> supportedCards;
    };
    explicit ConfiguredModules(const std::vector<Module>& modules);
    ~ConfiguredModules();
    ConfiguredModules(const ConfiguredModules&) = delete;
    ConfiguredModules& operator=(const ConfiguredModules&) = delete;

    // The protocol's modules, as a connection hands them to its handlers.
    CardAccess::ModuleList Modules() const { return settings.TaviroModules(); }
    // The configuration naming them, as start-up would have read it.
    const RuntimeParams& Settings() const { return settings; }

private:
    RuntimeParams settings;
};

} // namespace TestSupport
