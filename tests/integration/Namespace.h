#pragma once

#include <QString>
#include <QStringList>

namespace TestSupport {

// Whether this process already is the child that runs the test inside its namespaces.
bool InsideNamespace();
// Whether `unshare` with these options works here (as root, or with a user namespace).
bool CanUnshare(const QStringList& unshareOptions);
// Runs the current test again in a child of this test binary under `unshare` with the given
// options, after the shell setup ran inside (as root of the new namespaces), and checks that it
// passed.
void RunInsideNamespace(const QStringList& unshareOptions, const QString& setup);
// Runs the current test again in a mount namespace where a tmpfs of its own (mounted with the
// given options) covers /tmp, after the shell setup ran inside. The test binary, the programs under
// test and the test's temporary directories (TMPDIR) stay reachable wherever the clone is, under
// /tmp as well.
void RunWithPrivateTmp(const QString& tmpfsOptions, const QString& setup);

} // namespace TestSupport

// The rest of the test runs in new namespaces of its own (for example a network namespace with an
// address no real network has); skipped where they cannot be made.
#define QUORVANE_RUN_INSIDE_NAMESPACE(options, setup)                                                                  \
    do {                                                                                                               \
        if (!TestSupport::InsideNamespace()) {                                                                         \
            if (!TestSupport::CanUnshare(options))                                                                     \
                GTEST_SKIP() << "no namespaces here (unshare needs privileges)";                                       \
            TestSupport::RunInsideNamespace(options, setup);                                                           \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

// The rest of the test runs with a /tmp of its own; skipped where mount namespaces cannot be made.
#define QUORVANE_RUN_WITH_PRIVATE_TMP(tmpfsOptions, setup)                                                             \
    do {                                                                                                               \
        if (!TestSupport::InsideNamespace()) {                                                                         \
            if (!TestSupport::CanUnshare(QStringList {"--mount"}))                                                     \
                GTEST_SKIP() << "no namespaces here (unshare needs privileges)";                                       \
            TestSupport::RunWithPrivateTmp(tmpfsOptions, setup);                                                       \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)
