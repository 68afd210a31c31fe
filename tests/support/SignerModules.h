#pragma once

#include "token/ModuleList.h"
#include "token/PinQuestion.h"
#include "util/RuntimeParams.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// The signing protocol configured with these modules, in order, loaded into the registry;
// Finalize on destruction.
class SignerModules {
public:
    explicit SignerModules(const std::vector<std::string>& paths);
    ~SignerModules();
    SignerModules(const SignerModules&) = delete;
    SignerModules& operator=(const SignerModules&) = delete;

    // The protocol's modules, as a connection hands them to its handlers.
    CardAccess::ModuleList Modules() const { return settings.SignerModules(); }
    // The configuration naming them, as start-up would have read it.
    const RuntimeParams& Settings() const { return settings; }
    RuntimeParams& Settings() { return settings; }

private:
    RuntimeParams settings;
};

// Stands in for the user at the PIN dialog: answers every request with the PIN (or declines when
// there is none) and keeps what was asked. Removed on destruction, so requests are declined again.
class PinAnswer {
public:
    explicit PinAnswer(std::optional<std::string> pin);
    ~PinAnswer();
    PinAnswer(const PinAnswer&) = delete;
    PinAnswer& operator=(const PinAnswer&) = delete;

    void set(std::optional<std::string> pin);
    // Runs while the user would be looking at the dialog.
    void duringDialog(std::function<void()> action);

    int asked() const;
    std::vector<PinQuestion::PinRequest> requests() const;

private:
    mutable std::mutex mutex;
    std::optional<std::string> answer;
    std::function<void()> during;
    std::vector<PinQuestion::PinRequest> seen;
};

} // namespace TestSupport
