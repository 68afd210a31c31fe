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
