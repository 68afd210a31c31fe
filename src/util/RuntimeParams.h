#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The agent's configuration as start-up reads it. Filled once on the main thread before any
// connection made under it exists; afterwards shared with those connections and only read, so
// every thread reads it without a lock.
struct RuntimeParams {
    static constexpr int MAX_PROVIDERS = 16;
    static constexpr int PATH_SIZE = 128; // holds at most 127 bytes of text
    static constexpr int MAX_CARD_MODELS = 16;
    static constexpr int CARD_MODEL_SIZE = 17; // holds at most 16 bytes of text

    struct Provider {
        char providerPath[PATH_SIZE] = {};
        char supportedCards[MAX_CARD_MODELS][CARD_MODEL_SIZE] = {};
        uint32_t supportedCardCount = 0;
        // "TriesLeft": pin_counter and puk_counter from the standard token flags instead of the
        // vendor's version bytes.
        bool triesLeftFromFlags = false;
    };

    char modulePaths[MAX_PROVIDERS][PATH_SIZE] = {};
    int32_t modulePathCount = 0;
    Provider signerProviders[MAX_PROVIDERS];
    uint32_t signerProviderCount = 0;
    Provider taviroProviders[MAX_PROVIDERS];
    uint32_t taviroProviderCount = 0;
    // Each protocol's modules, in configuration order, as many as the arrays hold.
    std::span<const Provider> TaviroModules() const
    {
        return {taviroProviders, std::min<size_t>(taviroProviderCount, MAX_PROVIDERS)};
    }
    std::span<const Provider> SignerModules() const
    {
        return {signerProviders, std::min<size_t>(signerProviderCount, MAX_PROVIDERS)};
    }
    bool simConnectToPublicEchoServer = false;
    // Plain ws:// to hosts other than loopback ("AllowInsecureServers").
    bool allowInsecureServers = false;
    // "AllowedServers": when the key is present, only servers matching one of these patterns.
    bool allowedServersSet = false;
    std::vector<std::string> allowedServers;
    // "AskBeforeConnecting": the user is asked before the first connection to a server outside
    // loopback and AllowedServers.
    bool askBeforeConnecting = true;
    // "ModuleTimeout": seconds one card operation may stay inside a module (0: the default).
    int32_t moduleTimeoutSeconds = 0;
    // "PinEntryProgram": when set, this program asks for the signing PIN (Assuan pinentry).
    std::string pinEntryProgram;
    std::string simEchoServer;
    std::string configurationFile;
    std::string version;
    std::string system;
    std::string name;
};
