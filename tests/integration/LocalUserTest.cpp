#include "AgentHarness.h"
#include "Namespace.h"
#include "TestServer.h"
#include "util/Logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

// Another local user may plant things where the agent writes its log or makes its socket; none of
// it may hang or stop the agent. What `--status` prints of a link reaches the terminal escaped.

using namespace TestSupport;

namespace {

std::filesystem::path TodaysLogFile(const Agent& agent)
{
    const time_t now = time(nullptr);
    tm day {};
    localtime_r(&now, &day);
    char name[64];
    std::snprintf(name, sizeof name, "Quorvane-%04d-%02d-%02d.log", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    return agent.logs().path() / name;
}

// The agent still takes links and connects.
void ExpectServes(Agent& agent)
{
    TestServer server;
    EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "still serving")), 0);
    EXPECT_TRUE(server.waitForMessages(0, 1)) << "no hello";
}

} // namespace

TEST(LocalUsers, AFifoOrAHardLinkAtTheLogPathNeitherHangsNorStopsTheAgent)
{
    for (const char* planted : {"fifo", "hard link"}) {
        Agent agent;
        TempDir elsewhere;
        const auto target = elsewhere.path() / "file of ours";
        const std::filesystem::path file = TodaysLogFile(agent);
        if (std::string(planted) == "fifo") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            WriteFile(target, "");
            ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
            ASSERT_EQ(::link(target.c_str(), file.c_str()), 0);
        }
        agent.start(); // start-up is logged, into the private directory
        ExpectServes(agent);
        EXPECT_TRUE(std::filesystem::exists(agent.runtime().path() / file.filename())) << planted;
        if (std::string(planted) == "hard link") {
            EXPECT_EQ(ReadFile(target), "") << "the log was written through a second name";
        }
    }
}

TEST(LocalUsers, AForeignSocketDirectoryInTmpFallsBackToAPrivateOneUnderHome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a directory as another user needs root";
    // A /tmp of the test's own, where another user made /tmp/quorvane-<uid> first.
    QUORVANE_RUN_WITH_PRIVATE_TMP(QString(), QString("setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0777 "
                                                     "/tmp/quorvane-%1")
                                                 .arg(::getuid()));
    struct stat info {};
    ASSERT_EQ(::lstat(("/tmp/quorvane-" + std::to_string(::getuid())).c_str(), &info), 0);
    ASSERT_EQ(info.st_uid, 65534u);

    Agent agent;
    agent.setEnv("XDG_RUNTIME_DIR", "");
    agent.setEnv("XDG_CACHE_HOME", "");
    agent.start();
    const std::string fallback = agent.home().str() + "/.cache/quorvane";
    EXPECT_TRUE(agent.waitForLog("/tmp/quorvane-" + std::to_string(::getuid())
                                 + " is not a private directory of ours; using " + fallback + " instead.\n"));
    ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The delivering process finds the agent the same way.
    QByteArray out;
    EXPECT_EQ(agent.run({"--status"}, nullptr, &out), 0);
    EXPECT_EQ(out, "No active connections\n");
    ExpectServes(agent);
}

TEST(LocalUsers, StatusPrintsControlCharactersOfALinkEscaped)
{
    Agent agent;
    agent.start();
    TestServer server;
    EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "line\nforged\x1b[2J\x07"
                                                      "bell")),
              0);
    ASSERT_TRUE(server.waitForMessages(0, 1));
    QByteArray out;
    EXPECT_EQ(agent.run({"--status"}, nullptr, &out), 0);
    EXPECT_EQ(out.count('\n'), 1) << out.toStdString();
    EXPECT_FALSE(out.contains('\x1b'));
    EXPECT_FALSE(out.contains('\x07'));
    EXPECT_TRUE(out.contains("\ttaviro\tline\\nforged\\x1b[2J\\x07bell\n")) << out.toStdString();
}
