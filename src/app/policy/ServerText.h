#pragma once

#include <QString>
#include <QUrl>

// The pieces of a server's name the consent dialog shows on lines of their own; the whole name
// (and the key of the trusted servers) is ServerDisplay::Key. Everything is taken from the parsed
// address the WebSocket client connects to, never from the link's text.
namespace ServerText {

// The host as the connection will reach it (ServerDisplay::Host), made fit to show. The port is
// ServerDisplay::ShownPort.
QString Host(const QUrl& address);

// Without control, format (bidirectional marks and overrides among them), line and paragraph
// separator characters and lone surrogates; longer than maxCharacters, elided in the middle.
QString Clean(const QString& text, qsizetype maxCharacters = 64);

} // namespace ServerText
