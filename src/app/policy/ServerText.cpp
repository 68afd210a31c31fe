#include "app/policy/ServerText.h"

#include "connection/ServerDisplay.h"
#include "util/DisplayText.h"

namespace ServerText {

QString Host(const QUrl& address)
{
    return Clean(ServerDisplay::Host(address));
}

QString Clean(const QString& text, qsizetype maxCharacters)
{
    // One cleaning for every outside text a dialog shows.
    return QString::fromStdString(DisplayText::Clean(text.toStdString(), static_cast<size_t>(maxCharacters)));
}

} // namespace ServerText
