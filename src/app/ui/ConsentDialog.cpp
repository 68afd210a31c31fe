/*
 * Builds the consent question for a new server, either as a dialog that does not block or as two
 * yes-or-no requests for a pinentry program, both from the same lines. ask fills the labels
 * through prepare, starts the time limit and presents the window with focus on Deny. Every way to
 * an answer (the buttons, the timeout and done) goes through give, which keeps only the first
 * answer, stops the time limit, hides the window and emits answered. showEvent disables both Allow
 * buttons and starts arming; until arming runs out, the event filter drops every key but Escape
 * and restarts the wait on each press.
 */
#include "app/ui/ConsentDialog.h"
#include "connection/ServerDisplay.h"

#include "app/Texts.h"
#include "app/policy/ServerText.h"
#include "app/ui/QuestionWindow.h"
#include "protocol/WireNames.h"

#include "ui_ConsentDialog.h"

#include <QFont>
#include <QKeyEvent>
#include <QPushButton>

#include <algorithm>

namespace {

constexpr const char* kContext = "ConsentDialog";

QString Text(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowKey);
}

QString Capability(const std::string& protocol)
{
    // Any protocol other than the signer gets the smart card sentence.
    if (protocol == Wire::PROTOCOL_SIGNER)
        return Text("It will be able to ask you to sign.");
    return Text("It will be able to manage your smart cards.");
}

} // namespace

ConsentDialog::ConsentDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::ConsentDialog>())
{
    ui->setupUi(this);
    QuestionWindow::Prepare(*this);
    // The host stands out from the user's own font size, whatever it is.
    QFont hostFont = ui->hostLabel->font();
    hostFont.setBold(true);
    // pointSizeF is -1 for a font sized in pixels, so only a font sized in points is scaled: 10 pt
    // becomes 13 pt.
    if (hostFont.pointSizeF() > 0)
        hostFont.setPointSizeF(hostFont.pointSizeF() * 1.3);
    ui->hostLabel->setFont(hostFont);
    timeLimit.setSingleShot(true);
    // A time limit that runs out answers Deny.
    connect(&timeLimit, &QTimer::timeout, this, [this] { give(ConsentAnswer::Deny); });
    connect(ui->allowOnceButton, &QPushButton::clicked, this, [this] { give(ConsentAnswer::AllowOnce); });
    connect(ui->alwaysAllowButton, &QPushButton::clicked, this, [this] { give(ConsentAnswer::AlwaysAllow); });
    connect(ui->denyButton, &QPushButton::clicked, this, [this] { give(ConsentAnswer::Deny); });
    arming.setSingleShot(true);
    arming.setInterval(ARMING_DELAY);
    connect(&arming, &QTimer::timeout, this, [this] {
        ui->allowOnceButton->setEnabled(true);
        ui->alwaysAllowButton->setEnabled(true);
    });
    // Keys reach the focused button first, so each control is watched, the dialog too.
    installEventFilter(this);
    // findChildren searches recursively but finds only the widgets that exist now, those made by
    // setupUi.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

ConsentDialog::~ConsentDialog() = default;

QString ConsentDialog::title()
{
    return Text("Quorvane: allow a new server?");
}

QString ConsentDialog::buttonText(ConsentAnswer answer)
{
    switch (answer) {
    case ConsentAnswer::AllowOnce:
        return Text("Allow once");
    case ConsentAnswer::AlwaysAllow:
        return Text("Always allow this server");
    case ConsentAnswer::Deny:
        break;
    }
    return Text("Deny");
}

QStringList ConsentDialog::lines(const QUrl& address, const std::string& protocol, std::chrono::milliseconds timeLimit)
{
    QStringList lines {Text("A web page asks Quorvane to connect to this server:"), ServerText::Host(address)};
    const int port = ServerDisplay::ShownPort(address);
    // The port line is always appended, empty when ShownPort is negative, so every later line
    // keeps its index for prepare.
    lines.append(port >= 0 ? Text("Port %1").arg(port) : QString());
    lines.append(Text("Protocol: %1").arg(ServerText::Clean(QString::fromStdString(protocol), 32)));
    lines.append(Capability(protocol));
    // duration_cast truncates and max raises the result to at least 1: 150000 ms shows 2 minutes,
    // and 30000 ms shows 1 minute rather than 0.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timeLimit).count();
    lines.append(
        Text("Without an answer within %1 minutes the connection is refused.").arg(std::max<long>(1, minutes)));
    return lines;
}

std::vector<PinEntryProgram::ConfirmRequest>
ConsentDialog::PinEntryQuestions(const QUrl& address, const std::string& protocol, std::chrono::milliseconds timeLimit)
{
    QStringList shown;
    // Empty lines are dropped, such as the port line for a default port, so the pinentry text has
    // no blank lines.
    for (const QString& line : lines(address, protocol, timeLimit)) {
        if (!line.isEmpty())
            shown.append(line);
    }
    PinEntryProgram::ConfirmRequest connect;
    connect.title = title().toStdString();
    connect.description = shown.join(QLatin1Char('\n')).toStdString();
    connect.ok = Text("Allow").toStdString();
    connect.cancel = buttonText(ConsentAnswer::Deny).toStdString();
    PinEntryProgram::ConfirmRequest remember;
    remember.title = Text("Quorvane: remember this server?").toStdString();
    remember.description =
        Text("Connect to %1 for %2 from now on without asking?\n"
             "You can remove it under Trusted servers in the tray menu.")
            .arg(ServerDisplay::Key(address), ServerText::Clean(QString::fromStdString(protocol), 32))
            .toStdString();
    remember.ok = buttonText(ConsentAnswer::AlwaysAllow).toStdString();
    remember.cancel = Text("Only this time").toStdString();
    // The connect request comes first and the remember request second.
    return {connect, remember};
}

void ConsentDialog::prepare(const QUrl& address, const std::string& protocol)
{
    // The time limit shown here is a fixed 2 minutes; ask writes the real limit over it.
    const QStringList shown = lines(address, protocol, std::chrono::minutes(2));
    setWindowTitle(title());
    // These indices follow the order in which lines builds its list.
    ui->introLabel->setText(shown.at(0));
    ui->hostLabel->setText(shown.at(1));
    ui->portLabel->setText(shown.at(2));
    // The port label is hidden when the port line is empty.
    ui->portLabel->setVisible(!shown.at(2).isEmpty());
    ui->protocolLabel->setText(shown.at(3));
    ui->capabilityLabel->setText(shown.at(4));
    ui->timeLimitLabel->setText(shown.at(5));
    ui->allowOnceButton->setText(buttonText(ConsentAnswer::AllowOnce));
    ui->alwaysAllowButton->setText(buttonText(ConsentAnswer::AlwaysAllow));
    ui->denyButton->setText(buttonText(ConsentAnswer::Deny));
    speak(shown);
}

void ConsentDialog::speak(const QStringList& shown)
{
    // A screen reader names the dialog by its title and speaks the focused button: both carry the
    // whole question, so the server and what it could do are heard without leaving Deny.
    const QString spoken = QuestionWindow::Spoken(shown);
    setAccessibleDescription(spoken);
    ui->denyButton->setAccessibleDescription(spoken);
}

void ConsentDialog::ask(const QUrl& address, const std::string& protocol, std::chrono::milliseconds limit,
                        const QString& activation)
{
    prepare(address, protocol);
    // Only the time limit sentence differs from what prepare set, so only that label and the
    // spoken text are set again.
    const QStringList shown = lines(address, protocol, limit);
    ui->timeLimitLabel->setText(shown.at(5));
    speak(shown);
    // Started before the window shows, so the limit covers the whole time the question is up.
    timeLimit.start(limit);
    QuestionWindow::Present(*this, activation);
    // Focus is set after Present, so the dialog always starts on Deny, whatever had the focus
    // before.
    ui->denyButton->setFocus(Qt::OtherFocusReason);
}

void ConsentDialog::showEvent(QShowEvent* event)
{
    // Each show disables the Allow buttons again and restarts the wait.
    ui->allowOnceButton->setEnabled(false);
    ui->alwaysAllowButton->setEnabled(false);
    arming.start();
    QDialog::showEvent(event);
}

bool ConsentDialog::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // ShortcutOverride is dropped too, so no shortcut fires while arming runs. Escape passes on
    // and ends in done, which answers Deny.
    if (arming.isActive()
        && (type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape) {
            if (type == QEvent::KeyPress)
                arming.start(); // still typing: the wait starts again
            // Returning true drops the event; key releases are dropped as well.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ConsentDialog::done(int result)
{
    // The close control and Escape end here too: no answer is Deny.
    give(ConsentAnswer::Deny);
    // give comes first; after a button or the timeout it returns at once, so the earlier answer
    // stands.
    QDialog::done(result);
}

void ConsentDialog::give(ConsentAnswer value)
{
    // given is never reset, so a dialog emits answered at most once in its life.
    if (given)
        return;
    given = true;
    answer = value;
    // Stopping the timer keeps a later timeout from calling give again.
    timeLimit.stop();
    hide();
    emit answered(answer);
}
