/*
 * Runs the agent's lifetime: it reads the configuration at launch and checks each launch link's
 * fields and server policy. It turns the link into a WebSocketKOVIA worker, optionally after the
 * user consents, tracks live workers in a list model and tears everything down on quit. Control
 * goes getUrl, handleLaunchRequest, then consent->ask and consented when a question is needed,
 * then startWorker; workers report back through didOpen and didCloseWebSocketWithCode, which
 * update the list and the tray menu's "Active connections" entry. webSocketWorkers belongs to the
 * main thread, and the atomic workerCount mirrors its size for the shutdown thread.
 * closeApplication sets stopRequests, withdraws pending PIN and consent questions, closes workers
 * and starts a thread that waits up to about a second before finalizing the token layer and
 * quitting.
 */
#include "app/AppDelegate.h"

#include "app/Configuration.h"
#include "app/ConnectionListModel.h"
#include "app/LaunchRequest.h"
#include "app/PanelAboutController.h"
#include "app/PanelActiveConnectionsController.h"
#include "app/PanelTrustedServersController.h"
#include "app/PanelVerifyCredentialController.h"
#include "app/PinEntryProgram.h"
#include "app/ServerConsent.h"
#include "app/ServerPolicy.h"
#include "app/ServerText.h"
#include "app/SystemInfo.h"
#include "app/Texts.h"
#include "app/TrustedServers.h"
#include "connection/WebSocketKOVIA.h"
#include "protocol/KOVIA.h"
#include "token/PanelVerifyCredential.h"
#include "token/TokensToolsPKCS11.h"
#include "util/Guarded.h"
#include "util/Logger.h"
#include "util/RuntimeParams.h"
#include "util/TextEscape.h"
#include "util/Wipe.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace {
const char* const kGetUrl = "APPDelegate::getUrl()";
// Translation context for this file's menu entries and module notices.
constexpr const char* kContext = "AppDelegate";

// The menu's texts have no default: without a translation the entry is blank.
QString MenuText(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowEmpty);
}
} // namespace

// The list model is built over webSocketWorkers, and each change it signals refreshes workerCount
// from that list.
AppDelegate::AppDelegate(QMenu* statusMenu, QObject* parent)
    : QObject(parent)
    , statusMenu(statusMenu)
    , consent(std::make_unique<ServerConsent>())
    , connections(std::make_unique<ConnectionListModel>(webSocketWorkers))
{
    // Capacity only: more than ten workers still fit.
    webSocketWorkers.reserve(10);
    // The shutdown thread reads the count; the list itself is the main thread's.
    const auto count = [this] { workerCount = webSocketWorkers.size(); };
    // Insert, remove and reset together cover every way the model changes, so workerCount never
    // lags the list after a model update.
    connect(connections.get(), &QAbstractItemModel::rowsInserted, this, count);
    connect(connections.get(), &QAbstractItemModel::rowsRemoved, this, count);
    connect(connections.get(), &QAbstractItemModel::modelReset, this, count);
}

// Joins each thread closeApplication started. The destructor calls this so no shutdown thread
// still reads this object's members after it is gone.
void AppDelegate::joinShutdownThreads()
{
    for (std::thread& thread : shutdownThreads) {
        if (thread.joinable())
            thread.join();
    }
}

// Same tray setup as AgentApp::setUpTray: the icon only on a desktop platform, the entries only
// with a non-null statusMenu.
void AppDelegate::awakeFromNib()
{
    static const char* const logName = "APPDelegate::awakeFromNib()";
    const QIcon icon(QStringLiteral(":/icons/quorvane.svg"));
    // Without any desktop (the offscreen platform of servers and tests) there is nothing to show
    // an icon on; the menu is still built, for the same actions.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        statusItem = new QSystemTrayIcon(icon, this);
        statusItem->setToolTip(QStringLiteral("Quorvane"));
        statusItem->setContextMenu(statusMenu);
    }
    if (statusMenu != nullptr) {
        menuItemAbout = statusMenu->addAction(MenuText("About..."));
        menuItemTrustedServers = statusMenu->addAction(MenuText("Trusted servers..."));
        menuItemQuit = statusMenu->addAction(MenuText("Quit"));
        connect(menuItemAbout, &QAction::triggered, this, &AppDelegate::KOVIAAbout);
        connect(menuItemTrustedServers, &QAction::triggered, this, &AppDelegate::showTrustedServers);
        connect(menuItemQuit, &QAction::triggered, this, &AppDelegate::KOVIAQuit);
    }
    panelAboutDialog = std::make_unique<PanelAboutController>();
    panelAboutDialog->setWindowIcon(icon);
    if (statusItem == nullptr || !QSystemTrayIcon::isSystemTrayAvailable())
        Logger_Log("%s.[WARNING]. No system tray on this desktop: quorvane --status and quorvane --quit offer what its "
                   "menu would.\n",
                   logName);
    if (statusItem != nullptr)
        statusItem->show();
}

void AppDelegate::KOVIAAbout()
{
    RunGuarded("APPDelegate::KOVIAAbout()", [this] { panelAboutDialog->ShowAboutDialog(); });
}

// The Quit entry starts the same shutdown as a fatal configuration error.
void AppDelegate::KOVIAQuit()
{
    closeApplication();
}

void AppDelegate::showActiveConnections()
{
    RunGuarded("APPDelegate::showActiveConnections()", [this] {
        PanelActiveConnectionsController dialog(*connections);
        dialog.setWindowIcon(QIcon(QStringLiteral(":/icons/quorvane.svg")));
        dialog.ShowConnectionsDialog();
        removeActiveConnectionsEntryWhenIdle();
    });
}

void AppDelegate::showTrustedServers()
{
    RunGuarded("APPDelegate::showTrustedServers()", [] {
        PanelTrustedServersController dialog;
        dialog.setWindowIcon(QIcon(QStringLiteral(":/icons/quorvane.svg")));
        dialog.ShowTrustedServersDialog();
    });
}

// deleteLater, because this can run from the triggered slot of the entry itself.
void AppDelegate::removeActiveConnectionsEntryWhenIdle()
{
    if (webSocketWorkers.isEmpty() && activeConnections) {
        if (statusMenu != nullptr)
            statusMenu->removeAction(activeConnections);
        activeConnections->deleteLater();
        activeConnections = nullptr;
    }
}

// One line per worker: escaped URL, protocol and task separated by tabs, each line ending in a
// newline. With no workers the report is empty.
QString AppDelegate::statusReport() const
{
    // The fields come from the link: escaped, none can forge a line or reach the terminal raw.
    const auto field = [](const std::string& text) { return QString::fromStdString(TextEscape::ForTerminal(text)); };
    QString report;
    for (const auto& worker : webSocketWorkers)
        report +=
            field(worker->getUrl()) + '\t' + field(worker->getProtocol()) + '\t' + field(worker->getTask()) + '\n';
    return report;
}

// Prints "<configuration file>: <reason>" to stderr, keeps the same line in fatalErrors, and then
// begins the normal shutdown.
void AppDelegate::fatalConfigurationError(const std::string& reason)
{
    // The log has the details; a person starting the agent must see it failed and why.
    const QString line = QString::fromStdString(runtimeParams.configurationFile + ": " + reason);
    std::fprintf(stderr, "quorvane: %s\n", line.toUtf8().constData());
    fatalErrors.append(line);
    closeApplication();
}

// Joining comes first, so the shutdown thread is done with this object before the workers'
// delegate is cleared.
AppDelegate::~AppDelegate()
{
    joinShutdownThreads();
    // Workers may outlive this object until the main thread deletes them; they must not report
    // to it any more.
    for (const auto& worker : webSocketWorkers)
        worker->setWebSocketKOVIAProtocolDelegate(nullptr);
}

// All state is reset first, so launching again starts from a clean slate. The readers below fill
// runtimeParams in order; modules and their call bound come before TokensToolsPKCS11::Initialize,
// and the PIN entry program is read before InstallPinEntry and the consent object use it.
void AppDelegate::applicationWillFinishLaunching()
{
    static const char* const logName = "APPDelegate::applicationWillFinishLaunching()";
    Logger_Log("%s.[ENTER]\n", logName);

    runtimeParams = RuntimeParams {};
    connections->closeAll();
    webSocketWorkers.reserve(10);
    workerCount = 0;
    activeConnections = nullptr;
    stopRequests = false;
    fatalErrors.clear();

    runtimeParams.version = SystemInfo::Version();
    runtimeParams.system = SystemInfo::SystemText();
    runtimeParams.name = "Quorvane";
    const std::string home = SystemInfo::HomeDirectory();
    Logger_Log("%s.User home directory is %s\n", logName, home.c_str());
    runtimeParams.configurationFile = home + "/Quorvane.xml";
    const char* file = runtimeParams.configurationFile.c_str();

    Configuration::PlistPtr root;
    const auto fatal = [this](const std::string& reason) { fatalConfigurationError(reason); };
    // NotFound returns at once, after fatal has already started shutdown. InvalidStructure also
    // starts shutdown but goes on to the readers below with root as ReadFile left it.
    switch (Configuration::ReadFile(runtimeParams.configurationFile, root)) {
    case Configuration::ReadResult::NotFound:
        Logger_Log("%s.[ERROR]. Configuration file %s not found.\n", logName, file);
        fatal("no such file (it names the PKCS#11 modules of the smart cards; write a first one with: quorvane "
              "--write-config)");
        Logger_Log("%s.[EXIT]\n", logName);
        return;
    case Configuration::ReadResult::InvalidStructure:
        Logger_Log("%s.[ERROR]. Configuration file %s has invaid structure.\n", logName, file);
        fatal("not a property list (XML or binary)");
        break;
    case Configuration::ReadResult::Ok:
        break;
    }

    Configuration::ReadModules(root.get(), runtimeParams, logName, fatal);
    Configuration::ReadModuleTimeout(root.get(), runtimeParams, logName);
    InstallModuleNotices();
    // A positive ModuleTimeout is used as is, e.g. 30 gives a 30-second bound; zero or a negative
    // value gives DEFAULT_CALL_BOUND.
    TokensToolsPKCS11::SetCallBound(runtimeParams.moduleTimeoutSeconds > 0
                                        ? std::chrono::seconds(runtimeParams.moduleTimeoutSeconds)
                                        : TokensToolsPKCS11::DEFAULT_CALL_BOUND);
    TokensToolsPKCS11::Initialize(runtimeParams.modulePaths, runtimeParams.modulePathCount);
    Configuration::ReadProtocolTaviro(root.get(), runtimeParams, logName, fatal);
    Configuration::ReadProtocolSigner(root.get(), runtimeParams, logName, fatal);
    Configuration::ReadPinEntryProgram(root.get(), runtimeParams);
    InstallPinEntry(logName);
    Configuration::ReadServerPolicy(root.get(), runtimeParams, logName);
    // The consent object gets the same program, so questions about servers can be asked through it
    // as well as by dialog.
    consent->setPinEntryProgram(runtimeParams.pinEntryProgram);
    if (!runtimeParams.askBeforeConnecting)
        Logger_Log("%s. AskBeforeConnecting is off: servers outside loopback connect without a question.\n", logName);

    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::InstallModuleNotices()
{
    // Called from the watchdog's or a message thread: the notice is shown on the main thread, if
    // the application object still lives by then.
    QPointer<AppDelegate> self(this);
    TokensToolsPKCS11::SetResponsivenessListener([self](const std::string& path, bool responsive) {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr)
            return;
        const QString module = QString::fromStdString(path);
        QMetaObject::invokeMethod(
            application,
            [self, module, responsive] {
                // The guarded pointer is null if AppDelegate was destroyed before the queued call
                // ran; the notice is then dropped.
                if (self)
                    RunGuarded("APPDelegate::showModuleNotice()", [&] { self->showModuleNotice(module, responsive); });
            },
            Qt::QueuedConnection);
    });
}

void AppDelegate::showModuleNotice(const QString& module, bool responsive)
{
    // Without a tray icon, or without message support, the notice is dropped; ShowKey keeps an
    // untranslated key, so %1 still receives the path.
    if (statusItem == nullptr || !QSystemTrayIcon::supportsMessages())
        return;
    const char* key = responsive ? "Smart card module %1 responds again." : "Smart card module %1 does not respond.";
    statusItem->showMessage(QStringLiteral("Quorvane"), Texts::Text(kContext, key, Texts::Missing::ShowKey).arg(module),
                            responsive ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
}

// Both PIN channels accept requests again at each launch, pairing the CancelRequests calls in
// closeApplication. An empty program path selects the dialog handlers; otherwise both handlers run
// the program, whose path the lambdas capture by copy.
void AppDelegate::InstallPinEntry(const char* logName)
{
    PanelVerifyCredentialController::AcceptRequests();
    PinEntryProgram::AcceptRequests();
    // The signing thread asks for its texts; the catalogue is only read meanwhile.
    PanelVerifyCredential::SetTextLookup([](const char* key) {
        return Texts::Text("PanelVerifyCredentialController", key, Texts::Missing::ShowKey).toStdString();
    });
    // A closing connection withdraws its questions, whichever way they are asked.
    PanelVerifyCredential::SetCanceller([](const void* owner) {
        PanelVerifyCredentialController::CancelRequestsOf(owner);
        PinEntryProgram::CancelRequestsOf(owner);
    });
    if (runtimeParams.pinEntryProgram.empty()) {
        PanelVerifyCredential::SetHandler(&PanelVerifyCredentialController::VerifyPIN);
        PanelVerifyCredential::SetNoticeHandler(&PanelVerifyCredentialController::ShowNotice);
        return;
    }
    Logger_Log("%s. Signing PINs are asked for by the PIN entry program %s\n", logName,
               runtimeParams.pinEntryProgram.c_str());
    PanelVerifyCredential::SetHandler(
        [program = runtimeParams.pinEntryProgram](const PanelVerifyCredential::PinRequest& request, char* pin) {
            // given stays false unless GetPin returns, so anything that stops it from returning
            // counts as no PIN.
            bool given = false;
            RunGuarded("PinEntryProgram::GetPin()", [&] { given = PinEntryProgram::GetPin(program, request, pin); });
            return given;
        });
    PanelVerifyCredential::SetNoticeHandler(
        [program = runtimeParams.pinEntryProgram](const PanelVerifyCredential::PinRequest& request) {
            // close stays empty unless ShowNotice returns a closer.
            std::function<void()> close;
            RunGuarded("PinEntryProgram::ShowNotice()", [&] { close = PinEntryProgram::ShowNotice(program, request); });
            return close;
        });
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
    // Once shutdown has begun, new links are ignored, so no worker starts while others are being
    // closed.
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
    // Any key piece sets keySeen, and one failing piece sets keyBad for good: keys {valid,
    // invalid} and {invalid, valid} are both rejected.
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
    // Protocol, task and URL are checked in that order. The first one missing is logged and ends
    // the request, and the worker is never started.
    if (!request.protocol) {
        Logger_Log("[ERROR]. (%p)%s.Protocol must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return finish();
    }
    if (!request.task) {
        Logger_Log("[ERROR]. (%p)%s.Task id must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return finish();
    }
    if (!request.url) {
        Logger_Log("[ERROR]. (%p)%s. Server address must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return finish();
    }

    // The full link is logged with its keys masked, and LAUNCH_KEY_MASK is printed in place of the
    // key.
    const std::string masked = LaunchRequest::MaskKeys(text);
    Logger_Log("(%p)%sDetect incomming request : \n\nFull url        -> %s\nServer address  -> %s\nProtocol        -> "
               "%s\nTask ID         -> %s\nKey             -> %s\n",
               static_cast<void*>(this), kGetUrl, masked.c_str(), request.url->c_str(), request.protocol->c_str(),
               request.task->c_str(), LAUNCH_KEY_MASK);

    // The signing protocol is served only where the configuration names modules for it; it
    // settles no connection key, so the key pieces do not matter to it.
    const bool signer = *request.protocol == KOVIA::PROTOCOL_SIGNER && runtimeParams.signerProviderCount > 0;
    // A signing request with no signer modules configured is logged as unsupported; any other
    // string outside the two protocols is logged as unknown. Both end the request.
    if (*request.protocol != KOVIA::PROTOCOL_TAVIRO && !signer) {
        if (*request.protocol == KOVIA::PROTOCOL_SIGNER)
            Logger_Log("[ERROR]. (%p)%s.Unsupported protocol -> %s\n", static_cast<void*>(this), kGetUrl,
                       request.protocol->c_str());
        else
            Logger_Log("[ERROR]. (%p)%s.Unknown protocol -> %s\n", static_cast<void*>(this), kGetUrl,
                       request.protocol->c_str());
        return finish();
    }
    // The key checks apply only to the taviro protocol; signing requests skip them.
    if (!signer && !keySeen) {
        Logger_Log("[ERROR]. (%p)%s.Client key must be present in taviro protocol !\n", static_cast<void*>(this),
                   kGetUrl);
        return finish();
    }
    if (!signer && keyBad) {
        Logger_Log("[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n", static_cast<void*>(this),
                   kGetUrl);
        return finish();
    }

    const ServerPolicy::Rules rules {runtimeParams.allowInsecureServers, runtimeParams.allowedServersSet,
                                     runtimeParams.allowedServers};
    // Only an Allowed verdict goes on; Insecure and NotAllowed end the request with their own log
    // line.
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

    // A server the user has not allowed yet learns nothing, not even that we exist, before the
    // answer: the worker waits unconnected.
    if (runtimeParams.askBeforeConnecting && ServerPolicy::NeedsConsent(*request.url, rules)) {
        const QUrl address(QString::fromStdString(*request.url));
        const std::string server = ServerText::Key(address).toStdString();
        // A server already stored as trusted for this protocol, keyed by ServerText::Key, skips
        // the question and falls through to startWorker.
        if (TrustedServers::Contains(server, *request.protocol)) {
            Logger_Log("(%p)%s. Server %s is trusted for protocol %s.\n", static_cast<void*>(this), kGetUrl,
                       server.c_str(), request.protocol->c_str());
        } else {
            // The callback holds a copy of the worker's shared_ptr, keeping it alive until an
            // answer comes. This request ends here in every case; only the callback can start the
            // worker.
            const ServerConsent::Asked asked =
                consent->ask(address, *request.protocol,
                             [this, worker](ConsentAnswer answer) { consented(worker, answer); });
            switch (asked) {
            case ServerConsent::Asked::Asking:
            case ServerConsent::Asked::Joined:
                Logger_Log("(%p)%s. Waiting for the user to allow the server -> %s\n", static_cast<void*>(this),
                           kGetUrl, request.url->c_str());
                break;
            case ServerConsent::Asked::NoOneToAsk:
                Logger_Log("[ERROR]. (%p)%s. Server not trusted and nobody to ask (no display, no PinEntryProgram) "
                           "refused -> %s\n",
                           static_cast<void*>(this), kGetUrl, request.url->c_str());
                break;
            case ServerConsent::Asked::TooMany:
                Logger_Log("[ERROR]. (%p)%s. Too many questions about servers open, refused -> %s\n",
                           static_cast<void*>(this), kGetUrl, request.url->c_str());
                break;
            }
            return finish();
        }
    }

    startWorker(worker);
    finish();
}

// An answer arriving after shutdown began is ignored. Deny is only logged, and any other answer
// starts the worker.
void AppDelegate::consented(const std::shared_ptr<WebSocketKOVIA>& worker, ConsentAnswer answer)
{
    if (stopRequests)
        return;
    if (answer == ConsentAnswer::Deny) {
        Logger_Log("[ERROR]. (%p)%s. The user did not allow the server, refused -> %s\n", static_cast<void*>(this),
                   kGetUrl, worker->getUrl().c_str());
        return;
    }
    startWorker(worker);
}

void AppDelegate::startWorker(const std::shared_ptr<WebSocketKOVIA>& worker)
{
    Logger_Log("(%p)%s. Request parameters ok. Start websocket worker...\n", static_cast<void*>(this), kGetUrl);
    // The delegate is set before startWork, so reports such as didOpen reach this object. On
    // success, append makes the model signal, and that refreshes workerCount.
    worker->setWebSocketKOVIAProtocolDelegate(this);
    if (worker->startWork()) {
        connections->append(worker);
        Logger_Log("(%p)%s. New webSocketWorker (%p) connected\n", static_cast<void*>(this), kGetUrl,
                   static_cast<void*>(worker.get()));
    } else {
        Logger_Log("[ERROR](%p)%s. Can not connect new webSocketWorker (%p)\n", static_cast<void*>(this), kGetUrl,
                   static_cast<void*>(worker.get()));
        // A connection that opened but took no hello is not left dangling.
        worker->setWebSocketKOVIAProtocolDelegate(nullptr);
        worker->close();
    }
}

void AppDelegate::didOpen(WebSocketKOVIA*)
{
    static const char* const logName = "APPDelegate::didOpen()";
    Logger_Log("%s.[ENTER]\n", logName);
    if (!activeConnections && statusMenu != nullptr) {
        auto* entry = new QAction(MenuText("Active connections"), statusMenu);
        connect(entry, &QAction::triggered, this, &AppDelegate::showActiveConnections);
        QList<QAction*> actions = statusMenu->actions();
        statusMenu->insertAction(actions.isEmpty() ? nullptr : actions.first(), entry);
        activeConnections = entry;
    }
    Logger_Log("%s.[EXIT]\n", logName);
}

// The worker leaves the list before the menu check, so closing the last connection also removes
// the "Active connections" entry.
void AppDelegate::didCloseWebSocketWithCode(WebSocketKOVIA* worker, qint64, const QString&, bool)
{
    static const char* const logName = "APPDelegate::didCloseWebSocketWithCode()";
    Logger_Log("%s.[ENTER]\n", logName);
    Logger_Log("%s.Removing worker.\n", logName);
    removeWorker(worker);
    removeActiveConnectionsEntryWhenIdle();
    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::removeWorker(WebSocketKOVIA* worker)
{
    connections->remove(worker);
}

void AppDelegate::closeApplication()
{
    static const char* const logName = "APPDelegate::closeApplication()";
    Logger_Log("%s.[ENTER]\n", logName);
    Logger_Log("%s.Closing existing connections...\n", logName);
    stopRequests = true;
    // A signing thread waiting for a PIN ends as declined, so its connection can close; so do
    // the questions about new servers.
    PanelVerifyCredentialController::CancelRequests();
    PinEntryProgram::CancelRequests();
    consent->cancelAll();
    // A close may be reported at once and remove its worker from the list: walk a copy.
    const auto workers = webSocketWorkers;
    for (const auto& worker : workers)
        worker->close();
    // emplace_back throws std::system_error when no thread can be started. The fallback quits on
    // the main thread without the wait and without TokensToolsPKCS11::Finalize.
    try {
        shutdownThreads.emplace_back(
            [this] { RunGuarded("APPDelegate::CleanupOnQuitThread()", [this] { CleanupOnQuitThread(); }); });
    } catch (const std::system_error&) {
        // No thread for the wait: quit from here; shutdown must not be lost.
        Logger_Log("[ERROR]%s. Can not start the shutdown thread.\n", logName);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
    Logger_Log("%s.[EXIT]\n", logName);
}

void AppDelegate::CleanupOnQuitThread()
{
    static const char* const logName = "APPDelegate::CleanupOnQuitThread()";
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(10ms);
    Logger_Log("%s.[ENTER]\n", logName);
    // Up to ten checks 100 ms apart after a 10 ms pause. If workerCount reaches 0 around 250 ms,
    // the checks at about 10, 110 and 210 ms see workers, and the one at about 310 ms ends the
    // loop.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (workerCount.load() == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    Logger_Log("%s.Start application cleaning and terminating...\n", logName);
    // The queued call runs on the main thread's event loop. Finalize comes before quit even when
    // workers remain after the wait.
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
