// ~/Quorvane.xml: any bytes as a property list (XML or binary), then every reader.
#include "FuzzCheck.h"
#include "app/launch/Configuration.h"
#include "util/Logger.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// True when a NUL lies within the array's N bytes, so reading the field as a C string stays inside
// it.
template <size_t N>
bool Terminated(const char (&field)[N])
{
    return std::memchr(field, '\0', N) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Keep the readers' log lines (formatted all the same) out of any real file.
    Logger_SetDirectory("/dev/null/quorvane-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string contents(reinterpret_cast<const char*>(data), size);
    Configuration::PlistPtr root;
    // Arbitrary bytes may yield only Ok or InvalidStructure, and a root comes back exactly when
    // the result is Ok.
    const Configuration::ReadResult result = Configuration::Parse(contents, root);
    FUZZ_CHECK(result == Configuration::ReadResult::Ok || result == Configuration::ReadResult::InvalidStructure);
    FUZZ_CHECK((result == Configuration::ReadResult::Ok) == (root != nullptr));
    if (!root)
        return 0;
    // Parse succeeds only with a dictionary at the top of the property list.
    FUZZ_CHECK(plist_get_node_type(root.get()) == PLIST_DICT);

    RuntimeParams params;
    params.configurationFile = "/fuzz/Quorvane.xml";
    int fatal = 0;
    // Counts fatal reports instead of stopping, so every reader below still runs on the same
    // record.
    const Configuration::FatalError onFatal = [&fatal](const std::string&) { ++fatal; };
    Configuration::ReadModules(root.get(), params, "Fuzz", onFatal);
    Configuration::ReadProtocolTaviro(root.get(), params, "Fuzz", onFatal);
    Configuration::ReadProtocolSigner(root.get(), params, "Fuzz", onFatal);
    Configuration::ReadPinEntryProgram(root.get(), params);
    Configuration::ReadModuleTimeout(root.get(), params, "Fuzz");
    // Whatever number the file gave, the timeout ends between 0 and MAX_MODULE_TIMEOUT_SECONDS.
    FUZZ_CHECK(params.moduleTimeoutSeconds >= 0
               && params.moduleTimeoutSeconds <= Configuration::MAX_MODULE_TIMEOUT_SECONDS);
    Configuration::ReadServerPolicy(root.get(), params, "Fuzz");

    // Whatever the file holds, the record stays within its fixed fields.
    FUZZ_CHECK(fatal <= 4);
    // The count must stay within the array, and the loop below checks every path slot, including
    // those past the count.
    FUZZ_CHECK(params.modulePathCount >= 0 && params.modulePathCount <= RuntimeParams::MAX_PROVIDERS);
    for (const auto& path : params.modulePaths)
        FUZZ_CHECK(Terminated(path));
    FUZZ_CHECK(params.taviroProviderCount <= static_cast<uint32_t>(RuntimeParams::MAX_PROVIDERS));
    FUZZ_CHECK(params.signerProviderCount <= static_cast<uint32_t>(RuntimeParams::MAX_PROVIDERS));
    // Both provider lists are checked the same way, every provider slot and every card slot in it,
    // not only those counted.
    for (const auto* list : {&params.taviroProviders, &params.signerProviders}) {
        for (const auto& provider : *list) {
            FUZZ_CHECK(Terminated(provider.providerPath));
            FUZZ_CHECK(provider.supportedCardCount <= static_cast<uint32_t>(RuntimeParams::MAX_CARD_MODELS));
            for (const auto& card : provider.supportedCards)
                FUZZ_CHECK(Terminated(card));
        }
    }
    return 0;
}
