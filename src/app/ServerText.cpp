#include "app/ServerText.h"

#include "util/DisplayText.h"

namespace ServerText {

namespace {

int DefaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("wss") || scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("ws") || scheme == QLatin1String("http"))
        return 80;
    return -1;
}

QString AceHost(const QUrl& address)
{
    // FullyEncoded gives the host in ACE form, so a Unicode name is shown and compared in its
    // encoded form.
    return address.host(QUrl::FullyEncoded).toLower();
}

} // namespace

QString Key(const QUrl& address)
{
    const QString scheme = address.scheme().toLower();
    QString host = AceHost(address);
    if (scheme.isEmpty() || host.isEmpty())
        return {};
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString key = scheme + QLatin1String("://") + host;
    if (const int port = ShownPort(address); port >= 0)
        key += QLatin1Char(':') + QString::number(port);
    return key;
}

QString Host(const QUrl& address)
{
    return Clean(AceHost(address));
}

int ShownPort(const QUrl& address)
{
    const int port = address.port(-1);
    return port == DefaultPort(address.scheme().toLower()) ? -1 : port;
}

QString Clean(const QString& text, qsizetype maxCharacters)
{
    // One cleaning for every outside text a dialog shows.
    return QString::fromStdString(DisplayText::Clean(text.toStdString(), static_cast<size_t>(maxCharacters)));
}

} // namespace ServerText
