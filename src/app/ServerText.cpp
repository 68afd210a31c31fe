#include "app/ServerText.h"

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
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, text.at(i + 1));
            const QChar::Category category = QChar::category(code);
            if (category != QChar::Other_Format && category != QChar::Other_Control)
                clean.append(text.mid(i, 2));
            ++i;
            continue;
        }
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            continue;
        default:
            break;
        }
        // Bidirectional controls are format characters; what is left cannot reorder the text.
        clean.append(c);
    }
    if (maxCharacters < 3 || clean.size() <= maxCharacters)
        return clean;
    const qsizetype head = (maxCharacters - 1) / 2;
    const qsizetype tail = maxCharacters - 1 - head;
    QString left = clean.left(head);
    if (!left.isEmpty() && left.back().isHighSurrogate())
        left.chop(1);
    QString right = clean.right(tail);
    if (!right.isEmpty() && right.front().isLowSurrogate())
        right.remove(0, 1);
    return left + QChar(0x2026) + right;
}

} // namespace ServerText
