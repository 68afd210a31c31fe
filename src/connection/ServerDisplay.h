#pragma once

#include <QString>
#include <QUrl>

#include <cstddef>
#include <string>

// How the user is shown a server, in every question, status line and list, and how it is keyed in
// the list of trusted servers: the scheme, the host the connection really goes to and the port
// when it is not the scheme's own, all from the one parse the WebSocket client makes of the
// address. User information and path are never shown; a non-ASCII host is shown in its ACE
// (punycode) form, so look-alike letters cannot pass for another host.
namespace ServerDisplay {

// The address exactly as the connection parses it.
QUrl Parse(const std::string& url);

// 443 for wss and https, 80 for ws and http, -1 otherwise.
int DefaultPort(const QString& scheme);

// The host the connection reaches, in lower-case ACE form (an IPv6 address without brackets).
QString Host(const QUrl& address);
// The port when it is not the scheme's default; -1 otherwise.
int ShownPort(const QUrl& address);

// "scheme://host[:port]": scheme and host in lower case, an IPv6 host in brackets, the port only
// when it is not the scheme's default. Empty for an address without scheme or host: such a server
// cannot be named and is not connected to.
QString Key(const QUrl& address);

// Lists and status lines have more room than a dialog's line.
constexpr size_t LIST_CHARACTERS = 80;

// The key of the address the connection opens, cleaned and bounded for one line; "?" when empty.
std::string Shown(const std::string& url, size_t maxCharacters = 64);

} // namespace ServerDisplay
