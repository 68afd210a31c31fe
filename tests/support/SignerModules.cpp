/*
 * Sets up the signing protocol's module list and the registry for one test, releasing the registry
 * when the test ends. It also installs a PIN dialog handler whose answer and side action can
 * change mid-test; the handler records each request under a mutex.
 */
#include "SignerModules.h"

#include "token/ModuleRegistry.h"
#include "util/RuntimeParams.h"

#include <cstring>

namespace TestSupport {

SignerModules::SignerModules(const std::vector<std::string>& paths)
{
    for (size_t i = 0; i < paths.size(); ++i) {
        // Path i goes to both modulePaths[i] and signerProviders[i], in the given order, cut to
        // PATH_SIZE - 1 characters.
        std::strncpy(settings.modulePaths[i], paths[i].c_str(), RuntimeParams::PATH_SIZE - 1);
        std::strncpy(settings.signerProviders[i].providerPath, paths[i].c_str(), RuntimeParams::PATH_SIZE - 1);
    }
    settings.modulePathCount = static_cast<int32_t>(paths.size());
    settings.signerProviderCount = static_cast<uint32_t>(paths.size());
    ModuleRegistry::Initialize(settings.modulePaths, settings.modulePathCount);
}

SignerModules::~SignerModules()
{
    ModuleRegistry::Finalize();
}

PinAnswer::PinAnswer(std::optional<std::string> pin)
    : answer(std::move(pin))
{
    // The handler copies the action and answer under the lock and uses them after unlocking. This
    // lets an action call set, duringDialog, asked or requests without deadlocking. The PIN is cut
    // to PIN_BUFFER_SIZE - 1 characters and always terminated.
    PinQuestion::SetHandler([this](const PinQuestion::PinRequest& request, char* pin) {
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
        std::strncpy(pin, given->c_str(), PinQuestion::PIN_BUFFER_SIZE - 1);
        pin[PinQuestion::PIN_BUFFER_SIZE - 1] = '\0';
        return true;
    });
}

PinAnswer::~PinAnswer()
{
    // Clearing the handler before the members are destroyed keeps it from reaching this object
    // after it is gone.
    PinQuestion::SetHandler({});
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

std::vector<PinQuestion::PinRequest> PinAnswer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

} // namespace TestSupport
