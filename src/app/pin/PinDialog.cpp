#include "app/pin/PinDialog.h"

#include "app/Texts.h"
#include "app/ui/QuestionWindow.h"
#include "ui_PinDialog.h"
#include "util/Guarded.h"
#include "util/Logger.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kContext = "PinDialog";
const char* const kVerifyPin = "PanelVerifyCredential::VerifyPIN()";

QString Text(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowKey);
}

// One request's answer, written on the main thread and read by the waiting signing thread, both
// under requestMutex.
struct Answer {
    bool done = false;
    bool confirmed = false;
    std::array<char, PinQuestion::PIN_BUFFER_SIZE> pin {};
    ~Answer() { OPENSSL_cleanse(pin.data(), pin.size()); }
};

std::mutex requestMutex;
std::condition_variable requestChanged;
bool closing = false; // shutdown: every request is declined
bool busy = false;    // a request is on its way or showing; the next one waits its turn
// The controller that shows and the connection it asks for, on the main thread only.
QPointer<PinDialog> showing;
const void* showingOwner = nullptr;
std::atomic<long long> timeoutMs {PinQuestion::ANSWER_TIMEOUT.count()};

bool Withdrawn(const PinQuestion::PinRequest& request)
{
    return request.closed != nullptr && request.closed->load();
}

// Ends the request when the main-thread task is done or dropped unrun (the event loop is gone),
// so the signing thread never waits for a task that will not come.
class Completion {
public:
    explicit Completion(std::shared_ptr<Answer> answer)
        : answer(std::move(answer))
    {
        published.store(true, std::memory_order_release);
    }
    ~Completion()
    {
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            answer->done = true;
        }
        requestChanged.notify_all();
    }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Answer& get()
    {
        (void)published.load(std::memory_order_acquire);
        return *answer;
    }

private:
    std::shared_ptr<Answer> answer;
    // Made on the signing thread, used on the main thread: Qt's event queue orders the two, but
    // inside Qt, where ThreadSanitizer cannot see it; this pair says so in the memory model.
    std::atomic<bool> published {false};
};

void ShowOnMainThread(const PinQuestion::PinRequest& request, Answer& answer)
{
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        if (closing)
            return;
    }
    // The connection closed while the request was on its way (closing runs on this thread too).
    if (Withdrawn(request))
        return;
    PinDialog controller;
    showing = &controller;
    showingOwner = request.owner;
    // Nobody waits for an answer for ever: no answer in time is a cancel, as with a pinentry.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &controller, [&controller] {
        Logger_Log("%s. No answer in time: PIN request cancelled.\n", kVerifyPin);
        controller.reject();
    });
    timer.start(std::chrono::milliseconds(timeoutMs.load()));
    QByteArray text;
    const bool confirmed =
        controller.verifyCredential(QString::fromStdString(request.title), QString::fromStdString(request.description),
                                    QString::fromStdString(request.serverUrl),
                                    QString::fromStdString(request.entryLabel), QString(), text);
    showing = nullptr;
    showingOwner = nullptr;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        // The dialog refuses longer PINs; the check stays, as the copy must fit whatever happens.
        if (confirmed && !closing && text.size() <= PinDialog::MAX_PIN_BYTES) {
            std::memcpy(answer.pin.data(), text.constData(), static_cast<size_t>(text.size()));
            answer.pin[static_cast<size_t>(text.size())] = '\0';
            answer.confirmed = true;
        }
    }
    OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
}

// Rejects the dialog that shows, if it asks for owner (null: whoever), on the main thread.
void RejectShowing(const void* owner)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr)
        return;
    const auto cancel = [owner] {
        if (showing && (owner == nullptr || showingOwner == owner))
            showing->reject();
    };
    if (QThread::currentThread() == application->thread())
        cancel();
    else
        QMetaObject::invokeMethod(application, cancel, Qt::QueuedConnection);
}

} // namespace

PinDialog::PinDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::PinDialog>())
{
    ui->setupUi(this);
    QuestionWindow::Prepare(*this);
    ui->panelVerifyCredentialHintLabel->setText(Text("This PIN is too long for the card."));
    ui->panelVerifyCredentialHintLabel->hide();
    ui->panelVerifyCredentialServerCaption->setText(Text("Server:"));
    ui->panelVerifyCredentialButtonOk->setText(Text("OK"));
    ui->panelVerifyCredentialButtonCancel->setText(Text("Cancel"));
    connect(ui->panelVerifyCredentialButtonOk, &QPushButton::clicked, this, [this] {
        RunGuarded("PanelVerifyCredentialController::panelVerifyCredentialButtonOk_clicked()",
                   [this] { panelVerifyCredentialButtonOk_clicked(); });
    });
    connect(ui->panelVerifyCredentialButtonCancel, &QPushButton::clicked, this, [this] {
        RunGuarded("PanelVerifyCredentialController::panelVerifyCredentialButtonCancel_clicked()",
                   [this] { panelVerifyCredentialButtonCancel_clicked(); });
    });
    connect(ui->panelVerifyCredentialEntryField, &QLineEdit::textChanged, this,
            [this](const QString& text) { entryChanged(text); });
}

PinDialog::~PinDialog()
{
    wipeEntry();
}

void PinDialog::prepare(const QString& title, const QString& description, const QString& serverUrl,
                        const QString& entryLabel, const QString& placeholder)
{
    ui->panelVerifyCredentialEntryLabel->setText(entryLabel);
    ui->panelVerifyCredentialDescrLabel->setText(description);
    ui->panelVerifyCredentialServerLabel->setText(serverUrl);
    ui->panelVerifyCredentialButtonCancel->setText(Text("Cancel"));
    wipeEntry();
    setWindowTitle(title);
    dialogConfirmed = false;
    ui->panelVerifyCredentialEntryField->setPlaceholderText(placeholder);
    ui->panelVerifyCredentialEntryField->setAccessibleName(entryLabel);
    // What a screen reader speaks with the dialog's title and the focused field: the card, its
    // holder, how many signatures and which server asks.
    const QString server =
        serverUrl.isEmpty() ? QString() : ui->panelVerifyCredentialServerCaption->text() + QLatin1Char(' ') + serverUrl;
    spoken = QuestionWindow::Spoken({description, server});
    setAccessibleDescription(spoken);
    entryChanged(QString());
    ui->panelVerifyCredentialEntryField->setFocus();
}

bool PinDialog::verifyCredential(const QString& title, const QString& description, const QString& serverUrl,
                                 const QString& entryLabel, const QString& placeholder, QByteArray& text)
{
    prepare(title, description, serverUrl, entryLabel, placeholder);
    QuestionWindow::Present(*this);
    exec();
    if (dialogConfirmed) {
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
        text = ui->panelVerifyCredentialEntryField->text().toUtf8();
    }
    wipeEntry();
    return dialogConfirmed;
}

void PinDialog::panelVerifyCredentialButtonOk_clicked()
{
    // Return reaches the default button even while it is disabled for a too long PIN.
    if (Utf8Length(ui->panelVerifyCredentialEntryField->text()) > MAX_PIN_BYTES)
        return;
    dialogConfirmed = true;
    accept();
}

void PinDialog::panelVerifyCredentialButtonCancel_clicked()
{
    reject();
}

void PinDialog::entryChanged(const QString& text)
{
    const bool tooLong = Utf8Length(text) > MAX_PIN_BYTES;
    ui->panelVerifyCredentialButtonOk->setEnabled(!tooLong);
    ui->panelVerifyCredentialHintLabel->setVisible(tooLong);
    // The hint is heard where the user is, in the field.
    const QString description =
        tooLong ? QuestionWindow::Spoken({ui->panelVerifyCredentialHintLabel->text(), spoken}) : spoken;
    if (ui->panelVerifyCredentialEntryField->accessibleDescription() != description)
        ui->panelVerifyCredentialEntryField->setAccessibleDescription(description);
}

void PinDialog::wipeEntry()
{
    QLineEdit* field = ui->panelVerifyCredentialEntryField;
    const QString shared = field->text();
    // The copy shares the field's buffer: overwriting it there reaches the field's own text.
    if (!shared.isEmpty() && shared.data_ptr().isMutable())
        OPENSSL_cleanse(const_cast<QChar*>(shared.constData()), static_cast<size_t>(shared.size()) * sizeof(QChar));
    // Setting the text, unlike clear(), also drops the undo history with the typed characters.
    field->setText(QString());
}

int PinDialog::Utf8Length(const QString& text)
{
    int length = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x80)
            length += 1;
        else if (unit < 0x800 || QChar::isSurrogate(unit))
            length += 2; // a surrogate: each half of a pair, four bytes for the pair
        else
            length += 3;
    }
    return length;
}

bool PinDialog::verifyPin(const PinQuestion::PinRequest& request, char* pin)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        Logger_Log("%s.[ERROR]. Called on the main thread, where the dialog would wait for itself. Declined.\n",
                   kVerifyPin);
        return false;
    }
    auto answer = std::make_shared<Answer>();
    {
        std::unique_lock<std::mutex> lock(requestMutex);
        requestChanged.wait(lock, [&] { return !busy || closing || Withdrawn(request); });
        if (closing) {
            Logger_Log("%s. The application is closing: PIN request declined.\n", kVerifyPin);
            return false;
        }
        if (Withdrawn(request)) {
            Logger_Log("%s. The connection closed: PIN request withdrawn.\n", kVerifyPin);
            return false;
        }
        busy = true;
    }
    auto completion = std::make_shared<Completion>(answer);
    const bool posted = QMetaObject::invokeMethod(
        application,
        [completion, request]() mutable {
            RunGuarded("PanelVerifyCredentialController::ShowOnMainThread()",
                       [&] { ShowOnMainThread(request, completion->get()); });
            completion.reset();
        },
        Qt::QueuedConnection);
    completion.reset();

    bool confirmed = false;
    bool closed = false;
    {
        std::unique_lock<std::mutex> lock(requestMutex);
        if (posted)
            requestChanged.wait(lock, [&] { return answer->done || closing; });
        busy = false;
        if (answer->done && answer->confirmed && !closing) {
            std::memcpy(pin, answer->pin.data(), std::strlen(answer->pin.data()) + 1);
            confirmed = true;
        }
        OPENSSL_cleanse(answer->pin.data(), answer->pin.size());
        closed = closing;
    }
    requestChanged.notify_all();
    if (!confirmed && closed)
        Logger_Log("%s. The application is closing: PIN request declined.\n", kVerifyPin);
    return confirmed;
}

void PinDialog::cancelRequests()
{
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        closing = true;
    }
    requestChanged.notify_all();
    RejectShowing(nullptr);
}

void PinDialog::cancelRequestsOf(const void* owner)
{
    {
        // Taken so a request between its check and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(requestMutex);
    }
    requestChanged.notify_all();
    if (owner != nullptr)
        RejectShowing(owner);
}

void PinDialog::setTimeout(std::chrono::milliseconds timeout)
{
    timeoutMs = timeout.count();
}

void PinDialog::prepareNotice(const QString& title, const QString& description, const QString& serverUrl)
{
    prepare(title, description, serverUrl, QString(), QString());
    ui->panelVerifyCredentialEntryLabel->hide();
    ui->panelVerifyCredentialEntryField->hide();
    ui->panelVerifyCredentialHintLabel->hide();
    ui->panelVerifyCredentialButtonOk->hide();
    ui->panelVerifyCredentialButtonCancel->hide();
}

std::function<void()> PinDialog::ShowNotice(const PinQuestion::PinRequest& request)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr)
        return [] {};
    // Both tasks go through the main thread's queue in order: the notice is shown before it is
    // taken down.
    auto shown = std::make_shared<QPointer<PinDialog>>();
    QMetaObject::invokeMethod(
        application,
        [shown, request] {
            RunGuarded("PanelVerifyCredentialController::ShowNotice()", [&] {
                auto* notice = new PinDialog;
                notice->setAttribute(Qt::WA_DeleteOnClose);
                notice->setModal(false);
                notice->prepareNotice(QString::fromStdString(request.title),
                                      QString::fromStdString(request.description),
                                      QString::fromStdString(request.serverUrl));
                QuestionWindow::Present(*notice);
                *shown = notice;
            });
        },
        Qt::QueuedConnection);
    return [application, shown] {
        QMetaObject::invokeMethod(
            application,
            [shown] {
                if (*shown)
                    (*shown)->close();
            },
            Qt::QueuedConnection);
    };
}

void PinDialog::acceptRequests()
{
    std::lock_guard<std::mutex> lock(requestMutex);
    closing = false;
}
