#pragma once

#include <string>

namespace SystemInfo {

// HOME, or the user database's entry for the current user when HOME is not set.
std::string HomeDirectory();

// "Linux " followed by the system's display name and version, as the hello reports it.
std::string SystemText();

// mkdir -p with mode 0700 for what it creates (only the user may enter); an existing part is left
// as it is. False when a part can not be made.
bool MakePrivateDirectories(const std::string& path);

// The version set once in the build.
std::string Version();

} // namespace SystemInfo
