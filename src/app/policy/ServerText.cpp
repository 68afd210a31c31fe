#include "app/policy/ServerText.h"

#include "connection/ServerDisplay.h"
#include "util/DisplayText.h"

namespace ServerText {

namespace {

QString AceHost(const QUrl& address)
{
    return address.host(QUrl::FullyEncoded).toLower();
}

} // namespace

QString Host(const QUrl& address)
{
    return Clean(AceHost(address));
}

int ShownPort(const QUrl& address)
{
    const int port = address.port(-1);
    return port == ServerDisplay::DefaultPort(address.scheme().toLower()) ? -1 : port;
}

QString Clean(const QString& text, qsizetype maxCharacters)
{
    // One cleaning for every outside text a dialog shows.
    return QString::fromStdString(DisplayText::Clean(text.toStdString(), static_cast<size_t>(maxCharacters)));
}

} // namespace ServerText
