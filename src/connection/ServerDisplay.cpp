#include "connection/ServerDisplay.h"

#include "token/TokenToolsPKCS11Signer.h"
#include "util/DisplayText.h"

#include <QUrl>

namespace ServerDisplay {

std::string ForDialog(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return DisplayText::Clean("?", TokenToolsPKCS11Signer::MAX_SHOWN_CHARACTERS);
    const QString scheme = parsed.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("wss") ? 443 : scheme == QLatin1String("ws") ? 80 : -1;
    QString host = parsed.host();
    // An IPv6 address keeps its brackets, so its port stays apart from it.
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString shown = scheme + QStringLiteral("://") + host;
    const int port = parsed.port(defaultPort);
    if (port != defaultPort && port >= 0)
        shown += QLatin1Char(':') + QString::number(port);
    return DisplayText::Clean(shown.toStdString(), TokenToolsPKCS11Signer::MAX_SHOWN_CHARACTERS);
}

} // namespace ServerDisplay
