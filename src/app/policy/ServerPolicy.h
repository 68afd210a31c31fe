#pragma once

#include <QString>

#include <string>
#include <vector>

// Which servers a link may make the agent connect to. Any web page can hand the agent a link, so
// the address is checked before a connection is made: plain ws:// only to loopback (unless the
// configuration allows it), and only servers the configuration lists when it lists any.
namespace ServerPolicy {

struct Rules {
    bool allowInsecureServers = false;
    bool allowedServersSet = false;          // the list below applies
    std::vector<std::string> allowedServers; // patterns: "wss://host[:port]/path-prefix", "*." for subdomains
};

enum class Verdict {
    Allowed,
    Insecure,   // ws:// to a host that is not loopback
    NotAllowed, // matches no pattern of the allowed list
};

// The address is read as the WebSocket client reads it, so the decision is about the host that
// would really be reached.
Verdict Check(const std::string& address, const Rules& rules);

// Whether the user must be asked before the first connection: the host is not loopback and no
// allowed list speaks for it (with a list, an address it does not match is refused by Check).
bool NeedsConsent(const std::string& address, const Rules& rules);

// 127.0.0.0/8, ::1 (also IPv4-mapped) and "localhost".
bool IsLoopbackHost(const std::string& host);

// One pattern against one address: scheme, host (a leading "*." matches subdomains only) and
// port (the scheme's default when absent) equal, and the address path starts with the pattern's.
bool Matches(const std::string& pattern, const std::string& address);

} // namespace ServerPolicy
