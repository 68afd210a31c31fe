#pragma once

#include <string>

namespace SystemInfo {

// HOME, or the user database's entry for the current user when HOME is not set.
std::string HomeDirectory();

// "Linux " followed by the system's display name and version, as the hello reports it.
std::string SystemText();

// The version set once in the build.
std::string Version();

} // namespace SystemInfo
