#include "app/ServerConsent.h"
#include "TestSupport.h"
#include "app/PanelConsentController.h"
#include "app/PanelTrustedServersController.h"
#include "app/PinEntryProgram.h"
#include "app/ServerPolicy.h"
#include "app/ServerText.h"
#include "app/TrustedServers.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>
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

std::vector<PanelConsentController*> OpenQuestions()
{
    std::vector<PanelConsentController*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<PanelConsentController*>(widget); dialog != nullptr && dialog->isVisible())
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
        EXPECT_EQ(ServerText::Key(url), QString::fromUtf8(c.key)) << c.address;
        EXPECT_EQ(ServerText::Host(url), QString::fromUtf8(c.host)) << c.address;
        EXPECT_EQ(ServerText::ShownPort(url), c.port) << c.address;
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
    PanelConsentController dialog;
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

TEST(ConsentDialog, EachWayOfEndingItGivesOneAnswer)
{
    const struct {
        const char* how;
        std::function<void(PanelConsentController&)> end;
        ConsentAnswer expected;
    } cases[] = {
        {"allow once", [](PanelConsentController& d) { d.findChild<QPushButton*>("allowOnceButton")->click(); },
         ConsentAnswer::AllowOnce},
        {"always", [](PanelConsentController& d) { d.findChild<QPushButton*>("alwaysAllowButton")->click(); },
         ConsentAnswer::AlwaysAllow},
        {"deny", [](PanelConsentController& d) { d.findChild<QPushButton*>("denyButton")->click(); },
         ConsentAnswer::Deny},
        {"closed", [](PanelConsentController& d) { d.close(); }, ConsentAnswer::Deny},
        {"time limit", [](PanelConsentController&) {}, ConsentAnswer::Deny},
    };
    for (const auto& c : cases) {
        PanelConsentController dialog;
        std::vector<ConsentAnswer> answers;
        QObject::connect(&dialog, &PanelConsentController::answered, [&](ConsentAnswer a) { answers.push_back(a); });
        dialog.ask(QUrl("wss://cards.example.com/"), "taviro", std::chrono::milliseconds(200));
        EXPECT_TRUE(dialog.isVisible()) << c.how;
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

    PanelConsentController* taviro = nullptr;
    for (PanelConsentController* dialog : OpenQuestions()) {
        if (dialog->findChild<QLabel*>("protocolLabel")->text() == "Protocol: taviro")
            taviro = dialog;
    }
    ASSERT_NE(taviro, nullptr);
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
    PanelTrustedServersController dialog;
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

// A pinentry program that answers SETNOTOK and CONFIRM as told and writes every command it hears.
std::string ConfirmProgram(const TempDir& dir, const std::string& notOkReply, const std::string& confirmAction)
{
    return TestSupport::WritePinEntryProgram(dir.path() / "pinentry",
                                             "    SETNOTOK*) echo '" + notOkReply + "' ;;\n    CONFIRM*) "
                                                 + confirmAction + " ;;\n",
                                             "  printf '%s\\n' \"$line\" >> '" + (dir.path() / "heard").string()
                                                 + "'\n");
}

} // namespace

TEST(PinEntryConfirm, OkNotOkAndEverythingElseAsCancel)
{
    using PinEntryProgram::ConfirmAnswer;
    PinEntryProgram::AcceptRequests();
    const struct {
        const char* what;
        std::string notOkReply;
        std::string confirm;
        ConfirmAnswer expected;
    } cases[] = {
        {"ok", "OK", "echo OK", ConfirmAnswer::Ok},
        {"not ok", "OK", "echo 'ERR 83886194 Not confirmed <Pinentry>'", ConfirmAnswer::NotOk},
        {"cancel", "OK", "echo 'ERR 83886179 Operation cancelled <Pinentry>'", ConfirmAnswer::Cancel},
        {"no second button", "ERR 83886355 Unknown command <Pinentry>", "echo OK", ConfirmAnswer::Ok},
        {"no answer in time", "OK", "exec sleep 1000", ConfirmAnswer::Cancel},
        {"ends", "OK", "exit 0", ConfirmAnswer::Cancel},
        {"garbage", "OK", "echo 'D data'", ConfirmAnswer::Cancel},
    };
    PinEntryProgram::ConfirmRequest request;
    request.title = "Quorvane: allow a new server?";
    request.description = "A web page asks\ncards.example.com";
    request.ok = "Allow once";
    request.notOk = "Always allow this server";
    request.cancel = "Deny";
    for (const auto& c : cases) {
        TempDir dir;
        const std::string program = ConfirmProgram(dir, c.notOkReply, c.confirm);
        EXPECT_EQ(PinEntryProgram::Confirm(program, request, std::chrono::milliseconds(500)), c.expected) << c.what;
        if (std::string(c.what) == "ok") {
            const std::string heard = TestSupport::ReadFile(dir.path() / "heard");
            EXPECT_NE(heard.find("SETDESC A web page asks%0Acards.example.com\n"), std::string::npos) << heard;
            EXPECT_NE(heard.find("SETOK Allow once\nSETNOTOK Always allow this server\nSETCANCEL Deny\nCONFIRM\n"),
                      std::string::npos)
                << heard;
        }
    }
}
