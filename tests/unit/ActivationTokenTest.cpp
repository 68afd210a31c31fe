#include "TestSupport.h"
#include "app/launch/LinkDelivery.h"
#include "app/ui/ConsentDialog.h"

#include <QCoreApplication>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

// The desktop's activation token of the process that delivers a link travels with it, so the
// question that link causes may take the focus where a compositor keeps unbidden windows from it.

namespace {

bool Spin(const std::function<bool()>& condition)
{
    for (int waited = 0; waited < 10000 && !condition(); waited += 5) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return condition();
}

} // namespace

TEST(ActivationToken, TravelsWithTheLinkJustBeforeItAndOnlyWhenItMayTravel)
{
    const struct {
        const char* what;
        const char* token; // null: none in the environment
        const char* received;
    } cases[] = {
        {"token", "kwin-7f3a_9", "kwin-7f3a_9"},    {"none", nullptr, ""},     {"with a space", "two words", ""},
        {"with a line end", "a\nquorvane://x", ""}, {"too long", nullptr, ""},
    };
    // A link may hold a line end (the command line passes it on); it stays whole.
    const std::string link = "quorvane://addr=ws://127.0.0.1:9/;protocol=taviro;task=t\nx;key=k";
    for (const auto& c : cases) {
        TestSupport::TempDir dir;
        LinkServer server;
        const std::string path = (dir.path() / "socket").string();
        ASSERT_TRUE(server.listen(QString::fromStdString(path)));
        QStringList events;
        QObject::connect(&server, &LinkServer::activationReceived, [&](const QString& t) { events << "token " + t; });
        QObject::connect(&server, &LinkServer::linkReceived, [&](const QString& l) { events << "link " + l; });
        const std::string tooLong(256, 't');
        if (std::string(c.what) == "too long")
            setenv("XDG_ACTIVATION_TOKEN", tooLong.c_str(), 1);
        else if (c.token != nullptr)
            setenv("XDG_ACTIVATION_TOKEN", c.token, 1);
        else
            unsetenv("XDG_ACTIVATION_TOKEN");
        auto sent = std::async(std::launch::async, [&] { return LinkDelivery::SendLink(path, link); });
        ASSERT_TRUE(Spin([&] { return !events.isEmpty() && events.last().startsWith("link "); })) << c.what;
        EXPECT_EQ(sent.get(), LinkDelivery::SendResult::Sent) << c.what;
        QStringList expected;
        if (*c.received != '\0')
            expected << QString("token ") + c.received;
        expected << QString::fromStdString("link " + link);
        EXPECT_EQ(events, expected) << c.what;
    }
    unsetenv("XDG_ACTIVATION_TOKEN");
}

// Qt's Wayland shell takes the token from the environment when the window asks to be activated.
TEST(ActivationToken, TheConsentQuestionOffersItWhenItAsksForTheFocus)
{
    unsetenv("XDG_ACTIVATION_TOKEN");
    ConsentDialog dialog;
    dialog.ask(QUrl("wss://cards.example.com/"), "taviro", std::chrono::minutes(1), "kwin-7f3a_9");
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), "kwin-7f3a_9");
    dialog.close();
    unsetenv("XDG_ACTIVATION_TOKEN");
}
