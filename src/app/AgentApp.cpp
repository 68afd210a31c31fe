#include "app/AgentApp.h"
#include "connection/ServerDisplay.h"

#include "app/SystemInfo.h"
#include "app/Texts.h"
#include "app/launch/Configuration.h"
#include "app/pin/PinDialog.h"
#include "app/pin/PinEntryProgram.h"
#include "app/pin/SigningQuestion.h"
#include "app/policy/ServerConsent.h"
#include "app/ui/AboutDialog.h"
#include "app/ui/ConnectionListModel.h"
#include "connection/ServerConnection.h"
#include "token/ModuleRegistry.h"
#include "token/PinQuestion.h"
#include "util/Guarded.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/RuntimeParams.h"
#include "util/TextEscape.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>

// Start-up (configuration, PIN entry, server rules), the list of live connections and the
// status report. The tray, the launch requests and the shutdown have files of their own.

namespace {
// The configuration before the file is read: who the agent is, no module.
std::shared_ptr<RuntimeParams> Unconfigured()
{
    auto unconfigured = std::make_shared<RuntimeParams>();
    unconfigured->version = SystemInfo::Version();
    unconfigured->system = SystemInfo::SystemText();
    unconfigured->name = "Quorvane";
    return unconfigured;
}
} // namespace

AgentApp::AgentApp(QMenu* statusMenu, QObject* parent)
    : QObject(parent)
    , settings(Unconfigured())
    , statusMenu(statusMenu)
    , consent(std::make_unique<ServerConsent>())
    , connections(std::make_unique<ConnectionListModel>(webSocketWorkers))
{
    webSocketWorkers.reserve(10);
    // The shutdown thread reads the count; the list itself is the main thread's.
    const auto count = [this] { workerCount = webSocketWorkers.size(); };
    connect(connections.get(), &QAbstractItemModel::rowsInserted, this, count);
    connect(connections.get(), &QAbstractItemModel::rowsRemoved, this, count);
    connect(connections.get(), &QAbstractItemModel::modelReset, this, count);
}

QString AgentApp::statusReport() const
{
    // The fields come from the link: escaped, none can forge a line or reach the terminal raw. The
    // server is named as every dialog names it.
    const auto field = [](const std::string& text) { return QString::fromStdString(TextEscape::ForTerminal(text)); };
    QString report;
    for (const auto& worker : webSocketWorkers)
        report += field(ServerDisplay::Shown(worker->getUrl(), ServerDisplay::LIST_CHARACTERS)) + '\t'
                  + field(worker->getProtocol()) + '\t' + field(worker->getTask()) + '\n';
    return report;
}

void AgentApp::fatalConfigurationError(const std::string& reason)
{
    // The log has the details; a person starting the agent must see it failed and why.
    const QString line = QString::fromStdString(settings->configurationFile + ": " + reason);
    std::fprintf(stderr, "quorvane: %s\n", line.toUtf8().constData());
    fatalErrors.append(line);
    closeApplication();
}

AgentApp::~AgentApp()
{
    joinShutdownThreads();
    // Workers may outlive this object until the main thread deletes them; they must not report
    // to it any more.
    for (const auto& worker : webSocketWorkers)
        worker->setConnectionListener(nullptr);
    for (const auto& worker : opening)
        worker->setConnectionListener(nullptr);
}

void AgentApp::launch()
{
    static const char* const logName = "APPDelegate::applicationWillFinishLaunching()";
    const LogScope scope(logName, LogScope::Mark::Bare);

    settings = Unconfigured();
    connections->closeAll();
    webSocketWorkers.reserve(10);
    workerCount = 0;
    activeConnections = nullptr;
    stopRequests = false;
    fatalErrors.clear();

    const std::string home = SystemInfo::HomeDirectory();
    Logger_Log("%s.User home directory is %s\n", logName, home.c_str());
    settings->configurationFile = home + "/Quorvane.xml";
    const char* file = settings->configurationFile.c_str();

    Configuration::PlistPtr root;
    const auto fatal = [this](const std::string& reason) { fatalConfigurationError(reason); };
    switch (Configuration::ReadFile(settings->configurationFile, root)) {
    case Configuration::ReadResult::NotFound:
        Logger_Log("%s.[ERROR]. Configuration file %s not found.\n", logName, file);
        fatal("no such file (it names the PKCS#11 modules of the smart cards; write a first one with: quorvane "
              "--write-config)");
        return;
    case Configuration::ReadResult::InvalidStructure:
        Logger_Log("%s.[ERROR]. Configuration file %s has invaid structure.\n", logName, file);
        fatal("not a property list (XML or binary)");
        break;
    case Configuration::ReadResult::Ok:
        break;
    }

    Configuration::ReadModules(root.get(), *settings, logName, fatal);
    Configuration::ReadModuleTimeout(root.get(), *settings, logName);
    installModuleNotices();
    ModuleRegistry::SetCallBound(settings->moduleTimeoutSeconds > 0
                                     ? std::chrono::seconds(settings->moduleTimeoutSeconds)
                                     : ModuleRegistry::DEFAULT_CALL_BOUND);
    ModuleRegistry::Initialize(settings->modulePaths, settings->modulePathCount);
    Configuration::ReadProtocolTaviro(root.get(), *settings, logName, fatal);
    Configuration::ReadProtocolSigner(root.get(), *settings, logName, fatal);
    Configuration::ReadPinEntryProgram(root.get(), *settings);
    installPinEntry(logName);
    Configuration::ReadServerPolicy(root.get(), *settings, logName);
    consent->setPinEntryProgram(settings->pinEntryProgram);
    if (!settings->askBeforeConnecting)
        Logger_Log("%s. AskBeforeConnecting is off: servers outside loopback connect without a question.\n", logName);
}

void AgentApp::installPinEntry(const char* logName)
{
    PinDialog::acceptRequests();
    PinEntryProgram::AcceptRequests();
    // A closing connection withdraws its questions, whichever way they are asked.
    PinQuestion::SetCanceller([](const void* owner) {
        PinDialog::cancelRequestsOf(owner);
        PinEntryProgram::CancelRequestsOf(owner);
    });
    if (settings->pinEntryProgram.empty()) {
        // Worded on the signing thread; the catalogue is only read meanwhile.
        PinQuestion::SetHandler([](const PinQuestion::PinRequest& request, char* pin) {
            return PinDialog::verifyPin(SigningQuestion::Worded(request), pin);
        });
        PinQuestion::SetNoticeHandler([](const PinQuestion::PinRequest& request) {
            return PinDialog::ShowNotice(SigningQuestion::Worded(request));
        });
        return;
    }
    Logger_Log("%s. Signing PINs are asked for by the PIN entry program %s\n", logName,
               settings->pinEntryProgram.c_str());
    PinQuestion::SetHandler([program = settings->pinEntryProgram](const PinQuestion::PinRequest& request, char* pin) {
        bool given = false;
        RunGuarded("PinEntryProgram::GetPin()",
                   [&] { given = PinEntryProgram::GetPin(program, SigningQuestion::Worded(request), pin); });
        return given;
    });
    PinQuestion::SetNoticeHandler([program = settings->pinEntryProgram](const PinQuestion::PinRequest& request) {
        std::function<void()> close;
        RunGuarded("PinEntryProgram::ShowNotice()",
                   [&] { close = PinEntryProgram::ShowNotice(program, SigningQuestion::Worded(request)); });
        return close;
    });
}

void AgentApp::didCloseWebSocketWithCode(ServerConnection* worker, qint64, const QString&, bool)
{
    const LogScope scope("APPDelegate::didCloseWebSocketWithCode()", LogScope::Mark::Bare);
    Logger_Log("%s.Removing worker.\n", scope.name);
    removeWorker(worker);
    removeActiveConnectionsEntryWhenIdle();
}

void AgentApp::removeWorker(ServerConnection* worker)
{
    connections->remove(worker);
}
