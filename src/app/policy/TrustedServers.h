#pragma once

#include "util/TrustedServerList.h"

#include <string>
#include <vector>

// The servers the user chose to always allow, per server and protocol, in the per-user state file
// $XDG_STATE_HOME/quorvane/trusted-servers (by default ~/.local/state/quorvane/trusted-servers):
// written whole and atomically, readable by the user alone. The file is read at every use, so the
// agent and `quorvane --forget-server` never disagree about it.
namespace TrustedServers {

std::string FilePath();

// The entries of the file; none when it is missing, unreadable, not a plain file of ours or
// garbled.
std::vector<TrustedServerList::Entry> Load();

bool Contains(const std::string& server, const std::string& protocol);

// Adds one entry (no change when present); false when the file could not be written.
bool Add(const std::string& server, const std::string& protocol);

// Removes the entries for the server (every protocol, or the one given); how many went, -1 when
// the file could not be written.
int Remove(const std::string& server, const std::string& protocol = {});

} // namespace TrustedServers
