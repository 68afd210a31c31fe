#include "app/policy/ServerPolicy.h"

#include "connection/ServerDisplay.h"

#include <QHostAddress>
#include <QString>
#include <QUrl>

namespace ServerPolicy {

namespace {

QString PathOf(const QUrl& url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    return path.isEmpty() ? QStringLiteral("/") : path;
}

struct Pattern {
    QString scheme;
    QString host; // in ACE form, lower case, without the "*." of a wildcard
    bool subdomains = false;
    int port = -1;
    QString path;
};

// "scheme://host[:port][/path]"; a bare IPv6 host goes in brackets. False for anything else.
bool ParsePattern(const std::string& text, Pattern& pattern)
{
    const QString whole = QString::fromStdString(text).trimmed();
    const qsizetype schemeEnd = whole.indexOf(QLatin1String("://"));
    // Both a missing "://" (-1) and an empty scheme (0) are rejected.
    if (schemeEnd <= 0)
        return false;
    pattern.scheme = whole.left(schemeEnd).toLower();
    QString rest = whole.mid(schemeEnd + 3);
    const qsizetype pathStart = rest.indexOf(QLatin1Char('/'));
    pattern.path = pathStart < 0 ? QStringLiteral("/") : rest.mid(pathStart);
    QString authority = pathStart < 0 ? rest : rest.left(pathStart);
    // Only a leading "*." is special: "*.example.org" becomes the host example.org with subdomains
    // set.
    if (authority.startsWith(QLatin1String("*."))) {
        pattern.subdomains = true;
        authority = authority.mid(2);
    }
    // The rest of the pattern is an ordinary address: let the URL parser read host and port.
    const QUrl url(pattern.scheme + QLatin1String("://") + authority + QLatin1Char('/'), QUrl::StrictMode);
    // A pattern with user info or no host is refused, so it cannot name a host other than the one
    // shown.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    pattern.host = url.host(QUrl::FullyEncoded).toLower();
    pattern.port = url.port(ServerDisplay::DefaultPort(pattern.scheme));
    // A pattern whose port, given or taken from DefaultPort, is not positive is rejected.
    return pattern.port > 0;
}

bool Matches(const Pattern& pattern, const QUrl& address)
{
    if (address.scheme().toLower() != pattern.scheme)
        return false;
    const QString host = address.host(QUrl::FullyEncoded).toLower();
    if (pattern.subdomains) {
        // The leading dot is required: "*.example.org" matches "a.example.org" but neither
        // "example.org" itself nor "badexample.org".
        if (!host.endsWith(QLatin1Char('.') + pattern.host))
            return false;
    } else if (host != pattern.host) {
        return false;
    }
    // Both sides fall back to the scheme's default port, so an address without a port and one that
    // gives the default port match the same pattern.
    if (address.port(ServerDisplay::DefaultPort(address.scheme().toLower())) != pattern.port)
        return false;
    return PathOf(address).startsWith(pattern.path);
}

} // namespace

bool IsLoopbackHost(const std::string& host)
{
    const QString name = QString::fromStdString(host).toLower();
    if (name == QLatin1String("localhost"))
        return true;
    QHostAddress address;
    if (!address.setAddress(name))
        return false;
    if (address.isLoopback())
        return true;
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    return mapped && (ipv4 >> 24) == 127;
}

bool Matches(const std::string& pattern, const std::string& address)
{
    Pattern parsed;
    return ParsePattern(pattern, parsed) && Matches(parsed, QUrl(QString::fromStdString(address)));
}

bool NeedsConsent(const std::string& address, const Rules& rules)
{
    const QUrl url(QString::fromStdString(address));
    // When an allowed list is set no one is asked, because Check has already accepted or refused
    // the address.
    return !rules.allowedServersSet && !IsLoopbackHost(url.host().toStdString());
}

Verdict Check(const std::string& address, const Rules& rules)
{
    // Parsed exactly as the WebSocket client will parse it.
    const QUrl url(QString::fromStdString(address));
    if (url.scheme().toLower() == QLatin1String("ws") && !rules.allowInsecureServers
        && !IsLoopbackHost(url.host().toStdString()))
        return Verdict::Insecure;
    if (rules.allowedServersSet) {
        for (const std::string& text : rules.allowedServers) {
            Pattern pattern;
            // A pattern that does not parse matches nothing and is skipped without a report.
            if (ParsePattern(text, pattern) && Matches(pattern, url))
                return Verdict::Allowed;
        }
        return Verdict::NotAllowed;
    }
    return Verdict::Allowed;
}

} // namespace ServerPolicy
