/*
 * Builds a server's display name and trust key from the single QUrl parse: Key joins the
 * lower-case scheme, the ACE host and the port from ShownPort, and Shown bounds that key for one
 * line.
 */
#include "connection/ServerDisplay.h"

#include "util/DisplayText.h"

namespace ServerDisplay {

QUrl Parse(const std::string& url)
{
    return QUrl(QString::fromStdString(url));
}

int DefaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("wss") || scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("ws") || scheme == QLatin1String("http"))
        return 80;
    return -1;
}

QString Host(const QUrl& address)
{
    // FullyEncoded gives the ACE form of an internationalized host, and toLower makes hosts that
    // differ only in case share one key.
    return address.host(QUrl::FullyEncoded).toLower();
}

int ShownPort(const QUrl& address)
{
    const int port = address.port(-1);
    return port == DefaultPort(address.scheme().toLower()) ? -1 : port;
}

QString Key(const QUrl& address)
{
    const QString scheme = address.scheme().toLower();
    QString host = Host(address);
    if (scheme.isEmpty() || host.isEmpty())
        return {};
    // An IPv6 address keeps its brackets, so its port stays apart from it.
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString key = scheme + QLatin1String("://") + host;
    if (const int port = ShownPort(address); port >= 0)
        key += QLatin1Char(':') + QString::number(port);
    return key;
}

std::string Shown(const std::string& url, size_t maxCharacters)
{
    const QString key = Key(Parse(url));
    // Cleaning bounds the result to maxCharacters, which is 64 unless the caller gives another
    // bound.
    return DisplayText::Clean(key.isEmpty() ? std::string("?") : key.toStdString(), maxCharacters);
}

} // namespace ServerDisplay
