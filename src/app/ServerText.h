#pragma once

#include <QString>
#include <QUrl>

// How a server is named to the user and in the list of trusted servers. Everything is taken from
// the parsed address the WebSocket client connects to, never from the link's text.
namespace ServerText {

// "scheme://host[:port]": scheme and host (ACE form) in lower case, an IPv6 host in brackets, the
// port only when it is not the scheme's default. Empty for an address without scheme or host.
QString Key(const QUrl& address);

// The host as the connection will reach it (ACE form), made fit to show.
QString Host(const QUrl& address);
// The port when it is not the scheme's default; -1 otherwise.
int ShownPort(const QUrl& address);

// Without control, format (bidirectional marks and overrides among them), line and paragraph
// separator characters and lone surrogates; longer than maxCharacters, elided in the middle.
QString Clean(const QString& text, qsizetype maxCharacters = 64);

} // namespace ServerText
