#include "app/AgentApp.h"

#include "app/pin/PinDialog.h"
#include "app/pin/PinEntryProgram.h"
#include "app/policy/ServerConsent.h"
#include "connection/ServerConnection.h"
#include "token/ModuleRegistry.h"
#include "util/Guarded.h"
#include "util/LogScope.h"
#include "util/Logger.h"

#include <QCoreApplication>

#include <chrono>
#include <system_error>

// Shutdown: connections close, questions are withdrawn, and a thread waits a bounded time for
// the workers before the event loop ends.

void AgentApp::closeApplication()
{
    static const char* const logName = "APPDelegate::closeApplication()";
    const LogScope scope(logName, LogScope::Mark::Bare);
    Logger_Log("%s.Closing existing connections...\n", logName);
    stopRequests = true;
    // A signing thread waiting for a PIN ends as declined, so its connection can close; so do
    // the questions about new servers.
    PinDialog::cancelRequests();
    PinEntryProgram::CancelRequests();
    consent->cancelAll();
    // A close may be reported at once and remove its worker from the list: walk a copy.
    const auto workers = webSocketWorkers;
    for (const auto& worker : workers)
        worker->close();
    // Those still connecting end as not connected (their start reports it).
    const auto starting = opening;
    for (const auto& worker : starting)
        worker->close();
    try {
        shutdownThreads.emplace_back(
            [this] { RunGuarded("APPDelegate::CleanupOnQuitThread()", [this] { cleanupOnQuitThread(); }); });
    } catch (const std::system_error&) {
        // No thread for the wait: quit from here; shutdown must not be lost.
        Logger_Log("[ERROR]%s. Can not start the shutdown thread.\n", logName);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
}

void AgentApp::cleanupOnQuitThread()
{
    static const char* const logName = "APPDelegate::CleanupOnQuitThread()";
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(10ms);
    const LogScope scope(logName, LogScope::Mark::Bare);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (workerCount.load() == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    Logger_Log("%s.Start application cleaning and terminating...\n", logName);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            std::this_thread::sleep_for(10ms);
            ModuleRegistry::Finalize();
            Logger_Log("Application terminated\n");
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}

void AgentApp::joinShutdownThreads()
{
    for (std::thread& thread : shutdownThreads) {
        if (thread.joinable())
            thread.join();
    }
}
