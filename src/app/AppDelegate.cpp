#include "app/AppDelegate.h"

#include "app/Configuration.h"
#include "app/LaunchRequest.h"
#include "app/ServerPolicy.h"
#include "app/SystemInfo.h"
#include "connection/WebSocketKOVIA.h"
#include "protocol/KOVIA.h"
#include "token/TokensToolsPKCS11.h"
#include "util/Guarded.h"
#include "util/Logger.h"
#include "util/RuntimeParams.h"
#include "util/Wipe.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace {
const char* const kGetUrl = "APPDelegate::getUrl()";
}

AppDelegate::AppDelegate(QMenu* statusMenu, QObject* parent)
    : QObject(parent)
    , statusMenu(statusMenu)
{
    webSocketWorkers.reserve(10);
}

AppDelegate::~AppDelegate()
{
    for (std::thread& thread : shutdownThreads)
        thread.join();
    // Workers may outlive this object until the main thread deletes them; they must not report
    // to it any more.
    for (const auto& worker : webSocketWorkers)
        worker->setWebSocketKOVIAProtocolDelegate(nullptr);
}

void AppDelegate::applicationWillFinishLaunching()
{
    static const char* const logName = "APPDelegate::applicationWillFinishLaunching()";
    Logger_Log("%s.[ENTER]\n", logName);

    runtimeParams = RuntimeParams {};
    webSocketWorkers.clear();
    webSocketWorkers.reserve(10);
    workerCount = 0;
    activeConnections = nullptr;
    stopRequests = false;

    runtimeParams.version = SystemInfo::Version();
    runtimeParams.system = SystemInfo::SystemText();
    runtimeParams.name = "Quorvane";
    const std::string home = SystemInfo::HomeDirectory();
    Logger_Log("%s.User home directory is %s\n", logName, home.c_str());
    runtimeParams.configurationFile = home + "/Quorvane.xml";
    const char* file = runtimeParams.configurationFile.c_str();

    Configuration::PlistPtr root;
    const auto fatal = [this] { closeApplication(); };
    switch (Configuration::ReadFile(runtimeParams.configurationFile, root)) {
    case Configuration::ReadResult::NotFound:
        Logger_Log("%s.[ERROR]. Configuration file %s not found.\n", logName, file);
        // The log is not where a first-time user looks.
        std::fprintf(stderr,
                     "quorvane: %s not found; write one from the system's smart-card modules with: "
                     "quorvane --write-config\n",
                     file);
        closeApplication();
        Logger_Log("%s.[EXIT]\n", logName);
        return;
    case Configuration::ReadResult::InvalidStructure:
        Logger_Log("%s.[ERROR]. Configuration file %s has invaid structure.\n", logName, file);
        closeApplication();
        break;
    case Configuration::ReadResult::Ok:
        break;
    }

    Configuration::ReadModules(root.get(), runtimeParams, logName, fatal);
    TokensToolsPKCS11::Initialize(runtimeParams.modulePaths, runtimeParams.modulePathCount);
    Configuration::ReadProtocolTaviro(root.get(), runtimeParams, logName, fatal);
    Configuration::ReadServerPolicy(root.get(), runtimeParams, logName);

    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::applicationDidFinishLaunching()
{
    static const char* const logName = "APPDelegate::applicationDidFinishLaunching()";
    Logger_Log("%s.[ENTER]\n", logName);
    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::getUrl(const QString& link)
{
    RunGuarded(kGetUrl, [this, &link] { handleLaunchRequest(link); });
}

void AppDelegate::handleLaunchRequest(const QString& link)
{
    Logger_Log("(%p)%s.Request arrived from certain browser...[ENTER]\n", static_cast<void*>(this), kGetUrl);
    if (stopRequests) {
        Logger_Log("(%p)%s. stopRequest is set. [EXIT]\n", static_cast<void*>(this), kGetUrl);
        return;
    }

    std::string text = link.toStdString();
    LaunchRequest request =
        LaunchRequest::Parse(text, runtimeParams.simConnectToPublicEchoServer, runtimeParams.simEchoServer);
    // The link and its key pieces carry the client key.
    const ScopedWipe wipeKey(text, request.keys);

    std::shared_ptr<WebSocketKOVIA> worker = WebSocketKOVIA::create();
    bool keySeen = false;
    bool keyBad = false;
    for (const std::string& key : request.keys) {
        keySeen = true;
        // One bad key spoils the request even when a later one is good.
        if (worker->setClientKey(key.c_str()) != 0)
            keyBad = true;
    }
    if (request.url)
        worker->setUrl(*request.url);
    if (request.protocol)
        worker->setProtocol(*request.protocol);
    if (request.task)
        worker->setTask(*request.task);

    const auto finish = [this] { Logger_Log("(%p)%s.[EXIT]\n", static_cast<void*>(this), kGetUrl); };
    if (!request.protocol) {
        Logger_Log("[ERROR]. (%p)%s.Protocol must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return finish();
    }
    if (!request.task) {
        Logger_Log("[ERROR]. (%p)%s.Task id must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return finish();
    }
    if (!request.url) {
        Logger_Log("[ERROR]. (%p)%s. Server address must be present in request !\n", static_cast<void*>(this),
                   kGetUrl);
        return finish();
    }

    const std::string masked = LaunchRequest::MaskKeys(text);
    Logger_Log("(%p)%sDetect incomming request : \n\nFull url        -> %s\nServer address  -> %s\nProtocol        -> "
               "%s\nTask ID         -> %s\nKey             -> %s\n",
               static_cast<void*>(this), kGetUrl, masked.c_str(), request.url->c_str(), request.protocol->c_str(),
               request.task->c_str(), LAUNCH_KEY_MASK);

    if (*request.protocol != KOVIA::PROTOCOL_TAVIRO) {
        if (*request.protocol == KOVIA::PROTOCOL_SIGNER)
            Logger_Log("[ERROR]. (%p)%s.Unsupported protocol -> %s\n", static_cast<void*>(this), kGetUrl,
                       request.protocol->c_str());
        else
            Logger_Log("[ERROR]. (%p)%s.Unknown protocol -> %s\n", static_cast<void*>(this), kGetUrl,
                       request.protocol->c_str());
        return finish();
    }
    if (!keySeen) {
        Logger_Log("[ERROR]. (%p)%s.Client key must be present in taviro protocol !\n", static_cast<void*>(this),
                   kGetUrl);
        return finish();
    }
    if (keyBad) {
        Logger_Log("[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n", static_cast<void*>(this),
                   kGetUrl);
        return finish();
    }

    const ServerPolicy::Rules rules {runtimeParams.allowInsecureServers, runtimeParams.allowedServersSet,
                                     runtimeParams.allowedServers};
    switch (ServerPolicy::Check(*request.url, rules)) {
    case ServerPolicy::Verdict::Allowed:
        break;
    case ServerPolicy::Verdict::Insecure:
        Logger_Log("[ERROR]. (%p)%s. Plain-text server address refused (ws:// only to loopback) -> %s\n",
                   static_cast<void*>(this), kGetUrl, request.url->c_str());
        return finish();
    case ServerPolicy::Verdict::NotAllowed:
        Logger_Log("[ERROR]. (%p)%s. Server address not in AllowedServers refused -> %s\n", static_cast<void*>(this),
                   kGetUrl, request.url->c_str());
        return finish();
    }

    Logger_Log("(%p)%s. Request parameters ok. Start websocket worker...\n", static_cast<void*>(this), kGetUrl);
    worker->setWebSocketKOVIAProtocolDelegate(this);
    if (worker->startWork()) {
        webSocketWorkers.append(worker);
        workerCount = webSocketWorkers.size();
        Logger_Log("(%p)%s. New webSocketWorker (%p) connected\n", static_cast<void*>(this), kGetUrl,
                   static_cast<void*>(worker.get()));
    } else {
        Logger_Log("[ERROR](%p)%s. Can not connect new webSocketWorker (%p)\n", static_cast<void*>(this), kGetUrl,
                   static_cast<void*>(worker.get()));
        // A connection that opened but took no hello is not left dangling.
        worker->setWebSocketKOVIAProtocolDelegate(nullptr);
        worker->close();
    }
    finish();
}

void AppDelegate::didOpen(WebSocketKOVIA*)
{
    static const char* const logName = "APPDelegate::didOpen()";
    Logger_Log("%s.[ENTER]\n", logName);
    if (!activeConnections && statusMenu != nullptr) {
        auto* entry = new QAction(tr("Active connections"), statusMenu);
        QList<QAction*> actions = statusMenu->actions();
        statusMenu->insertAction(actions.isEmpty() ? nullptr : actions.first(), entry);
        activeConnections = entry;
    }
    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::didCloseWebSocketWithCode(WebSocketKOVIA* worker, qint64, const QString&, bool)
{
    static const char* const logName = "APPDelegate::didCloseWebSocketWithCode()";
    Logger_Log("%s.[ENTER]\n", logName);
    Logger_Log("%s.Removing worker.\n", logName);
    removeWorker(worker);
    if (webSocketWorkers.isEmpty() && activeConnections) {
        statusMenu->removeAction(activeConnections);
        delete activeConnections.data();
        activeConnections = nullptr;
    }
    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::removeWorker(WebSocketKOVIA* worker)
{
    webSocketWorkers.removeIf([worker](const std::shared_ptr<WebSocketKOVIA>& held) { return held.get() == worker; });
    workerCount = webSocketWorkers.size();
}

void AppDelegate::closeApplication()
{
    static const char* const logName = "APPDelegate::closeApplication()";
    Logger_Log("%s.[ENTER]\n", logName);
    Logger_Log("%s.Closing existing connections...\n", logName);
    stopRequests = true;
    // A close may be reported at once and remove its worker from the list: walk a copy.
    const auto workers = webSocketWorkers;
    for (const auto& worker : workers)
        worker->close();
    try {
        shutdownThreads.emplace_back([this] { RunGuarded("APPDelegate::CleanupOnQuitThread()", [this] { CleanupOnQuitThread(); }); });
    } catch (const std::system_error&) {
        // No thread for the wait: quit from here; shutdown must not be lost.
        Logger_Log("[ERROR]%s. Can not start the shutdown thread.\n", logName);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::CleanupOnQuitThread()
{
    static const char* const logName = "APPDelegate::CleanupOnQuitThread()";
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(10ms);
    Logger_Log("%s.[ENTER]\n", logName);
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
            TokensToolsPKCS11::Finalize();
            Logger_Log("Application terminated\n");
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    Logger_Log("%s.[EXIT]\n", logName);
}
