#pragma once

#include "app/pin/PinEntryProgram.h"

#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Ui {
class ConsentDialog;
}

enum class ConsentAnswer { AllowOnce, AlwaysAllow, Deny };

// The question before the first connection to a server: the host the agent would connect to
// (from the parsed address), its port when not the default, the protocol and what the server
// could then do; Allow once, Always allow this server, Deny. Shown without blocking; a closed
// window or no answer in time is Deny.
//
// A page can raise the question while the user types elsewhere: the focus starts on Deny, and the
// Allow buttons wait ARMING_DELAY after the window shows, a wait that every key pressed meanwhile
// starts again. Until then keys do nothing but Escape, which denies.
class ConsentDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConsentDialog(QWidget* parent = nullptr);
    ~ConsentDialog() override;

    // The texts alone, without showing the dialog.
    void prepare(const QUrl& address, const std::string& protocol);
    // Shows the dialog; answered follows once, at the latest after the time limit.
    // activation: the desktop's token for the link that caused the question, or empty.
    void ask(const QUrl& address, const std::string& protocol, std::chrono::milliseconds limit,
             const QString& activation = {});

    // The question as lines of text (title first), in the catalogue's language: for the dialog
    // and for a pinentry program.
    static QString title();
    static QStringList lines(const QUrl& address, const std::string& protocol, std::chrono::milliseconds timeLimit);
    static QString buttonText(ConsentAnswer answer);
    // The same question for a pinentry program, which knows only yes and no: first whether to
    // connect, then, after a yes, whether to remember the server.
    static std::vector<PinEntryProgram::ConfirmRequest>
    PinEntryQuestions(const QUrl& address, const std::string& protocol, std::chrono::milliseconds timeLimit);

    void done(int result) override;

    static constexpr std::chrono::milliseconds ARMING_DELAY {1000};

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void answered(ConsentAnswer answer);

private:
    void give(ConsentAnswer value);
    void speak(const QStringList& shown);

    std::unique_ptr<Ui::ConsentDialog> ui;
    QTimer timeLimit;
    QTimer arming;
    ConsentAnswer answer = ConsentAnswer::Deny;
    bool given = false;
};
