#pragma once

#include <string>

// How a dialog names the server of a connection: the scheme, the host the connection really goes
// to and the port when it is not the scheme's own, read from the parsed address (user information
// and path are never shown), cleaned and bounded for one line.
namespace ServerDisplay {

std::string ForDialog(const std::string& url);

} // namespace ServerDisplay
