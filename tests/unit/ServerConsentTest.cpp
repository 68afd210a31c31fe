#include "app/policy/ServerConsent.h"
#include "SoftHsm.h"
#include "TestSupport.h"
#include "app/pin/PinEntryProgram.h"
#include "app/policy/ServerPolicy.h"
#include "app/policy/ServerText.h"
#include "app/policy/TrustedServers.h"
#include "app/ui/ConsentDialog.h"
#include "app/ui/TrustedServersDialog.h"
#include "connection/ServerDisplay.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

// The question before a new server: what it names, how it is answered, and what is remembered.

using TestSupport::TempDir;

namespace {

bool Spin(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (condition())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return condition();
}

// The state file of these tests lives in a directory of their own.
// Waits until the dialog's Allow buttons take clicks.
bool Armed(ConsentDialog& dialog)
{
    return Spin([&] { return dialog.findChild<QPushButton*>("allowOnceButton")->isEnabled(); }, 5000);
}

class StateDirectory {
public:
    StateDirectory()
    {
        const char* old = std::getenv("XDG_STATE_HOME");
        if (old != nullptr)
            previous = old;
        hadPrevious = old != nullptr;
        setenv("XDG_STATE_HOME", dir.str().c_str(), 1);
    }
    ~StateDirectory()
    {
        if (hadPrevious)
            setenv("XDG_STATE_HOME", previous.c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");
    }
    std::filesystem::path file() const { return dir.path() / "quorvane" / "trusted-servers"; }

private:
    TempDir dir;
    std::string previous;
    bool hadPrevious = false;
};

std::vector<ConsentDialog*> OpenQuestions()
{
    std::vector<ConsentDialog*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<ConsentDialog*>(widget); dialog != nullptr && dialog->isVisible())
            found.push_back(dialog);
    }
    return found;
}

} // namespace

TEST(ServerText, NamesTheHostTheConnectionReallyReaches)
{
    const struct {
        const char* address;
        const char* key;
        const char* host;
        int port;
    } cases[] = {
        {"wss://Sign.Example.DE/session", "wss://sign.example.de", "sign.example.de", -1},
        // Userinfo that looks like a host: the connection goes to what follows "@".
        {"wss://sign.bank-example.de:443@evil.example:8443/p", "wss://evil.example:8443", "evil.example", 8443},
        {"wss://h.example:443/", "wss://h.example", "h.example", -1},
        {"ws://h.example:443/", "ws://h.example:443", "h.example", 443},
        {"ws://[2001:db8::1]:8080/", "ws://[2001:db8::1]:8080", "2001:db8::1", 8080},
        // The name that is resolved, so look-alike letters cannot pass for another host.
        {"wss://bücher.example/", "wss://xn--bcher-kva.example", "xn--bcher-kva.example", -1},
        {"no address", "", "", -1},
    };
    for (const auto& c : cases) {
        const QUrl url(QString::fromUtf8(c.address));
        EXPECT_EQ(ServerDisplay::Key(url), QString::fromUtf8(c.key)) << c.address;
        EXPECT_EQ(ServerText::Host(url), QString::fromUtf8(c.host)) << c.address;
        EXPECT_EQ(ServerDisplay::ShownPort(url), c.port) << c.address;
    }
}

TEST(ServerText, CleanDropsControlFormatAndBidirectionalCharactersAndElidesInTheMiddle)
{
    EXPECT_EQ(ServerText::Clean(QString::fromUtf8("a\nb\x1b[31mc\u202Ed\u2066e\u200Bf\u2028g")), "ab[31mcdefg");
    const QString longText = QString(1000, QLatin1Char('a')) + QString(1000, QLatin1Char('z'));
    const QString shown = ServerText::Clean(longText);
    EXPECT_EQ(shown.size(), 64);
    EXPECT_TRUE(shown.startsWith("aaa"));
    EXPECT_TRUE(shown.endsWith("zzz"));
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // A character outside the BMP is never cut in half.
    const QString emoji = QString::fromUtf8("\U0001F600").repeated(100);
    const QString elided = ServerText::Clean(emoji);
    for (qsizetype i = 0; i < elided.size(); ++i) {
        if (elided.at(i).isHighSurrogate()) {
            ASSERT_TRUE(i + 1 < elided.size() && elided.at(i + 1).isLowSurrogate());
            ++i;
        } else {
            EXPECT_FALSE(elided.at(i).isLowSurrogate());
        }
    }
}

TEST(ServerPolicy, OnlyServersOutsideLoopbackAndWithoutAnAllowedListNeedConsent)
{
    const ServerPolicy::Rules open {};
    const ServerPolicy::Rules listed {false, true, {"wss://cards.example.com"}};
    EXPECT_TRUE(ServerPolicy::NeedsConsent("wss://cards.example.com/ws", open));
    EXPECT_TRUE(ServerPolicy::NeedsConsent("wss://localhost.example.com/", open));
    EXPECT_TRUE(ServerPolicy::NeedsConsent("ws://127.0.0.1@192.0.2.1/", open));
    EXPECT_FALSE(ServerPolicy::NeedsConsent("wss://cards.example.com/ws", listed));
    EXPECT_FALSE(ServerPolicy::NeedsConsent("ws://127.0.0.1:8080/", open));
    EXPECT_FALSE(ServerPolicy::NeedsConsent("ws://127.9.8.7/", open));
    EXPECT_FALSE(ServerPolicy::NeedsConsent("ws://[::1]:80/", open));
    EXPECT_FALSE(ServerPolicy::NeedsConsent("ws://LOCALHOST/", open));
    EXPECT_FALSE(ServerPolicy::NeedsConsent("ws://evil.example@127.0.0.1:9/", open));
}

TEST(ConsentDialog, NamesTheParsedHostPortProtocolAndWhatTheServerCanDo)
{
    ConsentDialog dialog;
    dialog.prepare(QUrl("wss://sign.bank-example.de:443@evil.example:8443/p"), "signer");
    const QString all = [&] {
        QString text = dialog.windowTitle();
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            text += "|" + label->text();
        return text;
    }();
    EXPECT_NE(all.indexOf("evil.example"), -1) << all.toStdString();
    EXPECT_EQ(all.indexOf("bank-example"), -1) << all.toStdString();
    EXPECT_NE(all.indexOf("Port 8443"), -1);
    EXPECT_NE(all.indexOf("Protocol: signer"), -1);
    EXPECT_NE(all.indexOf("It will be able to ask you to sign."), -1);

    dialog.prepare(QUrl("wss://cards.example.com/" + QString(2000, 'p')), "taviro");
    EXPECT_FALSE(dialog.findChild<QLabel*>("portLabel")->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.findChild<QLabel*>("hostLabel")->text(), "cards.example.com");
    EXPECT_NE(dialog.findChild<QLabel*>("capabilityLabel")->text().indexOf("manage your smart cards"), -1);
    QStringList buttons;
    for (const QPushButton* button : dialog.findChildren<QPushButton*>())
        buttons.append(button->text());
    EXPECT_EQ(buttons, (QStringList {"Allow once", "Always allow this server", "Deny"}));
    EXPECT_TRUE(dialog.findChild<QPushButton*>("denyButton")->isDefault());
}

// A question raised while the user types elsewhere takes no keystroke as an answer: the focus
// starts on Deny, and until the Allow buttons are armed only Escape (Deny) does anything.
TEST(ConsentDialog, KeysPressedBeforeItIsArmedAreNoAnswerAndEscapeDenies)
{
    const struct {
        const char* what;
        Qt::Key key;
        std::optional<ConsentAnswer> expected;
    } cases[] = {
        {"space", Qt::Key_Space, std::nullopt},
        {"enter", Qt::Key_Return, std::nullopt},
        {"tab then space", Qt::Key_Tab, std::nullopt},
        {"escape", Qt::Key_Escape, ConsentAnswer::Deny},
    };
    for (const auto& c : cases) {
        ConsentDialog dialog;
        std::vector<ConsentAnswer> answers;
        QObject::connect(&dialog, &ConsentDialog::answered, [&](ConsentAnswer a) { answers.push_back(a); });
        dialog.ask(QUrl("wss://cards.example.com/"), "taviro", std::chrono::minutes(1));
        auto* allowOnce = dialog.findChild<QPushButton*>("allowOnceButton");
        auto* deny = dialog.findChild<QPushButton*>("denyButton");
        EXPECT_FALSE(allowOnce->isEnabled()) << c.what;
        EXPECT_FALSE(dialog.findChild<QPushButton*>("alwaysAllowButton")->isEnabled()) << c.what;
        EXPECT_EQ(dialog.focusWidget(), deny) << c.what;
        QTest::keyClick(deny, c.key);
        if (c.key == Qt::Key_Tab)
            QTest::keyClick(dialog.focusWidget(), Qt::Key_Space);
        QCoreApplication::processEvents();
        if (c.expected) {
            ASSERT_EQ(answers.size(), 1u) << c.what;
            EXPECT_EQ(answers.front(), *c.expected) << c.what;
            continue;
        }
        EXPECT_TRUE(answers.empty()) << c.what;
        EXPECT_EQ(dialog.focusWidget(), deny) << c.what;
        // Once armed, the keyboard answers: Space on the focused Deny denies.
        ASSERT_TRUE(Armed(dialog)) << c.what;
        QTest::keyClick(deny, Qt::Key_Space);
        ASSERT_EQ(answers.size(), 1u) << c.what;
        EXPECT_EQ(answers.front(), ConsentAnswer::Deny) << c.what;
    }
}

TEST(ConsentDialog, EachWayOfEndingItGivesOneAnswer)
{
    const struct {
        const char* how;
        std::function<void(ConsentDialog&)> end;
        ConsentAnswer expected;
    } cases[] = {
        {"allow once", [](ConsentDialog& d) { d.findChild<QPushButton*>("allowOnceButton")->click(); },
         ConsentAnswer::AllowOnce},
        {"always", [](ConsentDialog& d) { d.findChild<QPushButton*>("alwaysAllowButton")->click(); },
         ConsentAnswer::AlwaysAllow},
        {"deny", [](ConsentDialog& d) { d.findChild<QPushButton*>("denyButton")->click(); }, ConsentAnswer::Deny},
        {"closed", [](ConsentDialog& d) { d.close(); }, ConsentAnswer::Deny},
        {"time limit", [](ConsentDialog&) {}, ConsentAnswer::Deny},
    };
    for (const auto& c : cases) {
        ConsentDialog dialog;
        std::vector<ConsentAnswer> answers;
        QObject::connect(&dialog, &ConsentDialog::answered, [&](ConsentAnswer a) { answers.push_back(a); });
        dialog.ask(QUrl("wss://cards.example.com/"), "taviro", std::chrono::milliseconds(1500));
        EXPECT_TRUE(dialog.isVisible()) << c.how;
        ASSERT_TRUE(Armed(dialog)) << c.how;
        c.end(dialog);
        EXPECT_TRUE(Spin([&] { return !answers.empty(); })) << c.how;
        dialog.close();
        QCoreApplication::processEvents();
        ASSERT_EQ(answers.size(), 1u) << c.how;
        EXPECT_EQ(answers.front(), c.expected) << c.how;
        EXPECT_FALSE(dialog.isVisible()) << c.how;
    }
}

TEST(ServerConsent, LinksToOneServerShareOneQuestionAndAlwaysAllowIsRemembered)
{
    StateDirectory state;
    ServerConsent consent;
    consent.setDisplay(true);
    std::vector<ConsentAnswer> answers;
    const auto collect = [&](ConsentAnswer a) { answers.push_back(a); };
    const QUrl address("wss://cards.example.com:8443/ws");
    EXPECT_EQ(consent.ask(address, "taviro", collect), ServerConsent::Asked::Asking);
    EXPECT_EQ(consent.ask(QUrl("wss://cards.example.com:8443/other"), "taviro", collect), ServerConsent::Asked::Joined);
    // Another protocol is another question: it names other powers.
    EXPECT_EQ(consent.ask(address, "signer", collect), ServerConsent::Asked::Asking);
    ASSERT_EQ(OpenQuestions().size(), 2u);
    EXPECT_EQ(consent.openQuestions(), 2u);

    ConsentDialog* taviro = nullptr;
    for (ConsentDialog* dialog : OpenQuestions()) {
        if (dialog->findChild<QLabel*>("protocolLabel")->text() == "Protocol: taviro")
            taviro = dialog;
    }
    ASSERT_NE(taviro, nullptr);
    ASSERT_TRUE(Armed(*taviro));
    taviro->findChild<QPushButton*>("alwaysAllowButton")->click();
    EXPECT_EQ(answers, (std::vector<ConsentAnswer> {ConsentAnswer::AlwaysAllow, ConsentAnswer::AlwaysAllow}));
    EXPECT_TRUE(TrustedServers::Contains("wss://cards.example.com:8443", "taviro"));
    EXPECT_FALSE(TrustedServers::Contains("wss://cards.example.com:8443", "signer"));
    struct stat info {};
    ASSERT_EQ(::stat(state.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    consent.cancelAll(); // shutdown answers what is still open with Deny
    EXPECT_EQ(answers.back(), ConsentAnswer::Deny);
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(consent.openQuestions(), 0u);
}

TEST(ServerConsent, WithoutDisplayOrPinEntryProgramNobodyIsAskedAndQuestionsAreBounded)
{
    ServerConsent consent;
    consent.setDisplay(false);
    EXPECT_EQ(consent.ask(QUrl("wss://a.example/"), "taviro", [](ConsentAnswer) {}), ServerConsent::Asked::NoOneToAsk);
    consent.setDisplay(true);
    for (size_t i = 0; i < ServerConsent::MAX_QUESTIONS; ++i)
        EXPECT_EQ(consent.ask(QUrl(QString("wss://h%1.example/").arg(i)), "taviro", [](ConsentAnswer) {}),
                  ServerConsent::Asked::Asking);
    EXPECT_EQ(consent.ask(QUrl("wss://one-more.example/"), "taviro", [](ConsentAnswer) {}),
              ServerConsent::Asked::TooMany);
    for (size_t i = 1; i < ServerConsent::MAX_WAITING; ++i)
        consent.ask(QUrl("wss://h0.example/"), "taviro", [](ConsentAnswer) {});
    EXPECT_EQ(consent.ask(QUrl("wss://h0.example/"), "taviro", [](ConsentAnswer) {}), ServerConsent::Asked::TooMany);
    consent.cancelAll();
}

TEST(TrustedServers, TheFileIsReadDefensively)
{
    StateDirectory state;
    std::filesystem::create_directories(state.file().parent_path());
    const struct {
        const char* what;
        std::string text;
        size_t entries;
    } cases[] = {
        {"well formed", "wss://a.example taviro\nwss://b.example:8443 signer\n", 2},
        {"repeated", "wss://a.example taviro\nwss://a.example taviro\n", 1},
        {"garbled", std::string("wss://a.example\ttaviro\n\x1b[2J wss://b taviro\nwss:// x\n:// taviro\nWSS://a x\n"),
         0},
        {"control in server", "wss://a\x01.example taviro\n", 0},
        {"no final newline", "wss://a.example taviro", 1},
        {"huge", std::string(10 * 1024 * 1024, 'x') + "\nwss://a.example taviro\n", 0},
    };
    for (const auto& c : cases) {
        TestSupport::WriteFile(state.file(), c.text);
        EXPECT_EQ(TrustedServers::Load().size(), c.entries) << c.what;
    }
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "wss://h" + std::to_string(i) + ".example taviro\n";
    TestSupport::WriteFile(state.file(), many);
    EXPECT_EQ(TrustedServers::Load().size(), TrustedServerList::MAX_ENTRIES);

    // A FIFO or a link in its place is never read (nor waited on).
    std::filesystem::remove(state.file());
    ASSERT_EQ(::mkfifo(state.file().c_str(), 0600), 0);
    EXPECT_TRUE(TrustedServers::Load().empty());
    std::filesystem::remove(state.file());
    TempDir other;
    TestSupport::WriteFile(other.path() / "list", "wss://a.example taviro\n");
    std::filesystem::create_symlink(other.path() / "list", state.file());
    EXPECT_TRUE(TrustedServers::Load().empty());
    // Saving replaces the link with a file of its own, and leaves the link's target alone.
    EXPECT_TRUE(TrustedServers::Add("wss://b.example", "taviro"));
    EXPECT_FALSE(std::filesystem::is_symlink(state.file()));
    EXPECT_EQ(TestSupport::ReadFile(other.path() / "list"), "wss://a.example taviro\n");
}

TEST(TrustedServers, TheDialogListsThemAndRemovesTheSelectedOne)
{
    StateDirectory state;
    ASSERT_TRUE(TrustedServers::Add("wss://a.example", "taviro"));
    ASSERT_TRUE(TrustedServers::Add("wss://b.example:8443", "signer"));
    TrustedServersDialog dialog;
    dialog.prepare();
    auto* list = dialog.findChild<QListWidget*>();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(1)->text(), "wss://b.example:8443  (signer)");
    list->setCurrentRow(0);
    dialog.findChild<QPushButton*>("removeButton")->click();
    EXPECT_EQ(list->count(), 1);
    EXPECT_FALSE(TrustedServers::Contains("wss://a.example", "taviro"));
    EXPECT_TRUE(TrustedServers::Contains("wss://b.example:8443", "signer"));
    EXPECT_EQ(TrustedServers::Remove("wss://b.example:8443"), 1);
    dialog.prepare();
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), "No trusted servers");
    EXPECT_FALSE(dialog.findChild<QPushButton*>("removeButton")->isEnabled());
}

namespace {

// A pinentry program that answers the first and the second CONFIRM as told and writes every
// command it hears.
std::string ConfirmProgram(const TempDir& dir, const std::string& first, const std::string& second)
{
    return TestSupport::WritePinEntryProgram(
        dir.path() / "pinentry",
        "    CONFIRM*) asked=$((asked + 1)); if [ $asked = 1 ]; then " + first + "; else " + second + "; fi ;;\n",
        "  printf '%s\\n' \"$line\" >> '" + (dir.path() / "heard").string() + "'\n", "asked=0\n");
}

const char* const kNotConfirmed = "echo 'ERR 83886194 Not confirmed <Pinentry>'";
const char* const kCancelled = "echo 'ERR 83886179 Operation cancelled <Pinentry>'";

} // namespace

// GnuPG's convention: OK is yes; NOTOK ("Not confirmed"), a cancel, any other error, silence and a
// broken program are no. Only a yes to both questions remembers the server.
TEST(PinEntryConsent, OnlyOkIsYesAndOnlyASecondYesRemembersTheServer)
{
    PinEntryProgram::AcceptRequests();
    const struct {
        const char* what;
        std::string first;
        std::string second;
        ConsentAnswer expected;
    } cases[] = {
        {"ok, ok", "echo OK", "echo OK", ConsentAnswer::AlwaysAllow},
        {"ok, not confirmed", "echo OK", kNotConfirmed, ConsentAnswer::AllowOnce},
        {"ok, cancelled", "echo OK", kCancelled, ConsentAnswer::AllowOnce},
        {"ok, then silence", "echo OK", "exec sleep 1000", ConsentAnswer::AllowOnce},
        {"not confirmed", kNotConfirmed, "echo OK", ConsentAnswer::Deny},
        {"cancelled", kCancelled, "echo OK", ConsentAnswer::Deny},
        {"timed out", "echo 'ERR 83886142 Timeout <Pinentry>'", "echo OK", ConsentAnswer::Deny},
        {"unknown error", "echo 'ERR 1 General error'", "echo OK", ConsentAnswer::Deny},
        {"no answer in time", "exec sleep 1000", "echo OK", ConsentAnswer::Deny},
        {"ends", "exit 0", "echo OK", ConsentAnswer::Deny},
        {"garbage", "echo 'D data'", "echo OK", ConsentAnswer::Deny},
    };
    for (const auto& c : cases) {
        StateDirectory state;
        TempDir dir;
        ServerConsent consent;
        consent.setPinEntryProgram(ConfirmProgram(dir, c.first, c.second));
        consent.setTimeLimit(std::chrono::milliseconds(500));
        std::vector<ConsentAnswer> answers;
        ASSERT_EQ(consent.ask(QUrl("wss://cards.example.com/"), "taviro",
                              [&](ConsentAnswer a) { answers.push_back(a); }),
                  ServerConsent::Asked::Asking);
        ASSERT_TRUE(Spin([&] { return !answers.empty(); }, 5000)) << c.what;
        EXPECT_EQ(answers.front(), c.expected) << c.what;
        EXPECT_EQ(TrustedServers::Contains("wss://cards.example.com", "taviro"),
                  c.expected == ConsentAnswer::AlwaysAllow)
            << c.what;
        if (c.expected == ConsentAnswer::AlwaysAllow) {
            const std::string heard = TestSupport::ReadFile(dir.path() / "heard");
            EXPECT_NE(heard.find("SETOK Allow\nSETCANCEL Deny\nCONFIRM\n"), std::string::npos) << heard;
            EXPECT_NE(heard.find("SETDESC Connect to wss://cards.example.com for taviro from now on without "
                                 "asking?%0AYou can remove it under Trusted servers in the tray menu.\n"
                                 "SETOK Always allow this server\nSETCANCEL Only this time\nCONFIRM\n"),
                      std::string::npos)
                << heard;
        }
    }
}

namespace {

// A terminal of its own (tmux) with GnuPG's curses pinentry on it, as a user of a text pinentry
// sets it up for an agent without a terminal: a small script that names the terminal.
class TextPinentry {
public:
    explicit TextPinentry(const TempDir& dir)
        : server("quorvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count))
    {
        TestSupport::RunTool("tmux -L " + server + " new-session -d -x 100 -y 30 'sleep 600'");
        const std::string tty = Tmux("display-message -p '#{pane_tty}'");
        program = (dir.path() / "pinentry-on-terminal").string();
        TestSupport::WriteFile(program, "#!/bin/sh\nTERM=xterm exec pinentry-curses --ttyname "
                                            + TestSupport::ShellQuote(tty.substr(0, tty.find('\n')))
                                            + " --lc-ctype C.UTF-8\n");
        ::chmod(program.c_str(), 0700);
    }
    ~TextPinentry() { TestSupport::RunTool("tmux -L " + server + " kill-server"); }

    static bool Available()
    {
        return TestSupport::RunTool("command -v tmux && command -v pinentry-curses").status == 0;
    }

    std::string Tmux(const std::string& arguments) const
    {
        return TestSupport::RunTool("tmux -L " + server + " " + arguments).output;
    }
    // Waits until the terminal shows the text, then types the keys (tmux key names).
    bool Answer(const std::string& shown, const std::string& keys) const
    {
        if (!Spin([&] { return Tmux("capture-pane -p").find(shown) != std::string::npos; }, 10000))
            return false;
        Tmux("send-keys " + keys);
        return true;
    }

    std::string program;

private:
    static inline int count = 0;
    std::string server;
};

} // namespace

// The same answers from pinentry-curses on a real terminal, its buttons chosen with the keyboard.
TEST(PinEntryConsent, ARealTextPinentryAllowsOnlyOnItsOkAndRemembersOnlyOnASecondOk)
{
    if (!TextPinentry::Available()) {
        GTEST_SKIP() << "tmux or pinentry-curses is not installed (scripts/install-deps installs them)";
    }
    PinEntryProgram::AcceptRequests();
    const struct {
        const char* what;
        const char* first;
        const char* second; // null: no second question
        ConsentAnswer expected;
    } cases[] = {
        {"deny", "Tab Enter", nullptr, ConsentAnswer::Deny},
        {"allow, only this time", "Enter", "Tab Enter", ConsentAnswer::AllowOnce},
        {"allow, remember", "Enter", "Enter", ConsentAnswer::AlwaysAllow},
    };
    for (const auto& c : cases) {
        StateDirectory state;
        TempDir dir;
        const TextPinentry terminal(dir);
        ServerConsent consent;
        consent.setPinEntryProgram(terminal.program);
        std::vector<ConsentAnswer> answers;
        ASSERT_EQ(consent.ask(QUrl("wss://cards.example.com/"), "taviro",
                              [&](ConsentAnswer a) { answers.push_back(a); }),
                  ServerConsent::Asked::Asking);
        ASSERT_TRUE(terminal.Answer("<Deny>", c.first)) << c.what << terminal.Tmux("capture-pane -p");
        if (c.second != nullptr) {
            ASSERT_TRUE(terminal.Answer("<Only this time>", c.second)) << c.what << terminal.Tmux("capture-pane -p");
        }
        ASSERT_TRUE(Spin([&] { return !answers.empty(); }, 10000)) << c.what << terminal.Tmux("capture-pane -p");
        EXPECT_EQ(answers.front(), c.expected) << c.what;
        EXPECT_EQ(TrustedServers::Contains("wss://cards.example.com", "taviro"),
                  c.expected == ConsentAnswer::AlwaysAllow)
            << c.what;
    }
}
