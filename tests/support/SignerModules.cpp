#include "SignerModules.h"

#include "token/TokensToolsPKCS11.h"
#include "util/RuntimeParams.h"

#include <cstring>

namespace TestSupport {

SignerModules::SignerModules(const std::vector<std::string>& paths)
{
    runtimeParams = RuntimeParams {};
    for (size_t i = 0; i < paths.size(); ++i) {
        std::strncpy(runtimeParams.modulePaths[i], paths[i].c_str(), RuntimeParams::PATH_SIZE - 1);
        std::strncpy(runtimeParams.signerProviders[i].providerPath, paths[i].c_str(), RuntimeParams::PATH_SIZE - 1);
    }
    runtimeParams.modulePathCount = static_cast<int32_t>(paths.size());
    runtimeParams.signerProviderCount = static_cast<uint32_t>(paths.size());
    TokensToolsPKCS11::Initialize(runtimeParams.modulePaths, runtimeParams.modulePathCount);
}

SignerModules::~SignerModules()
{
    TokensToolsPKCS11::Finalize();
    runtimeParams = RuntimeParams {};
}

PinAnswer::PinAnswer(std::optional<std::string> pin)
    : answer(std::move(pin))
{
    PanelVerifyCredential::SetHandler([this](const PanelVerifyCredential::PinRequest& request, char* pin) {
        std::function<void()> action;
        std::optional<std::string> given;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(request);
            action = during;
            given = answer;
        }
        if (action)
            action();
        if (!given)
            return false;
        std::strncpy(pin, given->c_str(), PanelVerifyCredential::PIN_BUFFER_SIZE - 1);
        pin[PanelVerifyCredential::PIN_BUFFER_SIZE - 1] = '\0';
        return true;
    });
}

PinAnswer::~PinAnswer()
{
    PanelVerifyCredential::SetHandler({});
}

void PinAnswer::set(std::optional<std::string> pin)
{
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(pin);
}

void PinAnswer::duringDialog(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex);
    during = std::move(action);
}

int PinAnswer::asked() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(seen.size());
}

std::vector<PanelVerifyCredential::PinRequest> PinAnswer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

} // namespace TestSupport
