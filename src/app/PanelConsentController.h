#pragma once

#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <string>

namespace Ui {
class PanelConsentController;
}

enum class ConsentAnswer { AllowOnce, AlwaysAllow, Deny };

// The question before the first connection to a server: the host the agent would connect to
// (from the parsed address), its port when not the default, the protocol and what the server
// could then do; Allow once, Always allow this server, Deny. Shown without blocking; a closed
// window or no answer in time is Deny.
class PanelConsentController : public QDialog {
    Q_OBJECT
public:
    explicit PanelConsentController(QWidget* parent = nullptr);
    ~PanelConsentController() override;

    // The texts alone, without showing the dialog.
    void prepare(const QUrl& address, const std::string& protocol);
    // Shows the dialog; answered follows once, at the latest after the time limit.
    void ask(const QUrl& address, const std::string& protocol, std::chrono::milliseconds limit);

    // The question as lines of text (title first), in the catalogue's language: for the dialog
    // and for a pinentry program.
    static QString Title();
    static QStringList Lines(const QUrl& address, const std::string& protocol, std::chrono::milliseconds timeLimit);
    static QString ButtonText(ConsentAnswer answer);

    void done(int result) override;

signals:
    void answered(ConsentAnswer answer);

private:
    void give(ConsentAnswer value);

    std::unique_ptr<Ui::PanelConsentController> ui;
    QTimer timeLimit;
    ConsentAnswer answer = ConsentAnswer::Deny;
    bool given = false;
};
