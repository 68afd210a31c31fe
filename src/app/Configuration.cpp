/*
 * Reads the agent's property-list configuration into RuntimeParams. A file or a string is parsed
 * into an owned root that must be a dictionary. ReadModules and ReadProtocolTaviro then take the
 * echo-server settings, the module paths and the per-provider card lists from that root. Every
 * lookup goes through Item, which yields null for a missing key or a value of the wrong type, so a
 * malformed entry reads as absent. Arrays are cut to the fixed capacities of RuntimeParams;
 * strings too long for their fixed fields are logged and left out.
 */
#include "app/Configuration.h"

#include "util/Logger.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

namespace Configuration {

namespace {

plist_t Item(plist_t dictionary, const char* key, plist_type type)
{
    // A parent that is not a dictionary also yields null, so Item can be chained on another Item's
    // result without checks.
    if (dictionary == nullptr || plist_get_node_type(dictionary) != PLIST_DICT)
        return nullptr;
    plist_t item = plist_dict_get_item(dictionary, key);
    return item != nullptr && plist_get_node_type(item) == type ? item : nullptr;
}

// A string value as bytes; empty view for anything that is not a string.
bool Text(plist_t node, std::string_view& text)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return false;
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    // A string node whose pointer is null still counts as a string and gives an empty view.
    text = value != nullptr ? std::string_view(value, length) : std::string_view();
    return true;
}

// Copies text into a fixed field when it fits with its terminator.
template <size_t N>
bool CopyBounded(std::string_view text, char (&field)[N])
{
    // A text of exactly N characters is refused too, because the terminator needs a byte. Example:
    // char[4] takes at most 3 characters.
    if (text.size() >= N)
        return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

uint32_t BoundedCount(plist_t array, uint32_t bound)
{
    const uint32_t size = plist_array_get_size(array);
    // Example: an array of 40 entries with a bound of 16 gives 16, and the entries after that are
    // never read.
    return size < bound ? size : bound;
}

} // namespace

ReadResult ReadFile(const std::string& path, PlistPtr& root)
{
    // The root is cleared first, so a failed read never leaves an earlier root behind.
    root.reset();
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return ReadResult::NotFound;
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A read error is reported as NotFound, the same as a file that could not be opened.
    if (file.bad())
        return ReadResult::NotFound;
    return Parse(contents, root);
}

ReadResult Parse(const std::string& contents, PlistPtr& root)
{
    root.reset();
    // The length is checked against uint32_t because plist_from_memory takes a 32-bit length.
    // Empty input is refused before parsing.
    if (contents.empty() || contents.size() > std::numeric_limits<uint32_t>::max())
        return ReadResult::InvalidStructure;
    plist_t parsed = nullptr;
    // The parser's return value is not checked. Success is judged only by whether parsed came back
    // as a dictionary.
    plist_from_memory(contents.data(), static_cast<uint32_t>(contents.size()), &parsed);
    root.reset(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        root.reset();
        return ReadResult::InvalidStructure;
    }
    return ReadResult::Ok;
}

void ReadModules(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal)
{
    std::string_view text;
    // These two settings are optional. When they are absent or of the wrong type, params keeps the
    // values it already had.
    if (Text(Item(root, "SimEchoServer", PLIST_STRING), text))
        params.simEchoServer.assign(text);

    if (plist_t flag = Item(root, "SimConnectToPublicEchoServer", PLIST_BOOLEAN)) {
        uint8_t value = 0;
        plist_get_bool_val(flag, &value);
        params.simConnectToPublicEchoServer = value != 0;
    }

    plist_t paths = Item(root, "PKCS11Providers", PLIST_ARRAY);
    if (paths == nullptr) {
        Logger_Log("%s.[ERROR]. Configuration file %s does not contain PKCS11Providers.\n", logName,
                   params.configurationFile.c_str());
        fatal();
        return;
    }
    // The count includes every array slot, not just usable paths. An entry that is not a string,
    // or is too long, leaves its slot as it was but is still counted.
    params.modulePathCount = static_cast<int32_t>(BoundedCount(paths, RuntimeParams::MAX_PROVIDERS));
    for (int32_t i = 0; i < params.modulePathCount; ++i) {
        if (!Text(plist_array_get_item(paths, static_cast<uint32_t>(i)), text))
            continue;
        if (!CopyBounded(text, params.modulePaths[i])) {
            const std::string path(text);
            Logger_Log("%s.[WARNING].PKCS11 provider library path too long - %s\n", logName, path.c_str());
        }
    }
}

void ReadProtocolTaviro(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal)
{
    const char* file = params.configurationFile.c_str();
    plist_t protocol = Item(root, "ProtocolTaviro", PLIST_DICT);
    if (protocol == nullptr) {
        Logger_Log("%s.[ERROR]. Configuration file %s does not contain protokol taviro data.\n", logName, file);
        fatal();
    }
    plist_t providers = Item(protocol, "PKCS11Providers", PLIST_ARRAY);
    if (providers == nullptr) {
        Logger_Log("%s.[ERROR]. Configuration file %s for does not contain PKCS11Providers for protocol taviro.\n",
                   logName, file);
        fatal();
        return;
    }

    // A provider entry without a Provider string is still read. Only a missing SupportedCards
    // array skips the rest of that entry.
    params.taviroProviderCount = BoundedCount(providers, RuntimeParams::MAX_PROVIDERS);
    for (uint32_t i = 0; i < params.taviroProviderCount; ++i) {
        plist_t entry = plist_array_get_item(providers, i);
        RuntimeParams::Provider& provider = params.taviroProviders[i];
        std::string_view text;
        if (Text(Item(entry, "Provider", PLIST_STRING), text) && !CopyBounded(text, provider.providerPath)) {
            const std::string path(text);
            Logger_Log("%s.[WARNING].PKCS11 provider library ( protocol taviro )  path too long - %s\n", logName,
                       path.c_str());
        }

        plist_t cards = Item(entry, "SupportedCards", PLIST_ARRAY);
        if (cards == nullptr) {
            Logger_Log("%s.[WARNING]. Configuration file %s for does not contain supported cards data for protocol "
                       "taviro.\n",
                       logName, file);
            continue;
        }
        // As with the module paths, a card slot whose entry is not a string or is too long still
        // counts.
        provider.supportedCardCount = BoundedCount(cards, RuntimeParams::MAX_CARD_MODELS);
        for (uint32_t k = 0; k < provider.supportedCardCount; ++k) {
            if (!Text(plist_array_get_item(cards, k), text))
                continue;
            if (!CopyBounded(text, provider.supportedCards[k])) {
                const std::string model(text);
                Logger_Log("%s.[WARNING].Supported card model name ( protocol taviro )  too long - %s\n", logName,
                           model.c_str());
            }
        }
    }
}

} // namespace Configuration

