#include "AgentHarness.h"
#include "Namespace.h"
#include "TestServer.h"
#include "app/launch/LinkDelivery.h"
#include "util/Logger.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Another local user may plant things where the agent writes its log or in /tmp; none of it may
// hang, stop or split the agent. What `--status` prints of a link reaches the terminal escaped.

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

TEST(LocalUsers, AnotherUsersDirectoryInTmpNeverSplitsTheAgent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a directory as another user needs root";
    // A /tmp of the test's own, where another user makes and removes /tmp/quorvane-<uid> at will.
    QUORVANE_RUN_WITH_PRIVATE_TMP(QString(), QString());
    const QString foreign = QString("/tmp/quorvane-%1").arg(::getuid());
    const auto asOtherUser = [](const QStringList& command) {
        return QProcess::execute("setpriv", QStringList {"--reuid=65534", "--regid=65534", "--clear-groups"} + command);
    };
    const QStringList make {"mkdir", "-m", "0777", foreign};
    const QStringList remove {"rmdir", foreign};
    const struct {
        const char* when;
        bool madeBeforeTheAgent;
        QStringList betweenTheLinks;
    } cases[] = {
        {"made before the agent starts, removed between two links", true, remove},
        {"made between two links", false, make},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        std::filesystem::remove_all(foreign.toStdString());
        if (c.madeBeforeTheAgent) {
            ASSERT_EQ(asOtherUser(make), 0);
        }
        Agent agent;
        agent.setEnv("XDG_RUNTIME_DIR", "");
        agent.setEnv("XDG_CACHE_HOME", "");
        agent.start();
        TestServer server;
        EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "first")), 0);
        ASSERT_EQ(asOtherUser(c.betweenTheLinks), 0);
        EXPECT_EQ(agent.deliver(TaviroLink(server.port(), "second")), 0);
        // Both reached the one agent: a second one would have logged its own start-up.
        EXPECT_TRUE(server.waitForMessages(0, 1));
        EXPECT_TRUE(server.waitForMessages(1, 1));
        const std::vector<std::string> records = agent.records();
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const std::string& record) {
                                    return record.find("applicationDidFinishLaunching().[EXIT]") != std::string::npos;
                                }),
                  1);
        // The socket lives under the home, where no other user can make or remove anything.
        const std::string dir = agent.home().str() + "/.cache/quorvane";
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::is_socket(LinkDelivery::SocketPath(dir, agent.home().str())));
    }
}

TEST(LocalUsers, AFullTmpWithoutARuntimeDirectoryStopsNoAgent)
{
    // A tiny /tmp of the test's own that a file fills to the last byte; directories can still be
    // made in it, files can not grow.
    QUORVANE_RUN_WITH_PRIVATE_TMP("size=64k", "mkdir /tmp/cache\n"
                                              "dd if=/dev/zero of=/tmp/filler bs=4k 2>/dev/null || true\n");
    struct statvfs space {};
    ASSERT_EQ(::statvfs("/tmp", &space), 0);
    ASSERT_EQ(space.f_bavail, 0u);
    TempDir deep;
    const struct {
        const char* cache;
        std::string cacheHome;
        bool serves;
    } cases[] = {
        {"under the home", "", true},
        {"too deep for a socket address", (deep.path() / std::string(120, 'd')).string(), true},
        // A cache on a full disk still stops it, but at once and saying why.
        {"on the full /tmp", "/tmp/cache", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache);
        Agent agent;
        agent.setEnv("XDG_RUNTIME_DIR", "");
        agent.setEnv("XDG_CACHE_HOME", QString::fromStdString(c.cacheHome));
        if (!c.serves) {
            QByteArray err;
            EXPECT_EQ(agent.run({}, &err), 1);
            EXPECT_EQ(err.toStdString(), "quorvane: can not make the lock file "
                                             + LinkDelivery::LockPath(c.cacheHome + "/quorvane", agent.home().str())
                                             + "\n");
            continue;
        }
        agent.start();
        ExpectServes(agent);
        EXPECT_EQ(agent.run({"--status"}), 0);
    }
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
