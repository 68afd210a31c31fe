#pragma once

#include "TestSupport.h"

#include <memory>
#include <string>

namespace TestSupport {

// The virtual PIV card behind pcscd and OpenSC, started once for the whole test program by the
// kit in tests/vcard/kit (its script vcard and the card pivcard.py), or by the kit that
// QUORVANE_VCARD_DIR names. Only one pcscd can run per machine, so ctest runs this program under a
// resource lock. Where pcscd cannot run (not root, no network namespace, another pcscd) the tests
// skip, unless QUORVANE_REQUIRE_VCARD=1 (CI) turns the skip into a failure; a card that fails to
// start anywhere else fails them.
class VirtualCardKit {
public:
    static constexpr const char* MODULE = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    static constexpr const char* PIN = "123456";
    static constexpr const char* PUK = "12345678";

    static void Start();
    static void Stop();

    // Empty when the card runs; otherwise why it does not.
    static const std::string& SkipReason() { return skipReason; }
    // QUORVANE_REQUIRE_VCARD=1: a card that does not run fails the tests instead of skipping them.
    static bool Required();
    // The machine could run the card, and the kit failed: a failure wherever it happens.
    static bool Broken() { return broken; }

    // Pulls the card (its process ends; pcscd and the reader stay) and inserts it again: the same
    // card, PIN, tries and keys.
    static void Remove();
    static void Insert();

    // Milliseconds the card takes for every APDU from its next insertion on; a running card is
    // pulled and inserted again at once. 0 (as fast as it can) until set.
    static void SetPace(int milliseconds);

    // The OpenSC configuration every client of the card needs (OPENSC_CONF).
    static std::string OpenscConf();

private:
    static std::string Run(const std::string& action, int* status = nullptr);

    static inline std::string kit;
    static inline int paceMs = 0;
    static inline std::string skipReason = "the virtual card was not started";
    static inline bool broken = false;
    static inline std::unique_ptr<TempDir> work;
};

} // namespace TestSupport

// In a test's SetUp: skips the test where the card does not run, or fails it where it is required.
#define QUORVANE_SKIP_WITHOUT_VIRTUAL_CARD()                                                                           \
    do {                                                                                                               \
        const std::string& reason = TestSupport::VirtualCardKit::SkipReason();                                         \
        if (!reason.empty()) {                                                                                         \
            if (TestSupport::VirtualCardKit::Broken())                                                                 \
                FAIL() << reason;                                                                                      \
            if (TestSupport::VirtualCardKit::Required())                                                               \
                FAIL() << "the virtual card is required (QUORVANE_REQUIRE_VCARD=1) but " << reason;                    \
            GTEST_SKIP() << reason;                                                                                    \
        }                                                                                                              \
    } while (false)
