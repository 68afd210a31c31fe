/*
 * Turns a signing request's facts into the title, description and entry label the user sees,
 * looking each phrase up in the "PinDialog" texts and showing the key itself when a phrase is
 * missing. A request without signing facts comes back as it came, and any other fields of a
 * signing request are copied unchanged.
 */
#include "app/pin/SigningQuestion.h"

#include "app/Texts.h"

#include <QStringList>

namespace SigningQuestion {

namespace {

QString Text(const char* key)
{
    return Texts::Text("PinDialog", key, Texts::Missing::ShowKey);
}

} // namespace

PinQuestion::PinRequest Worded(const PinQuestion::PinRequest& request)
{
    if (!request.signing)
        return request;
    const PinQuestion::PinRequest::Signing& signing = *request.signing;
    const QString label = QString::fromStdString(signing.cardLabel);
    const QString number = QString::fromStdString(signing.cardNumber);
    // Each value fills its place once and is never read as a place itself.
    QStringList lines;
    if (signing.pinPad)
        lines << Text("Enter your PIN on the reader.");
    // An empty card label picks the phrase with only the number, so no empty label is shown in
    // front of it.
    lines << (label.isEmpty() ? Text("Card number %1").arg(number) : Text("Card %1, number %2").arg(label, number));
    if (!signing.holder.empty())
        lines << Text("Certificate holder: %1").arg(QString::fromStdString(signing.holder));
    // The line appears only for counts above one; a single signature adds nothing to the
    // description.
    if (signing.signatures > 1)
        lines << Text("Your PIN will make %1 signatures.").arg(QString::number(signing.signatures));

    PinQuestion::PinRequest worded = request;
    worded.title = Text("Quorvane: sign with your smart card").toStdString();
    worded.description = lines.join(QLatin1Char('\n')).toStdString();
    // On a PIN-pad reader the PIN is not typed into the prompt, so the entry label is left empty.
    worded.entryLabel = signing.pinPad ? std::string() : Text("Current PIN").toStdString();
    return worded;
}

} // namespace SigningQuestion
