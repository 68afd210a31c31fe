#include "VirtualCardKit.h"

#include "SoftHsm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace TestSupport {

void VirtualCardKit::Start()
{
    const char* configured = std::getenv("QUORVANE_VCARD_DIR");
    kit = configured != nullptr && *configured != '\0' ? configured : QUORVANE_VCARD_DEFAULT_DIR;
    if (!std::filesystem::exists(std::filesystem::path(kit) / "setup.sh")) {
        skipReason = "no virtual card kit at " + kit + " (set QUORVANE_VCARD_DIR)";
        return;
    }
    if (geteuid() != 0) {
        skipReason = "the virtual card kit runs pcscd and installs packages: it needs root";
        return;
    }
    work = std::make_unique<TempDir>();
    int status = 0;
    const std::string output = Run("start", &status);
    if (status != 0) {
        skipReason = "the virtual card did not start: " + output;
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

std::string VirtualCardKit::OpenscConf()
{
    return work ? (work->path() / "opensc.conf").string() : std::string();
}

std::string VirtualCardKit::Run(const std::string& action, int* status)
{
    const ToolResult result =
        RunTool("VCARD_DIR=" + ShellQuote(work->str()) + " bash " + ShellQuote(kit + "/setup.sh") + " " + action);
    if (status != nullptr)
        *status = result.status;
    return result.output;
}

} // namespace TestSupport
