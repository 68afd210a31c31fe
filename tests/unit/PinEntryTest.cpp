/*
 * Drives both routes by which a signing thread obtains a PIN, plus the Assuan helpers behind the
 * second route. Dialog tests start an Asking thread that calls PinQuestion::VerifyPIN while the
 * main thread spins its event loop; WhenPinDialog polls for the modal PinDialog and acts on it as
 * a user would, and the thread's return value and buffer are then checked. The fixture routes
 * questions to PinDialog::verifyPin and reopens both routes after each test, because several tests
 * shut them down. Program tests write shell scripts that greet, log each command to a file named
 * heard and answer GETPIN with scripted lines, then check the result, the buffer and the log line.
 */
#include "InProcessServer.h"
#include "TestSupport.h"
#include "app/AgentApp.h"
#include "app/Texts.h"
#include "app/pin/PinDialog.h"
#include "app/pin/PinEntryProgram.h"
#include "app/pin/SigningQuestion.h"
#include "token/PinQuestion.h"
#include "util/Assuan.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <thread>

// The two ways a signing thread gets its PIN: the dialog, driven in this process on the
// offscreen platform, and a pinentry program, played by small scripts of the test.

namespace {

using InProcess::Spin;
using PinQuestion::PinRequest;

// Field order is title, description, entry label, server URL, as the dialog's labels and the
// program's SETTITLE, SETDESC and SETPROMPT lines show.
const PinRequest kRequest {"KOVIA-signer. Signature operation", "Card 0123456789ABCDEF", "Current PIN",
                           "wss://sign.example.com:8443/session"};

// A signing thread asking for a PIN; the main thread serves the dialog meanwhile.
class Asking {
public:
    // The buffer starts as "untouched", so a test can tell that a declined or cancelled request
    // wrote nothing into it.
    explicit Asking(PinRequest request)
    {
        std::strcpy(pin, "untouched");
        // The request is copied into the thread, but pin, answer and finished are reached through
        // this, so an Asking must stay where it was built until its thread ends.
        thread = std::thread([this, request] {
            answer = PinQuestion::VerifyPIN(request, pin);
            finished = true;
        });
    }
    // Joins a thread still running when Wait was never reached.
    ~Asking()
    {
        if (thread.joinable())
            thread.join();
    }
    // Serves the main thread's events until the answer is there.
    bool Wait()
    {
        // The dialog belongs to the main thread, so this wait must run the main thread's events;
        // Spin does so until finished turns true or its limit passes.
        EXPECT_TRUE(Spin([this] { return finished.load(); }, 30000));
        // The join orders the thread's writes to answer and pin before the reads that follow.
        thread.join();
        return answer;
    }
    char pin[PinQuestion::PIN_BUFFER_SIZE];

private:
    std::thread thread;
    // Written by the signing thread and polled by the main thread.
    std::atomic<bool> finished {false};
    bool answer = false;
};

// Runs act on the PIN dialog once it shows: from a timer, which also fires inside its modal loop.
void WhenPinDialog(const std::function<void(PinDialog*)>& act)
{
    // Heap-allocated because it must outlive this function; it deletes itself once it has acted.
    auto* timer = new QTimer;
    // Ticks every 5 ms until a visible PinDialog is the active modal widget.
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // Before the dialog exists or while it is still hidden, the tick does nothing and the
        // timer tries again.
        auto* dialog = qobject_cast<PinDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        // Stopped before act runs, so a tick that fires inside a modal loop started by act cannot
        // act twice; deleteLater defers deletion, so the captured act stays alive while it runs.
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start();
}

// Types text key by key, as a keyboard would; QTest's own typing knows ASCII only.
void Type(QWidget* field, const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A character outside the Basic Multilingual Plane is two UTF-16 units; both go into one
        // key event so the field gets the whole character.
        const qsizetype length = text[i].isHighSurrogate() ? 2 : 1;
        // Key code 0 with text: the field takes the event's text.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text.mid(i, length));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text.mid(i, length));
        QApplication::sendEvent(field, &release);
        // Together with the loop's own increment, skips the low surrogate just sent.
        i += length - 1;
    }
}

QLineEdit* Field(QWidget* dialog)
{
    // Widgets are found by object name, so renaming one in the dialog breaks these tests.
    return dialog->findChild<QLineEdit*>("panelVerifyCredentialEntryField");
}
QString Label(QWidget* dialog, const char* name)
{
    return dialog->findChild<QLabel*>(name)->text();
}
QPushButton* Button(QWidget* dialog, const char* name)
{
    return dialog->findChild<QPushButton*>(name);
}

class PinDialogQuestions : public testing::Test {
protected:
    void SetUp() override
    {
        // Undoes a cancelRequests left by an earlier test, which would decline every request.
        PinDialog::acceptRequests();
        // Questions from the signing thread go to the dialog.
        PinQuestion::SetHandler(&PinDialog::verifyPin);
    }
    void TearDown() override
    {
        // Clears the handler and reopens both routes, so a test that shut one down leaves later
        // tests able to ask.
        PinQuestion::SetHandler(nullptr);
        PinDialog::acceptRequests();
        PinEntryProgram::AcceptRequests();
    }
};

} // namespace

TEST_F(PinDialogQuestions, OkReturnsTheTypedPinAsUtf8AndShowsTheRequestsTexts)
{
    // Two ASCII digits, two characters outside ASCII and a letter, so the returned bytes show the
    // UTF-8 conversion.
    const QString typed = QString::fromUtf8("12ä€x");
    WhenPinDialog([&](PinDialog* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "KOVIA-signer. Signature operation");
        EXPECT_EQ(Label(dialog, "panelVerifyCredentialDescrLabel"), "Card 0123456789ABCDEF");
        EXPECT_EQ(Label(dialog, "panelVerifyCredentialServerLabel"), "wss://sign.example.com:8443/session");
        EXPECT_EQ(Label(dialog, "panelVerifyCredentialEntryLabel"), "Current PIN");
        EXPECT_EQ(Button(dialog, "panelVerifyCredentialButtonCancel")->text(), "Cancel");
        EXPECT_EQ(Field(dialog)->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(Field(dialog)->placeholderText().isEmpty());
        EXPECT_FALSE(dialog->windowIcon().isNull());
        // Typed key by key; Return then accepts as OK would.
        Type(Field(dialog), typed);
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    Asking asking(kRequest);
    ASSERT_TRUE(asking.Wait());
    // The UTF-8 bytes of typed, ended by a NUL.
    EXPECT_STREQ(asking.pin, "12\xC3\xA4\xE2\x82\xACx");
}

TEST_F(PinDialogQuestions, CancelEscapeAndTheCloseControlDeclineAndLeaveTheBufferAlone)
{
    // Cancel button, Escape key and closing the window: each must decline.
    const std::function<void(PinDialog*)> endings[] = {
        [](PinDialog* dialog) { Button(dialog, "panelVerifyCredentialButtonCancel")->click(); },
        [](PinDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); },
        [](PinDialog* dialog) { dialog->close(); },
    };
    for (const auto& end : endings) {
        // end is captured by reference; the iteration's Wait finishes before end goes out of
        // scope.
        WhenPinDialog([&](PinDialog* dialog) {
            Type(Field(dialog), "1234");
            end(dialog);
        });
        Asking asking(kRequest);
        EXPECT_FALSE(asking.Wait());
        // Nothing typed reached the buffer, though 1234 was in the field.
        EXPECT_STREQ(asking.pin, "untouched");
    }
}

TEST_F(PinDialogQuestions, OkWithAnEmptyFieldGivesAnEmptyPin)
{
    // Accepted with nothing typed: the request succeeds and the buffer holds an empty string, not
    // its start value.
    WhenPinDialog([](PinDialog* dialog) { Button(dialog, "panelVerifyCredentialButtonOk")->click(); });
    Asking asking(kRequest);
    ASSERT_TRUE(asking.Wait());
    EXPECT_STREQ(asking.pin, "");
}

TEST_F(PinDialogQuestions, ASecondRequestShowsAnEmptyFieldAndOnlyItsOwnTexts)
{
    WhenPinDialog([](PinDialog* dialog) {
        Type(Field(dialog), "9999");
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    Asking first(kRequest);
    EXPECT_FALSE(first.Wait());

    // Different texts in every field, so any left over from the first request would show.
    const PinRequest second {"Second title", "Card FEDCBA9876543210", "PIN", "ws://127.0.0.1:9/other"};
    WhenPinDialog([](PinDialog* dialog) {
        // The 9999 typed into the cancelled first dialog is gone.
        EXPECT_TRUE(Field(dialog)->text().isEmpty());
        EXPECT_EQ(dialog->windowTitle(), "Second title");
        EXPECT_EQ(Label(dialog, "panelVerifyCredentialDescrLabel"), "Card FEDCBA9876543210");
        EXPECT_EQ(Label(dialog, "panelVerifyCredentialServerLabel"), "ws://127.0.0.1:9/other");
        EXPECT_EQ(Label(dialog, "panelVerifyCredentialEntryLabel"), "PIN");
        Type(Field(dialog), "42");
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    Asking asking(second);
    ASSERT_TRUE(asking.Wait());
    EXPECT_STREQ(asking.pin, "42");
}

TEST_F(PinDialogQuestions, NoAnswerInTimeIsACancel)
{
    // No WhenPinDialog here: the dialog shows, nobody answers, and the timeout closes it as a
    // decline.
    PinDialog::setTimeout(std::chrono::milliseconds(50));
    Asking asking(kRequest);
    EXPECT_FALSE(asking.Wait());
    EXPECT_STREQ(asking.pin, "untouched");
    // Back to five minutes for the tests that follow.
    PinDialog::setTimeout(std::chrono::minutes(5));
}

TEST_F(PinDialogQuestions, AClosedConnectionWithdrawsItsDialogAndItsLaterRequests)
{
    // Lets ConnectionClosed reach the dialogs of a closed connection.
    PinQuestion::SetCanceller(&PinDialog::cancelRequestsOf);
    // Only its address is used, as the owner that ties requests to this connection.
    int connection = 0;
    std::atomic<bool> closed {false};
    PinRequest request = kRequest;
    request.owner = &connection;
    request.closed = &closed;
    WhenPinDialog([&](PinDialog* dialog) {
        Type(Field(dialog), "1234");
        // The flag is set before the close is reported, so a request that checks it afterwards
        // finds the connection closed.
        closed = true;
        PinQuestion::ConnectionClosed(&connection);
    });
    Asking asking(request);
    EXPECT_FALSE(asking.Wait());
    EXPECT_STREQ(asking.pin, "untouched");

    // Asked after the close, nothing shows at all.
    Asking late(request);
    EXPECT_FALSE(late.Wait());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Removes the canceller so later tests do not carry it.
    PinQuestion::SetCanceller(nullptr);
}

TEST_F(PinDialogQuestions, APinPadNoticeHasNoFieldAndGoesWhenTakenDown)
{
    PinRequest request = kRequest;
    // An empty entry label makes a PIN-pad notice: texts only, no field to type in.
    request.entryLabel.clear();
    // Returns at once with the function that takes the notice down.
    const std::function<void()> takeDown = PinDialog::ShowNotice(request);
    QPointer<PinDialog> notice;
    ASSERT_TRUE(Spin(
        [&] {
            // Searched among top-level widgets, not as the active modal widget; the QPointer turns
            // null should the notice be deleted.
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* shown = qobject_cast<PinDialog*>(widget);
                if (shown != nullptr && shown->isVisible())
                    notice = shown;
            }
            return !notice.isNull();
        },
        10000));
    EXPECT_EQ(Label(notice, "panelVerifyCredentialServerLabel"), "wss://sign.example.com:8443/session");
    EXPECT_EQ(Label(notice, "panelVerifyCredentialDescrLabel"), "Card 0123456789ABCDEF");
    EXPECT_FALSE(Field(notice)->isVisible());
    EXPECT_FALSE(Button(notice, "panelVerifyCredentialButtonOk")->isVisible());
    takeDown();
    // Taken down means hidden or deleted; either one passes.
    EXPECT_TRUE(Spin([&] { return notice.isNull() || !notice->isVisible(); }, 10000));
}

TEST_F(PinDialogQuestions, APinLongerThanTheBufferCannotBeConfirmed)
{
    // Each tooLong is 32 UTF-8 bytes: 32 ASCII letters; 15 of U+00E4 at two bytes each plus two
    // letters, 30 + 2; 10 of U+20AC at three bytes each plus two letters, 30 + 2. Each fits is one
    // character shorter, 31 bytes.
    const struct {
        QString tooLong;  // one byte over
        QString fits;     // the same less its last character
        const char* utf8; // of fits
    } cases[] = {
        {QString(32, 'a'), QString(31, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {QString(15, QChar(0xE4)) + "bc", QString(15, QChar(0xE4)) + "b",
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"
         "\xC3\xA4\xC3\xA4"
         "b"},
        {QString(10, QChar(0x20AC)) + "ab", QString(10, QChar(0x20AC)) + "a",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
         "\xE2\x82\xAC"
         "a"},
    };
    for (const auto& c : cases) {
        // Guards the table: each tooLong must be exactly one byte over.
        ASSERT_EQ(PinDialog::Utf8Length(c.tooLong), 32);
        WhenPinDialog([&](PinDialog* dialog) {
            QLabel* hint = dialog->findChild<QLabel*>("panelVerifyCredentialHintLabel");
            // The hint stays hidden until the text is too long.
            EXPECT_FALSE(hint->isVisible());
            Type(Field(dialog), c.tooLong);
            EXPECT_FALSE(Button(dialog, "panelVerifyCredentialButtonOk")->isEnabled());
            EXPECT_TRUE(hint->isVisible());
            EXPECT_EQ(hint->text(), "This PIN is too long for the card.");
            // Return on a refused PIN leaves the dialog open.
            QTest::keyClick(dialog, Qt::Key_Return);
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(Field(dialog)->text(), c.tooLong); // refused, never cut
            // One backspace takes off one character, whatever its byte length, bringing each case
            // to 31 bytes.
            QTest::keyClick(Field(dialog), Qt::Key_Backspace);
            EXPECT_TRUE(Button(dialog, "panelVerifyCredentialButtonOk")->isEnabled());
            EXPECT_FALSE(hint->isVisible());
            // Now accepted, so the 31-byte PIN goes back to the signing thread.
            QTest::keyClick(dialog, Qt::Key_Return);
        });
        Asking asking(kRequest);
        ASSERT_TRUE(asking.Wait());
        EXPECT_STREQ(asking.pin, c.utf8);
    }
    // Utf8Length counts the UTF-8 bytes of the text, not its QChars, so the text read from these
    // four bytes counts 4.
    EXPECT_EQ(PinDialog::Utf8Length(QString::fromUtf8("\xF0\x9D\x84\x9E")), 4);
}

TEST_F(PinDialogQuestions, AfterOkTheFieldIsEmptyBeforeTheControllerGoes)
{
    // A dialog built on the main thread and asked directly; its own modal loop runs the timer that
    // answers it.
    PinDialog controller;
    WhenPinDialog([](PinDialog* dialog) {
        Type(Field(dialog), "2468");
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    QByteArray text;
    // Returns true and fills text with the typed bytes.
    ASSERT_TRUE(controller.verifyCredential("T", "D", "wss://h/", "E", "", text));
    EXPECT_EQ(text, "2468");
    // After OK the field is cleared, so the PIN does not stay in the widget while the controller
    // lives on.
    EXPECT_TRUE(Field(&controller)->text().isEmpty());
}

TEST_F(PinDialogQuestions, ShutdownCancelsThePendingDialogAndDeclinesLaterRequests)
{
    WhenPinDialog([](PinDialog* dialog) {
        Type(Field(dialog), "1234");
        // Shutdown is requested while the dialog shows.
        PinDialog::cancelRequests();
    });
    Asking asking(kRequest);
    EXPECT_FALSE(asking.Wait());
    EXPECT_STREQ(asking.pin, "untouched");
    // The cancelled dialog is gone.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Captures from here on, so it holds the line of the later request.
    TestSupport::LogCapture log;
    Asking later(kRequest);
    EXPECT_FALSE(later.Wait());
    EXPECT_NE(log.text().find(
                  "PanelVerifyCredential::VerifyPIN(). The application is closing: PIN request declined.\n"),
              std::string::npos);
}

TEST_F(PinDialogQuestions, QuitFromTheTrayMenuCancelsTheDialogThatShows)
{
    QMenu menu;
    AgentApp delegate(&menu);
    // Builds the tray entries, including the quit entry triggered below.
    delegate.setUpTray();
    TestSupport::LogCapture log;
    WhenPinDialog([&](PinDialog* dialog) {
        Type(Field(dialog), "1234");
        // Quit is chosen while the dialog shows.
        delegate.quitEntry()->trigger();
    });
    Asking asking(kRequest);
    EXPECT_FALSE(asking.Wait());
    EXPECT_STREQ(asking.pin, "untouched");
    // The shutdown runs to its end here, not in a later test.
    EXPECT_TRUE(Spin([&] { return log.text().find("Application terminated\n") != std::string::npos; }));
}

TEST_F(PinDialogQuestions, OnTheMainThreadTheRequestIsDeclinedWithALogLine)
{
    TestSupport::LogCapture log;
    char pin[PinQuestion::PIN_BUFFER_SIZE] = "untouched";
    // Called on the test's main thread: answering would need this thread's event loop, which the
    // call would block, so it is declined and logged.
    EXPECT_FALSE(PinQuestion::VerifyPIN("T", "D", "E", "wss://h/", pin));
    EXPECT_STREQ(pin, "untouched");
    EXPECT_NE(log.text().find("PanelVerifyCredential::VerifyPIN().[ERROR]. Called on the main thread, where the "
                              "dialog would wait for itself. Declined.\n"),
              std::string::npos);
}

TEST_F(PinDialogQuestions, TheSigningQuestionIsWordedFromTheCatalogueInTheUsersLanguage)
{
    using Signing = PinRequest::Signing;
    // Per case: locale, signing details, and the three texts expected. An empty card label drops
    // it from the card line, an empty holder drops the holder line, a count of 1 drops the
    // signature count, and a PIN-pad reader puts the keypad line first and empties the entry
    // label.
    const struct {
        const char* locale;
        Signing signing;
        const char* title;
        const char* description;
        const char* entryLabel;
    } cases[] = {
        {"en", {"", "0012", "", 1, false}, "Quorvane: sign with your smart card", "Card number 0012", "Current PIN"},
        {"en",
         {"Bank card", "0012", "Erika Mustermann", 3, false},
         "Quorvane: sign with your smart card",
         "Card Bank card, number 0012\nCertificate holder: Erika Mustermann\nYour PIN will make 3 signatures.",
         "Current PIN"},
        // A value is never read as a place: "%2" in a label stays as it is.
        {"en",
         {"50%2 off", "0012", "%1", 1, false},
         "Quorvane: sign with your smart card",
         "Card 50%2 off, number 0012\nCertificate holder: %1",
         "Current PIN"},
        {"de_DE",
         {"", "0012", "Erika Mustermann", 2, false},
         "Quorvane: mit Ihrer Chipkarte signieren",
         "Kartennummer 0012\nZertifikatsinhaber: Erika Mustermann\nMit Ihrer PIN werden 2 Signaturen erstellt.",
         "Aktuelle PIN"},
        // On a PIN-pad reader the notice says where to type, and has no entry field.
        {"de_DE",
         {"Bank", "0012", "", 1, true},
         "Quorvane: mit Ihrer Chipkarte signieren",
         "Geben Sie Ihre PIN am Kartenleser ein.\nKarte Bank, Nummer 0012",
         ""},
    };
    for (const auto& c : cases) {
        // Switches the catalogue the wording comes from.
        Texts::Install(c.locale);
        PinRequest request = kRequest;
        request.signing = c.signing;
        // The request carries signing details, so its texts are replaced by the catalogue's.
        const PinRequest worded = SigningQuestion::Worded(request);
        EXPECT_EQ(worded.title, c.title) << c.locale << " " << c.signing.cardLabel;
        EXPECT_EQ(worded.description, c.description) << c.locale << " " << c.signing.cardLabel;
        EXPECT_EQ(worded.entryLabel, c.entryLabel) << c.locale << " " << c.signing.cardLabel;
        // The server URL passes through untouched.
        EXPECT_EQ(worded.serverUrl, kRequest.serverUrl);
    }
    // Back to English for the tests that follow.
    Texts::Install("en");
    // A request that already has its words keeps them.
    EXPECT_EQ(SigningQuestion::Worded(kRequest).description, kRequest.description);
}

// ---- The pinentry program ----

namespace {

// A pinentry program of the test: greets, notes every command it gets in a file, and answers
// GETPIN with the given lines.
std::string Script(const TestSupport::TempDir& dir, const std::string& getPinAnswer,
                   const std::string& greeting = "OK Pleased to meet you")
{
    // Both files live in the caller's directory under fixed names, so each script needs its own
    // TempDir.
    const auto path = dir.path() / "pinentry";
    const std::string heard = (dir.path() / "heard").string();
    // getPinAnswer is pasted into the script unquoted as printf's arguments, each printed on its
    // own line; text after a semicolon runs as a further command, as in the ends-after-data case.
    // Every command is appended to heard before it is answered; BYE answers and exits, and
    // anything else gets OK.
    TestSupport::WriteFile(path, "#!/bin/sh\n"
                                 "echo '"
                                     + greeting
                                     + "'\n"
                                       "while IFS= read -r line; do\n"
                                       "  printf '%s\\n' \"$line\" >> '"
                                     + heard
                                     + "'\n"
                                       "  case \"$line\" in\n"
                                       "    GETPIN) printf '%s\\n' "
                                     + getPinAnswer
                                     + " ;;\n"
                                       "    BYE) echo 'OK closing connection'; exit 0 ;;\n"
                                       "    *) echo OK ;;\n"
                                       "  esac\n"
                                       "done\n");
    ::chmod(path.c_str(), 0700);
    return path.string();
}

// A script with any body, for programs that misbehave in ways Script cannot.
std::string Program(const TestSupport::TempDir& dir, const std::string& body, const std::string& name = "pinentry")
{
    const auto path = dir.path() / name;
    TestSupport::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path.string();
}

} // namespace

TEST(PinEntryProgram, AnswersOfTheProgram)
{
    // Escapes are decoded before the limit applies: %25 is one byte, so 30 sevens and two %25 make
    // 32 and are refused while 31 sevens pass. Lowercase %0d is read like %0D, an OK with no data
    // gives an empty PIN, status and comment lines are skipped, and data with no OK before the
    // program exits is refused.
    const struct {
        const char* name;
        std::string answer; // the script's lines for GETPIN, as printf arguments
        bool given;
        std::string pin;
        const char* logged; // part of a log line, or empty
    } cases[] = {
        {"pin", "'D 123456' 'OK'", true, "123456", ""},
        {"status and comment lines between", "'S PASSWORD_FROM_CACHE' '# note' 'D 654321' 'OK'", true, "654321", ""},
        {"percent and newline", "'D 12%2534%0A56%0d7' 'OK'", true, "12%34\n56\r7", ""},
        {"non-ascii", "'D \xC3\xA4\xE2\x82\xAC' 'OK'", true, "\xC3\xA4\xE2\x82\xAC", ""},
        {"split over two data lines", "'D 12' 'D 34' 'OK'", true, "1234", ""},
        {"empty pin", "'OK'", true, "", ""},
        {"31 bytes", "'D " + std::string(31, '7') + "' 'OK'", true, std::string(31, '7'), ""},
        {"cancel", "'ERR 83886179 Operation cancelled <Pinentry>'", false, "",
         "PinEntryProgram::GetPin(). The user cancelled the PIN entry.\n"},
        {"32 bytes", "'D " + std::string(32, '7') + "' 'OK'", false, "", "is longer than 31 bytes or holds a NUL byte"},
        {"32 bytes escaped", "'D " + std::string(30, '7') + "%25%25' 'OK'", false, "", "is longer than 31 bytes"},
        {"nul byte", "'D 12%0034' 'OK'", false, "", "holds a NUL byte and is refused"},
        {"bad escape", "'D 12%4' 'OK'", false, "", "sent data that can not be read ( GETPIN )"},
        {"inquire", "'INQUIRE QUALITY 1234'", false, "", "does not speak the pinentry protocol ( GETPIN )"},
        {"ends after data", "'D 1234'; exit 0", false, "", "ended before it answered ( GETPIN )"},
        {"overlong line", "'D " + std::string(5000, '1') + "' 'OK'", false, "", "sent a line longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, since Script writes the same file names each time.
        TestSupport::TempDir dir;
        const std::string program = Script(dir, c.answer);
        TestSupport::LogCapture log;
        char pin[PinQuestion::PIN_BUFFER_SIZE] = "untouched";
        // The log goes into the failure message to show why a case went wrong.
        EXPECT_EQ(PinEntryProgram::GetPin(program, kRequest, pin), c.given) << c.name << "\n" << log.text();
        // On a refusal the buffer keeps its start value.
        EXPECT_EQ(std::string(pin), c.given ? c.pin : "untouched") << c.name;
        // An empty logged means the case checks no line.
        if (*c.logged != '\0') {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << "\n" << log.text();
        }
    }
}

TEST(PinEntryProgram, CommandsCarryTheRequestsTextsEscapedAndTheServerOnItsOwnLine)
{
    TestSupport::TempDir dir;
    const std::string program = Script(dir, "'D 1' 'OK'");
    // A percent sign in the title and a space in the URL show what is escaped and what is not.
    const PinRequest request {"Sign 100%", "Card 0123", "PIN:", "wss://h.example/a b"};
    char pin[PinQuestion::PIN_BUFFER_SIZE] = {};
    ASSERT_TRUE(PinEntryProgram::GetPin(program, request, pin));
    // % becomes %25; the server follows the description after an escaped newline %0A; spaces go as
    // they are; GETPIN follows the three settings and BYE ends the talk.
    EXPECT_EQ(TestSupport::ReadFile(dir.path() / "heard"), "SETTITLE Sign 100%25\n"
                                                           "SETDESC Card 0123%0Awss://h.example/a b\n"
                                                           "SETPROMPT PIN:\n"
                                                           "GETPIN\n"
                                                           "BYE\n");
}

TEST(PinEntryProgram, ProgramsThatCannotServeCountAsCancelledWithALogLine)
{
    // 300 ms so that never answers fails quickly; the logged limit below shows the same number.
    PinEntryProgram::SetTimeout(std::chrono::milliseconds(300));
    TestSupport::TempDir dir;
    // The stage in parentheses names the step the program failed at: its greeting here, SETTITLE
    // in the block below.
    const struct {
        const char* name;
        std::string program;
        const char* logged;
    } cases[] = {
        {"missing", (dir.path() / "no-such-pinentry").string(),
         "PinEntryProgram::GetPin().[ERROR]. Can not start PIN entry program "},
        {"not executable", "/etc/passwd",
         "PinEntryProgram::GetPin().[ERROR]. Can not start PIN entry program /etc/passwd"},
        {"exits at once", Program(dir, "exit 0", "exits"), "ended before it answered ( greeting )"},
        {"never answers", Program(dir, "exec sleep 1000", "silent"), "answered nothing within 300 ms ( greeting )"},
    };
    for (const auto& c : cases) {
        TestSupport::LogCapture log;
        char pin[PinQuestion::PIN_BUFFER_SIZE] = "untouched";
        EXPECT_FALSE(PinEntryProgram::GetPin(c.program, kRequest, pin)) << c.name;
        EXPECT_STREQ(pin, "untouched") << c.name;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << "\n" << log.text();
    }
    {
        // Silent after its greeting: the wait for each answer is bounded, not only the first.
        TestSupport::TempDir silent;
        // Greets, then says nothing, so the greeting passes and the first command's answer times
        // out.
        const std::string program = Program(silent, "echo OK; exec sleep 1000");
        TestSupport::LogCapture log;
        char pin[PinQuestion::PIN_BUFFER_SIZE] = "untouched";
        EXPECT_FALSE(PinEntryProgram::GetPin(program, kRequest, pin));
        EXPECT_NE(log.text().find("answered nothing within 300 ms ( SETTITLE )"), std::string::npos) << log.text();
    }
    // Restores five minutes for later tests.
    PinEntryProgram::SetTimeout(std::chrono::minutes(5));
}

TEST(PinEntryProgram, ShutdownEndsAConversationUnderWay)
{
    TestSupport::TempDir dir;
    // Greets and then sleeps, so the conversation waits on the program.
    const std::string program = Program(dir, "echo OK; exec sleep 1000");
    std::atomic<bool> finished {false};
    bool given = true;
    char pin[PinQuestion::PIN_BUFFER_SIZE] = "untouched";
    TestSupport::LogCapture log;
    std::thread asking([&] {
        given = PinEntryProgram::GetPin(program, kRequest, pin);
        finished = true;
    });
    // Cancel once the conversation is under way, then again for a conversation that starts late.
    ASSERT_TRUE(Spin([&] { return log.text().find("PinEntryProgram::GetPin().[ENTER].") != std::string::npos; }));
    while (!finished) {
        PinEntryProgram::CancelRequests();
        // yield lets the asking thread run between cancels.
        std::this_thread::yield();
    }
    asking.join();
    EXPECT_FALSE(given);
    EXPECT_STREQ(pin, "untouched");
    // A new request after the shutdown is declined.
    EXPECT_FALSE(PinEntryProgram::GetPin(program, kRequest, pin));
    // Reopens the route for later tests.
    PinEntryProgram::AcceptRequests();
}

TEST(PinEntryProgram, APinPadNoticeIsAMessageThatEndsWithTheProgramWhenTakenDown)
{
    TestSupport::TempDir dir;
    const std::string heard = (dir.path() / "heard").string();
    // Writes its pid, greets, logs every command and answers all but MESSAGE; after MESSAGE it
    // waits for one more line without answering, so it stays up until taken down.
    const std::string program = Program(dir, "echo $$ > '" + (dir.path() / "pid").string()
                                                 + "'; echo OK\n"
                                                   "while IFS= read -r line; do\n"
                                                   "  printf '%s\\n' \"$line\" >> '"
                                                 + heard
                                                 + "'\n"
                                                   "  case \"$line\" in\n"
                                                   "    MESSAGE) read -r _ ;;\n"
                                                   "    *) echo OK ;;\n"
                                                   "  esac\n"
                                                   "done");
    PinRequest request = kRequest;
    // An empty entry label asks for a notice, not a PIN.
    request.entryLabel.clear();
    const std::function<void()> takeDown = PinEntryProgram::ShowNotice(program, request);
    // MESSAGE in heard means the notice is up.
    ASSERT_TRUE(Spin([&] { return TestSupport::ReadFile(heard).find("MESSAGE") != std::string::npos; }));
    takeDown();
    // A notice sends title and description, then MESSAGE, with no SETPROMPT or GETPIN.
    EXPECT_EQ(TestSupport::ReadFile(heard), "SETTITLE KOVIA-signer. Signature operation\n"
                                            "SETDESC Card 0123456789ABCDEF%0Awss://sign.example.com:8443/session\n"
                                            "MESSAGE\n");
    const pid_t pid = static_cast<pid_t>(std::stol(TestSupport::ReadFile(dir.path() / "pid")));
    // Signal 0 only tests whether the process exists; a failure means it has ended and been
    // reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its notice";
}

TEST(Assuan, EscapeAndUnescape)
{
    // %, CR, LF and control bytes including 0x7F become %XX with uppercase hex digits; bytes of
    // 0x80 and above pass through unchanged.
    const struct {
        std::string plain;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"1234", "1234"},
        {"a%b", "a%25b"},
        {"line\nnext\r", "line%0Anext%0D"},
        {std::string("\x01\x7F", 2), "%01%7F"},
        {"\xC3\xA4", "\xC3\xA4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Assuan::Escape(c.plain), c.escaped);
        // Starts non-empty to show that Unescape replaces the output rather than appending to it.
        std::string back = "x";
        EXPECT_TRUE(Assuan::Unescape(c.escaped, back));
        EXPECT_EQ(back, c.plain);
    }
    std::string out = "x";
    // Lowercase hex digits are read too.
    EXPECT_TRUE(Assuan::Unescape("%0a%0D", out));
    EXPECT_EQ(out, "\n\r");
    // A lone %, a single digit, a non-hex digit, and a % cut short at the end: each fails and
    // leaves out empty.
    for (const char* bad : {"%", "%4", "%G0", "a%0"}) {
        EXPECT_FALSE(Assuan::Unescape(bad, out)) << bad;
        EXPECT_TRUE(out.empty());
    }
}

TEST(Assuan, RepliesAndBoundedLines)
{
    // The keyword must stand alone or be followed by a space, and rest is what follows that space;
    // OKAY is therefore Other, and an empty line is Other with an empty rest.
    const struct {
        const char* line;
        Assuan::ReplyKind kind;
        const char* rest;
    } replies[] = {
        {"OK", Assuan::ReplyKind::Ok, ""},
        {"OK Pleased to meet you", Assuan::ReplyKind::Ok, "Pleased to meet you"},
        {"ERR 83886179 Operation cancelled", Assuan::ReplyKind::Err, "83886179 Operation cancelled"},
        {"D 12%25", Assuan::ReplyKind::Data, "12%25"},
        {"S PASSWORD_FROM_CACHE", Assuan::ReplyKind::Status, "PASSWORD_FROM_CACHE"},
        {"# comment", Assuan::ReplyKind::Comment, "comment"},
        {"INQUIRE X", Assuan::ReplyKind::Inquire, "X"},
        {"OKAY", Assuan::ReplyKind::Other, "OKAY"},
        {"", Assuan::ReplyKind::Other, ""},
    };
    for (const auto& r : replies) {
        const Assuan::Reply reply = Assuan::ParseReply(r.line);
        EXPECT_EQ(reply.kind, r.kind) << r.line;
        EXPECT_EQ(reply.rest, r.rest) << r.line;
    }

    Assuan::LineReader reader;
    std::string line;
    // Feeds take byte counts: "OK\r\nD 1" is 7 bytes. The carriage return is dropped along with
    // the newline.
    reader.Feed("OK\r\nD 1", 7);
    EXPECT_EQ(reader.Next(line), Assuan::LineReader::Result::Line);
    EXPECT_EQ(line, "OK");
    // "D 1" has no newline yet.
    EXPECT_EQ(reader.Next(line), Assuan::LineReader::Result::NeedMore);
    reader.Feed("2\n", 2);
    EXPECT_EQ(reader.Next(line), Assuan::LineReader::Result::Line);
    EXPECT_EQ(line, "D 12");
    // Exactly MAX_LINE bytes before the newline is still a line.
    const std::string full(Assuan::MAX_LINE, 'x');
    reader.Feed(full.data(), full.size());
    EXPECT_EQ(reader.Next(line), Assuan::LineReader::Result::NeedMore);
    reader.Feed("\n", 1);
    EXPECT_EQ(reader.Next(line), Assuan::LineReader::Result::Line);
    EXPECT_EQ(line.size(), Assuan::MAX_LINE);
    // MAX_LINE bytes and one more with no newline: TooLong before any newline arrives.
    reader.Feed(full.data(), full.size());
    reader.Feed("y", 1);
    EXPECT_EQ(reader.Next(line), Assuan::LineReader::Result::TooLong);
    reader.Feed("OK\n", 3);
    // Once TooLong, the reader reports it on every later call, even for a well-formed line.
    EXPECT_EQ(reader.Next(line), Assuan::LineReader::Result::TooLong); // spent
}
