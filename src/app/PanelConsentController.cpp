/*
 * Asks the user whether a new server may be connected to. The static Title, Lines and ButtonText
 * build the question's texts from the catalogue, so the dialog and any other front end show the
 * same words. prepare puts those texts into the form; ask shows the dialog without blocking and
 * starts a single-shot timer. Every way out (a button, the timer, or closing through done) goes
 * through give, which keeps only the first answer, stops the timer, hides the dialog and emits
 * answered.
 */
#include "app/PanelConsentController.h"

#include "app/ServerText.h"
#include "app/Texts.h"
#include "protocol/KOVIA.h"

#include "ui_PanelConsentController.h"

#include <QPushButton>

#include <algorithm>

namespace {

constexpr const char* kContext = "PanelConsentController";

QString Text(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowKey);
}

QString Capability(const std::string& protocol)
{
    // Any protocol other than the signer protocol is described as smart card management.
    if (protocol == KOVIA::PROTOCOL_SIGNER)
        return Text("It will be able to ask you to sign.");
    return Text("It will be able to manage your smart cards.");
}

} // namespace

PanelConsentController::PanelConsentController(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::PanelConsentController>())
{
    ui->setupUi(this);
    // The question comes while the user is in the browser: it must not hide behind it.
    setWindowFlag(Qt::WindowStaysOnTopHint);
    timeLimit.setSingleShot(true);
    connect(&timeLimit, &QTimer::timeout, this, [this] { give(ConsentAnswer::Deny); });
    connect(ui->allowOnceButton, &QPushButton::clicked, this, [this] { give(ConsentAnswer::AllowOnce); });
    connect(ui->alwaysAllowButton, &QPushButton::clicked, this, [this] { give(ConsentAnswer::AlwaysAllow); });
    connect(ui->denyButton, &QPushButton::clicked, this, [this] { give(ConsentAnswer::Deny); });
}

PanelConsentController::~PanelConsentController() = default;

QString PanelConsentController::Title()
{
    return Text("Quorvane: allow a new server?");
}

QString PanelConsentController::ButtonText(ConsentAnswer answer)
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

QStringList PanelConsentController::Lines(const QUrl& address, const std::string& protocol,
                                          std::chrono::milliseconds timeLimit)
{
    QStringList lines {Text("A web page asks Quorvane to connect to this server:"), ServerText::Host(address)};
    const int port = ServerText::ShownPort(address);
    // A default port gives an empty line, and prepare hides the port label when the line is empty.
    lines.append(port >= 0 ? Text("Port %1").arg(port) : QString());
    // The protocol comes from outside, so it is cleaned and cut to 32 characters before it is
    // shown.
    lines.append(Text("Protocol: %1").arg(ServerText::Clean(QString::fromStdString(protocol), 32)));
    lines.append(Capability(protocol));
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timeLimit).count();
    // The limit is rounded down to whole minutes, with at least 1. Example: both 90 seconds and 30
    // seconds read as 1 minute.
    lines.append(
        Text("Without an answer within %1 minutes the connection is refused.").arg(std::max<long>(1, minutes)));
    return lines;
}

void PanelConsentController::prepare(const QUrl& address, const std::string& protocol)
{
    // A fixed two-minute text, so prepare alone fills every label. ask then replaces the
    // time-limit line with its real limit.
    const QStringList lines = Lines(address, protocol, std::chrono::minutes(2));
    setWindowTitle(Title());
    // These indices follow the order in which Lines appends: intro, host, port, protocol,
    // capability, time limit.
    ui->introLabel->setText(lines.at(0));
    ui->hostLabel->setText(lines.at(1));
    ui->portLabel->setText(lines.at(2));
    ui->portLabel->setVisible(!lines.at(2).isEmpty());
    ui->protocolLabel->setText(lines.at(3));
    ui->capabilityLabel->setText(lines.at(4));
    ui->timeLimitLabel->setText(lines.at(5));
    ui->allowOnceButton->setText(ButtonText(ConsentAnswer::AllowOnce));
    ui->alwaysAllowButton->setText(ButtonText(ConsentAnswer::AlwaysAllow));
    ui->denyButton->setText(ButtonText(ConsentAnswer::Deny));
}

void PanelConsentController::ask(const QUrl& address, const std::string& protocol, std::chrono::milliseconds limit)
{
    prepare(address, protocol);
    ui->timeLimitLabel->setText(Lines(address, protocol, limit).at(5));
    timeLimit.start(limit);
    show();
    raise();
    activateWindow();
}

void PanelConsentController::done(int result)
{
    // The close control and Escape end here too: no answer is Deny.
    give(ConsentAnswer::Deny);
    // The call is still passed on to QDialog::done, so the dialog's result is set and any local
    // event loop it runs ends.
    QDialog::done(result);
}

void PanelConsentController::give(ConsentAnswer value)
{
    // This keeps answered to a single emission: when the timer, a button and done all call give,
    // only the first call counts.
    if (given)
        return;
    given = true;
    answer = value;
    timeLimit.stop();
    hide();
    emit answered(answer);
}
