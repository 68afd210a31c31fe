/*
 * Loads the property-list configuration into RuntimeParams. ReadFile reads the file's bytes and
 * passes them to Parse, which keeps the tree only when its root is a dictionary. The Read
 * functions then each take that root and fill their own part of RuntimeParams. Item returns a
 * value only when the container is a dictionary and the value has the requested type, so a
 * mistyped key reads as missing. CopyBounded fills the fixed-size character fields, and
 * ListedBefore finds repeated module paths. A fatal problem is logged and then reported through
 * the caller's FatalError, and reading goes on after that callback returns.
 */
#include "app/launch/Configuration.h"

#include "util/Logger.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

namespace Configuration {

namespace {

// Returns null when the dictionary is null or not a dictionary, when the key is absent, or when
// the value has another type, so every caller treats a wrong type exactly like a missing key.
plist_t Item(plist_t dictionary, const char* key, plist_type type)
{
    if (dictionary == nullptr || plist_get_node_type(dictionary) != PLIST_DICT)
        return nullptr;
    plist_t item = plist_dict_get_item(dictionary, key);
    return item != nullptr && plist_get_node_type(item) == type ? item : nullptr;
}

// A string value as bytes; empty view for anything that is not a string.
bool Text(plist_t node, std::string_view& text)
{
    // For a node that is not a string, text is left untouched and false comes back, so callers
    // must test the result before they read text.
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return false;
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    // The length comes from the plist, so the view keeps any embedded zero bytes; a null pointer
    // still counts as a string, as an empty one.
    text = value != nullptr ? std::string_view(value, length) : std::string_view();
    return true;
}

// Copies text into a fixed field when it fits with its terminator.
template <size_t N>
bool CopyBounded(std::string_view text, char (&field)[N])
{
    // The terminator needs a byte as well, so with N = 8 at most 7 bytes fit; on failure the field
    // keeps its previous contents.
    if (text.size() >= N)
        return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// Overloaded for plain character arrays and for Provider entries, so one ListedBefore serves both
// the top-level list and the per-protocol lists.
bool SamePath(const char* a, const char* b)
{
    return std::strcmp(a, b) == 0;
}

bool SamePath(const RuntimeParams::Provider& entry, const char* path)
{
    return std::strcmp(entry.providerPath, path) == 0;
}

// True when one of the first count entries names path already.
template <class Entry, class Count>
bool ListedBefore(const Entry* entries, Count count, const char* path)
{
    // Linear scan over the earlier entries; the lists are capped at MAX_PROVIDERS, so the
    // quadratic total stays small.
    for (Count k = 0; k < count; ++k) {
        if (SamePath(entries[k], path))
            return true;
    }
    return false;
}

uint32_t BoundedCount(plist_t array, uint32_t bound)
{
    // Array entries past the bound are dropped without any log line.
    const uint32_t size = plist_array_get_size(array);
    return size < bound ? size : bound;
}

} // namespace

ReadResult ReadFile(const std::string& path, PlistPtr& root)
{
    // Reset first, so every failing path leaves root empty.
    root.reset();
    std::ifstream file(path, std::ios::binary);
    // Any failure to open, including a permission error, is reported as NotFound.
    if (!file)
        return ReadResult::NotFound;
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return ReadResult::NotFound;
    return Parse(contents, root);
}

ReadResult Parse(const std::string& contents, PlistPtr& root)
{
    root.reset();
    // plist_from_memory takes a 32-bit length, so larger contents are rejected here instead of
    // being truncated; empty contents are rejected too.
    if (contents.empty() || contents.size() > std::numeric_limits<uint32_t>::max())
        return ReadResult::InvalidStructure;
    plist_t parsed = nullptr;
    // The return code is not checked; success is judged only by a non-null tree whose root is a
    // dictionary.
    plist_from_memory(contents.data(), static_cast<uint32_t>(contents.size()), &parsed);
    root.reset(parsed);
    // A well-formed plist whose root is an array or a string is still InvalidStructure.
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        root.reset();
        return ReadResult::InvalidStructure;
    }
    return ReadResult::Ok;
}

void ReadModules(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal)
{
    std::string_view text;
    // The two simulation keys are assigned only when present, so an absent key keeps the value
    // params already held.
    if (Text(Item(root, "SimEchoServer", PLIST_STRING), text))
        params.simEchoServer.assign(text);

    if (plist_t flag = Item(root, "SimConnectToPublicEchoServer", PLIST_BOOLEAN)) {
        uint8_t value = 0;
        plist_get_bool_val(flag, &value);
        params.simConnectToPublicEchoServer = value != 0;
    }

    plist_t paths = Item(root, "PKCS11Providers", PLIST_ARRAY);
    // A missing list is fatal, and modulePathCount is left as it was.
    if (paths == nullptr) {
        Logger_Log("%s.[ERROR]. Configuration file %s does not contain PKCS11Providers.\n", logName,
                   params.configurationFile.c_str());
        fatal("the list of PKCS#11 modules \"PKCS11Providers\" is missing");
        return;
    }
    // The count is the capped array size, and it includes entries that are not strings or are too
    // long; those positions keep whatever the field held before.
    params.modulePathCount = static_cast<int32_t>(BoundedCount(paths, RuntimeParams::MAX_PROVIDERS));
    for (int32_t i = 0; i < params.modulePathCount; ++i) {
        if (!Text(plist_array_get_item(paths, static_cast<uint32_t>(i)), text))
            continue;
        if (!CopyBounded(text, params.modulePaths[i])) {
            const std::string path(text);
            Logger_Log("%s.[WARNING].PKCS11 provider library path too long - %s\n", logName, path.c_str());
        } else if (!text.empty() && ListedBefore(params.modulePaths, i, params.modulePaths[i])) {
            // A module is loaded and initialised once; its position stays empty.
            Logger_Log("%s.[WARNING].PKCS11 provider library listed twice, used once - %s\n", logName,
                       params.modulePaths[i]);
            // Blanking the path instead of removing it keeps later indices in step with the array;
            // for the paths a, b, a the count stays 3 and the third slot becomes empty.
            params.modulePaths[i][0] = '\0';
        }
    }
}

namespace {

// The module list of one protocol's section, "ProtocolTaviro" or "ProtocolSigner": the same
// shape, bounds and messages, with the protocol's name in the texts.
void ReadProviders(plist_t protocol, const char* section, const char* name,
                   RuntimeParams::Provider (&list)[RuntimeParams::MAX_PROVIDERS], uint32_t& count,
                   const RuntimeParams& params, const char* logName, const FatalError& fatal)
{
    const char* file = params.configurationFile.c_str();
    plist_t providers = Item(protocol, "PKCS11Providers", PLIST_ARRAY);
    // The reason names the section, so the user learns which protocol lacks its list.
    if (providers == nullptr) {
        Logger_Log("%s.[ERROR]. Configuration file %s for does not contain PKCS11Providers for protocol %s.\n", logName,
                   file, name);
        std::string reason = "\"";
        reason.append(section).append("\" has no list of modules \"PKCS11Providers\"");
        fatal(reason);
        return;
    }

    const uint32_t listed = BoundedCount(providers, RuntimeParams::MAX_PROVIDERS);
    // Unlike ReadModules, this list is compacted: a dropped entry leaves no gap.
    count = 0;
    for (uint32_t i = 0; i < listed; ++i) {
        plist_t entry = plist_array_get_item(providers, i);
        // The slot at count is reset and filled before it is known whether it is kept; a dropped
        // entry is overwritten by the next one.
        RuntimeParams::Provider& provider = list[count];
        provider = RuntimeParams::Provider {};
        std::string_view text;
        // An entry with no usable Provider string keeps an empty path and is still counted,
        // because the duplicate check below skips empty paths.
        if (Text(Item(entry, "Provider", PLIST_STRING), text) && !CopyBounded(text, provider.providerPath)) {
            const std::string path(text);
            Logger_Log("%s.[WARNING].PKCS11 provider library ( protocol %s )  path too long - %s\n", logName, name,
                       path.c_str());
        }
        // A module walked twice would be asked twice, and a serialised one would wait on itself.
        if (provider.providerPath[0] != '\0' && ListedBefore(list, count, provider.providerPath)) {
            Logger_Log("%s.[WARNING].PKCS11 provider library ( protocol %s ) listed twice, used once - %s\n", logName,
                       name, provider.providerPath);
            // Clearing the slot and skipping the ++count drops the entry; for A, B, A the count
            // ends at 2 with A and B.
            provider = RuntimeParams::Provider {};
            continue;
        }
        ++count;

        // The default is the version bytes; only "flags" sets triesLeftFromFlags. A TriesLeft that
        // is not a string is ignored without a warning.
        if (Text(Item(entry, "TriesLeft", PLIST_STRING), text)) {
            if (text == "flags")
                provider.triesLeftFromFlags = true;
            else if (text != "version")
                Logger_Log("%s.[WARNING]. TriesLeft of %s is neither \"version\" nor \"flags\": version bytes used.\n",
                           logName, provider.providerPath);
        }

        plist_t cards = Item(entry, "SupportedCards", PLIST_ARRAY);
        // The entry stays counted with supportedCardCount at its default; the header's reader says
        // this serves every card model.
        if (cards == nullptr) {
            Logger_Log("%s.[WARNING]. Configuration file %s for does not contain supported cards data for protocol "
                       "%s.\n",
                       logName, file, name);
            continue;
        }
        // Card names that are not strings or are too long still count toward supportedCardCount
        // and leave their slots empty.
        provider.supportedCardCount = BoundedCount(cards, RuntimeParams::MAX_CARD_MODELS);
        for (uint32_t k = 0; k < provider.supportedCardCount; ++k) {
            if (!Text(plist_array_get_item(cards, k), text))
                continue;
            if (!CopyBounded(text, provider.supportedCards[k])) {
                const std::string model(text);
                Logger_Log("%s.[WARNING].Supported card model name ( protocol %s )  too long - %s\n", logName, name,
                           model.c_str());
            }
        }
    }
}

} // namespace

void ReadProtocolTaviro(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal)
{
    plist_t protocol = Item(root, "ProtocolTaviro", PLIST_DICT);
    // After the callback returns, ReadProviders still runs with a null section; Item then finds no
    // list, so the list's own fatal report follows.
    if (protocol == nullptr) {
        Logger_Log("%s.[ERROR]. Configuration file %s does not contain protokol taviro data.\n", logName,
                   params.configurationFile.c_str());
        fatal("the section \"ProtocolTaviro\" is missing");
    }
    ReadProviders(protocol, "ProtocolTaviro", "taviro", params.taviroProviders, params.taviroProviderCount, params,
                  logName, fatal);
}

void ReadProtocolSigner(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal)
{
    // Optional: without the section no signer link is accepted and nothing else changes.
    plist_t protocol = Item(root, "ProtocolSigner", PLIST_DICT);
    if (protocol == nullptr)
        return;
    ReadProviders(protocol, "ProtocolSigner", "signer", params.signerProviders, params.signerProviderCount, params,
                  logName, fatal);
}

void ReadPinEntryProgram(plist_t root, RuntimeParams& params)
{
    std::string_view text;
    // Cleared first, so a configuration without the key removes any program set before.
    params.pinEntryProgram.clear();
    if (Text(Item(root, "PinEntryProgram", PLIST_STRING), text))
        params.pinEntryProgram.assign(text);
}

void ReadModuleTimeout(plist_t root, RuntimeParams& params, const char* logName)
{
    // Zero remains when the key is absent, is not an unsigned integer (a string "30" reads as
    // absent), or is out of range.
    params.moduleTimeoutSeconds = 0;
    plist_t item = Item(root, "ModuleTimeout", PLIST_UINT);
    if (item == nullptr)
        return;
    uint64_t seconds = 0;
    plist_get_uint_val(item, &seconds);
    // For example 0 and 7200 are logged and ignored, while 30 is stored.
    if (seconds < 1 || seconds > MAX_MODULE_TIMEOUT_SECONDS) {
        Logger_Log("%s.[WARNING]. ModuleTimeout %llu is outside 1 to %d seconds and is ignored.\n", logName,
                   static_cast<unsigned long long>(seconds), MAX_MODULE_TIMEOUT_SECONDS);
        return;
    }
    params.moduleTimeoutSeconds = static_cast<int32_t>(seconds);
}

void ReadServerPolicy(plist_t root, RuntimeParams& params, const char* logName)
{
    // Unlike the other two keys, an absent AllowInsecureServers keeps the value params already
    // held.
    if (plist_t flag = Item(root, "AllowInsecureServers", PLIST_BOOLEAN)) {
        uint8_t value = 0;
        plist_get_bool_val(flag, &value);
        params.allowInsecureServers = value != 0;
    }
    params.askBeforeConnecting = true;
    if (plist_t flag = Item(root, "AskBeforeConnecting", PLIST_BOOLEAN)) {
        // Starts at 1, so a failed read still asks before connecting.
        uint8_t value = 1;
        plist_get_bool_val(flag, &value);
        params.askBeforeConnecting = value != 0;
    }
    // Reset on each call, so a configuration without the list returns to "not set", which differs
    // from a present but empty list.
    params.allowedServers.clear();
    params.allowedServersSet = false;
    plist_t patterns = Item(root, "AllowedServers", PLIST_ARRAY);
    if (patterns == nullptr)
        return;
    // Present but empty, or with no usable entry: no server is allowed.
    params.allowedServersSet = true;
    const uint32_t count = plist_array_get_size(patterns);
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view text;
        // The list has no length cap, unlike the module lists; entries that are not strings are
        // logged by index and skipped.
        if (!Text(plist_array_get_item(patterns, i), text)) {
            Logger_Log("%s.[WARNING]. AllowedServers entry %u is not a string and is ignored.\n", logName, i);
            continue;
        }
        params.allowedServers.emplace_back(text);
    }
}

} // namespace Configuration
