/*
 * Drives the virtual card kit's shell script, one action per call, and keeps the kit's state in
 * static members. Start finds the script, checks for root, makes a work directory and starts the
 * card, recording why it cannot run and whether that counts as broken. Every later action goes
 * through Run, which hands the script that work directory and the current pace, so Start must have
 * made the directory first.
 */
#include "VirtualCardKit.h"

#include "SoftHsm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace TestSupport {

namespace {

// The kit's exit status when the machine cannot run pcscd for it.
constexpr int CANNOT_RUN_HERE = 77;

} // namespace

void VirtualCardKit::Start()
{
    const char* configured = std::getenv("QUORVANE_VCARD_DIR");
    const std::filesystem::path directory =
        configured != nullptr && *configured != '\0' ? configured : QUORVANE_VCARD_DEFAULT_DIR;
    // A kit from elsewhere may name its script setup.sh; it takes the same actions.
    kit = (directory / "vcard").string();
    // Only when the kit has no script named vcard.
    if (!std::filesystem::exists(kit))
        kit = (directory / "setup.sh").string();
    if (!std::filesystem::exists(kit)) {
        skipReason = "no virtual card kit at " + directory.string();
        broken = true;
        return;
    }
    // Not root leaves broken false, so tests skip unless the card is required.
    if (geteuid() != 0) {
        skipReason = "pcscd and its network namespace need root";
        return;
    }
    work = std::make_unique<TempDir>();
    int status = 0;
    const std::string output = Run("start", &status);
    if (status != 0) {
        skipReason = "the virtual card did not start: " + output;
        // Exit status 77 means this machine cannot run pcscd, so tests skip; any other failure is
        // broken.
        broken = status != CANNOT_RUN_HERE;
        // Runs the kit's stop action on whatever partly started, then drops the work directory.
        Stop();
        return;
    }
    skipReason.clear();
    // OpenSC reads its configuration when the module is initialised, in this process and in the
    // agents it starts.
    setenv("OPENSC_CONF", OpenscConf().c_str(), 1);
}

void VirtualCardKit::Stop()
{
    if (work)
        Run("stop");
    work.reset();
}

bool VirtualCardKit::Required()
{
    const char* required = std::getenv("QUORVANE_REQUIRE_VCARD");
    return required != nullptr && std::string(required) == "1";
}

void VirtualCardKit::Remove()
{
    int status = 0;
    const std::string output = Run("remove", &status);
    EXPECT_EQ(status, 0) << output;
}

void VirtualCardKit::Insert()
{
    int status = 0;
    const std::string output = Run("insert", &status);
    EXPECT_EQ(status, 0) << output;
}

void VirtualCardKit::SetPace(int milliseconds)
{
    paceMs = milliseconds;
    // When the card is not running, the pace is only stored; Run passes it to the script at the
    // next start or insert.
    if (!skipReason.empty())
        return;
    Remove();
    Insert();
}

std::string VirtualCardKit::OpenscConf()
{
    return work ? (work->path() / "opensc.conf").string() : std::string();
}

std::string VirtualCardKit::Run(const std::string& action, int* status)
{
    // Dereferences work, so it needs a started kit.
    const ToolResult result = RunTool("VCARD_DIR=" + ShellQuote(work->str()) + " VCARD_PACE_MS="
                                      + std::to_string(paceMs) + " bash " + ShellQuote(kit) + " " + action);
    if (status != nullptr)
        *status = result.status;
    return result.output;
}

} // namespace TestSupport
