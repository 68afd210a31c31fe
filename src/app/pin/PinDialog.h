#pragma once

#include "token/PinQuestion.h"

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace Ui {
class PinDialog;
}

// The PIN dialog. A signing thread asks through VerifyPIN and waits; the dialog itself runs on
// the main thread, one fresh controller per request, so nothing of one request is left for the
// next. A PIN whose UTF-8 form is longer than the caller's buffer can take cannot be confirmed.
class PinDialog : public QDialog {
    Q_OBJECT
public:
    // Bytes of UTF-8 a PIN may have: the caller's buffer less its NUL.
    static constexpr int MAX_PIN_BYTES = static_cast<int>(PinQuestion::PIN_BUFFER_SIZE) - 1;

    explicit PinDialog(QWidget* parent = nullptr);
    ~PinDialog() override;

    // Shows the panel modally (main thread). True when OK was pressed: text then holds the
    // entered PIN as UTF-8 and the field is empty again. False for Cancel, Escape or the close
    // control, with text untouched.
    bool verifyCredential(const QString& title, const QString& description, const QString& serverUrl,
                          const QString& entryLabel, const QString& placeholder, QByteArray& text);
    // The texts of a request, without showing the panel.
    void prepare(const QString& title, const QString& description, const QString& serverUrl, const QString& entryLabel,
                 const QString& placeholder);

    // The handler for PinQuestion: from a signing thread, shows the dialog on the main
    // thread and waits for the answer. Called on the main thread it declines at once, as it
    // would wait for itself.
    static bool verifyPin(const PinQuestion::PinRequest& request, char* pin);
    // Shutdown: the dialog that shows is cancelled, waiting requests are declined and so is every
    // later one, until AcceptRequests.
    static void cancelRequests();
    static void acceptRequests();
    // The connection owner closed: its waiting request is declined and its dialog cancelled.
    static void cancelRequestsOf(const void* owner);
    // How long the dialog waits for the user before it counts as cancelled; five minutes unless a
    // test says otherwise.
    static void setTimeout(std::chrono::milliseconds timeout);
    // The handler for PinQuestion's notices (PIN-pad readers): shows the request's texts
    // without a PIN field on the main thread until the returned function is called.
    static std::function<void()> ShowNotice(const PinQuestion::PinRequest& request);
    // Hides the PIN field and the OK button: the panel only tells the user what to do.
    void prepareNotice(const QString& title, const QString& description, const QString& serverUrl);

    // UTF-8 length of a text, counted without making a copy of it.
    static int Utf8Length(const QString& text);

private:
    void panelVerifyCredentialButtonOk_clicked();
    void panelVerifyCredentialButtonCancel_clicked();
    void entryChanged(const QString& text);
    // Overwrites the field's text in place and empties the field.
    void wipeEntry();

    std::unique_ptr<Ui::PinDialog> ui;
    bool dialogConfirmed = false;
    QString spoken; // the request's texts for a screen reader
};
