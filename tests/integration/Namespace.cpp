/*
 * Re-runs the current gtest test in a child of this same binary, started under `unshare` after a
 * shell setup script has run inside the new namespaces. An environment variable marks the child,
 * so the guarded test body runs there instead of spawning again. RunWithPrivateTmp builds that
 * setup script: it holds the old /tmp on descriptor 3, mounts a tmpfs over /tmp, binds back the
 * top directories of the old /tmp that hold needed paths, then points TMPDIR at a scratch
 * directory. CanUnshare probes first so that callers can skip.
 */
#include "Namespace.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace TestSupport {

namespace {

constexpr const char* kInside = "QUORVANE_TEST_INSIDE_NAMESPACE";

QStringList WithUserNamespace(QStringList options)
{
    // Without root, a user namespace mapped to root is added so that unshare may make the other
    // namespaces; as root none is needed.
    if (::geteuid() != 0)
        options.prepend("--map-root-user");
    return options;
}

// One word for sh, whatever the text holds (spaces included).
QString ShellWord(const QString& text)
{
    // Each quote becomes close-quote, escaped quote, reopen: it's becomes 'it'\''s'.
    return "'" + QString(text).replace("'", "'\\''") + "'";
}

} // namespace

bool InsideNamespace()
{
    return std::getenv(kInside) != nullptr;
}

bool CanUnshare(const QStringList& unshareOptions)
{
    return QProcess::execute("unshare", WithUserNamespace(unshareOptions) + QStringList {"true"}) == 0;
}

void RunInsideNamespace(const QStringList& unshareOptions, const QString& setup)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // The child runs only this test, for example
    // --gtest_filter=LocalUsers.AFullTmpWithoutARuntimeDirectoryStopsNoAgent.
    const QString filter = QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kInside, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // In sh -c, "$0" and "$1" are the two arguments after the script (the binary path and the
    // filter), so exec replaces the shell with the test binary once setup is done; -e ends the
    // child at the first failing setup command.
    child.start("unshare", WithUserNamespace(unshareOptions)
                               + QStringList {"--", "sh", "-ec", setup + "\nexec \"$0\" \"$1\"",
                                              QCoreApplication::applicationFilePath(), filter});
    ASSERT_TRUE(child.waitForFinished(110000)) << "the test in the namespace did not end";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << "the test failed inside the namespace (its output is above)";
}

void RunWithPrivateTmp(const QString& tmpfsOptions, const QString& setup)
{
    // scratch lives until this function returns, which is after the child has ended.
    const TempDir scratch; // the test's temporary directories inside, on the file system of ours
    const QString scratchPath = QFileInfo(QString::fromStdString(scratch.str())).canonicalFilePath();
    // Whatever of these lies under /tmp is mounted back onto the new one from the old, which
    // descriptor 3 holds while the tmpfs covers its path.
    const QStringList needed {QCoreApplication::applicationFilePath(), QUORVANE_BINARY, QUORVANE_SERVER_BINARY,
                              PKCS11_DOUBLE_PATH, scratchPath};
    QSet<QString> kept;
    const QString options = tmpfsOptions.isEmpty() ? "mode=1777" : "mode=1777," + tmpfsOptions;
    // Opening /tmp before the mount keeps a handle on the old directory, so /proc/self/fd/3/<top>
    // still reaches what the tmpfs now covers.
    QString script = "exec 3</tmp\nmount -t tmpfs -o " + ShellWord(options) + " tmpfs /tmp\n";
    for (const QString& path : needed) {
        const QString real = QFileInfo(path).canonicalFilePath();
        // Section 2 is the first component under /tmp: for /tmp/build/bin/x, top is "build"; the
        // whole top directory is bound, once per name.
        const QString top = real.section('/', 2, 2);
        if (!real.startsWith("/tmp/") || kept.contains(top))
            continue;
        kept.insert(top);
        // --no-canonicalize makes mount use the descriptor path as written, instead of resolving
        // it to a /tmp path that the tmpfs now covers.
        script += "mkdir " + ShellWord("/tmp/" + top) + "\nmount --no-canonicalize --rbind "
                  + ShellWord("/proc/self/fd/3/" + top) + " " + ShellWord("/tmp/" + top) + "\n";
    }
    script += "exec 3<&-\nexport TMPDIR=" + ShellWord(scratchPath) + "\n" + setup;
    RunInsideNamespace(QStringList {"--mount"}, script);
}

} // namespace TestSupport
