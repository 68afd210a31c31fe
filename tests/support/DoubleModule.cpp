/*
 * Gives each test its own loaded copy of the PKCS#11 test double, and forwards control calls to
 * functions the copy exports, looking each one up by name. Copying the library to a fresh file
 * gives the instance separate state, since dlopen of an already loaded path returns the same
 * handle. ConfiguredModules fills a card-management configuration from module paths and supported
 * card models. It initializes the module registry with those paths, and destruction finalizes it.
 */
#include "DoubleModule.h"

#include "token/ModuleRegistry.h"
#include "util/RuntimeParams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <stdexcept>

namespace TestSupport {

namespace {

// Casts the named export to the expected function type. A missing export throws and names the
// function.
template <class Function>
Function Symbol(void* handle, const char* name)
{
    auto symbol = reinterpret_cast<Function>(dlsym(handle, name));
    if (symbol == nullptr)
        throw std::runtime_error(std::string("the test double lacks ") + name);
    return symbol;
}

} // namespace

DoubleModule::DoubleModule()
{
    // The copy lives in this object's temporary directory, which is built before the constructor
    // body runs because dir is declared before file.
    file = (dir.path() / "libpkcs11_double_copy.so").string();
    std::filesystem::copy_file(PKCS11_DOUBLE_PATH, file);
    // RTLD_NOW resolves every symbol at load time, so an unusable copy fails here rather than at a
    // later call.
    handle = dlopen(file.c_str(), RTLD_NOW);
    if (handle == nullptr)
        throw std::runtime_error(std::string("cannot load the test double: ") + dlerror());
}

DoubleModule::~DoubleModule()
{
    dlclose(handle);
}

void DoubleModule::describe(const std::string& json)
{
    // A nonzero return fails the test and prints the JSON. ASSERT_EQ then returns from this
    // function.
    ASSERT_EQ(Symbol<int (*)(const char*)>(handle, "pkcs11_double_describe")(json.c_str()), 0) << json;
}

long DoubleModule::get(const std::string& key) const
{
    return Symbol<long (*)(const char*)>(handle, "pkcs11_double_get")(key.c_str());
}

void DoubleModule::set(const std::string& key, long value)
{
    ASSERT_EQ(Symbol<int (*)(const char*, long)>(handle, "pkcs11_double_set")(key.c_str(), value), 0) << key;
}

void DoubleModule::fail(const std::string& function, unsigned long rv, long after, long times, long slot)
{
    using Fail = int (*)(const char*, unsigned long, long, long, long);
    ASSERT_EQ(Symbol<Fail>(handle, "pkcs11_double_fail")(function.c_str(), rv, after, times, slot), 0) << function;
}

int DoubleModule::objectCount(unsigned long slot, const char* cls) const
{
    return Symbol<int (*)(unsigned long, const char*)>(handle, "pkcs11_double_object_count")(slot, cls);
}

std::vector<std::pair<unsigned long, std::vector<unsigned char>>> DoubleModule::lastTemplate(const char* call) const
{
    using Template = long (*)(const char*, unsigned long, unsigned long*, void*, unsigned long);
    const auto read = Symbol<Template>(handle, "pkcs11_double_template");
    std::vector<std::pair<unsigned long, std::vector<unsigned char>>> attributes;
    for (unsigned long i = 0;; ++i) {
        unsigned long type = 0;
        // Two calls per attribute: with a null buffer the double reports the value's length, and
        // the second call fills a buffer of that size. A negative length ends the list, so i
        // counts 0, 1, 2 and so on until then.
        const long length = read(call, i, &type, nullptr, 0);
        if (length < 0)
            break;
        std::vector<unsigned char> value(static_cast<size_t>(length));
        read(call, i, &type, value.data(), value.size());
        attributes.emplace_back(type, std::move(value));
    }
    return attributes;
}

ConfiguredModules::ConfiguredModules(const std::vector<Module>& modules)
{
    // Module i fills entry i of both modulePaths and taviroProviders. Paths are cut to PATH_SIZE -
    // 1 characters and card models to CARD_MODEL_SIZE - 1.
    for (size_t i = 0; i < modules.size(); ++i) {
        std::strncpy(settings.modulePaths[i], modules[i].path.c_str(), RuntimeParams::PATH_SIZE - 1);
        RuntimeParams::Provider& provider = settings.taviroProviders[i];
        std::strncpy(provider.providerPath, modules[i].path.c_str(), RuntimeParams::PATH_SIZE - 1);
        for (size_t k = 0; k < modules[i].supportedCards.size(); ++k)
            std::strncpy(provider.supportedCards[k], modules[i].supportedCards[k].c_str(),
                         RuntimeParams::CARD_MODEL_SIZE - 1);
        provider.supportedCardCount = static_cast<uint32_t>(modules[i].supportedCards.size());
    }
    settings.modulePathCount = static_cast<int32_t>(modules.size());
    settings.taviroProviderCount = static_cast<uint32_t>(modules.size());
    // The registry is initialized only after both counts are set, from the same path array the
    // settings hold.
    ModuleRegistry::Initialize(settings.modulePaths, settings.modulePathCount);
}

ConfiguredModules::~ConfiguredModules()
{
    ModuleRegistry::Finalize();
}

} // namespace TestSupport
