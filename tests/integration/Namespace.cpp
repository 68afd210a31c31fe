#include "Namespace.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace TestSupport {

namespace {

constexpr const char* kInside = "QUORVANE_TEST_INSIDE_NAMESPACE";

QStringList WithUserNamespace(QStringList options)
{
    if (::geteuid() != 0)
        options.prepend("--map-root-user");
    return options;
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
    const QString filter = QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kInside, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start("unshare", WithUserNamespace(unshareOptions)
                               + QStringList {"--", "sh", "-ec", setup + "\nexec \"$0\" \"$1\"",
                                              QCoreApplication::applicationFilePath(), filter});
    ASSERT_TRUE(child.waitForFinished(110000)) << "the test in the namespace did not end";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << "the test failed inside the namespace (its output is above)";
}

} // namespace TestSupport
