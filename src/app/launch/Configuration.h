#pragma once

#include "util/RuntimeParams.h"

#include <functional>
#include <memory>
#include <plist/plist.h>
#include <string>
#include <type_traits>

// Reading ~/Quorvane.xml (any property-list format) into the configuration record. A value of
// the wrong type reads like an absent one.
namespace Configuration {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

enum class ReadResult { Ok, NotFound, InvalidStructure };

// Reads and parses the whole file; on InvalidStructure root stays empty.
ReadResult ReadFile(const std::string& path, PlistPtr& root);

// Parses a whole file's contents as ReadFile does (Ok or InvalidStructure).
ReadResult Parse(const std::string& contents, PlistPtr& root);

// Called once for every fatal error, right after its log line, with a short reason for people.
using FatalError = std::function<void(const std::string& reason)>;

// "SimEchoServer", "SimConnectToPublicEchoServer" and the top-level "PKCS11Providers".
void ReadModules(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal);

// "ProtocolTaviro" and its module list with the supported card models.
void ReadProtocolTaviro(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal);

// "ProtocolSigner", optional: its module list as for "ProtocolTaviro". Absent, the signer list
// stays empty.
void ReadProtocolSigner(plist_t root, RuntimeParams& params, const char* logName, const FatalError& fatal);

// "PinEntryProgram", optional: a pinentry program asks for the signing PIN instead of the dialog.
void ReadPinEntryProgram(plist_t root, RuntimeParams& params);

// "ModuleTimeout", optional: seconds (1 to MAX_MODULE_TIMEOUT_SECONDS) that one card operation may
// stay inside a module before the module counts as stalled.
constexpr int MAX_MODULE_TIMEOUT_SECONDS = 3600;
void ReadModuleTimeout(plist_t root, RuntimeParams& params, const char* logName);

// "AllowInsecureServers", "AllowedServers" and "AskBeforeConnecting"; all optional, never fatal.
void ReadServerPolicy(plist_t root, RuntimeParams& params, const char* logName);

} // namespace Configuration
