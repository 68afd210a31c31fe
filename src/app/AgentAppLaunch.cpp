#include "app/AgentApp.h"

#include "app/Texts.h"
#include "app/launch/LaunchRequest.h"
#include "app/policy/ServerConsent.h"
#include "app/policy/ServerPolicy.h"
#include "app/policy/ServerText.h"
#include "app/policy/TrustedServers.h"
#include "app/ui/ConnectionListModel.h"
#include "app/ui/DesktopNotification.h"
#include "connection/ServerConnection.h"
#include "connection/ServerDisplay.h"
#include "protocol/WireNames.h"
#include "util/Guarded.h"
#include "util/Logger.h"
#include "util/RuntimeParams.h"
#include "util/Wipe.h"

#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QUrl>

#include <algorithm>
#include <utility>

// Launch requests: every check of a link comes before its worker is made, so a refused link
// never makes one; an allowed one connects at once or once the user has allowed the server.

namespace {
const char* const kGetUrl = "APPDelegate::getUrl()";

// The parsed link, its key pieces wiped with its last owner: a link that waits for the user's
// answer keeps them until then.
std::shared_ptr<const LaunchRequest> ParseLink(const std::string& text, const RuntimeParams& settings)
{
    return {new LaunchRequest(
                LaunchRequest::Parse(text, settings.simConnectToPublicEchoServer, settings.simEchoServer)),
            [](LaunchRequest* request) {
                WipeString(request->keys);
                delete request;
            }};
}

std::shared_ptr<ServerConnection> CreateWorker(const LaunchRequest& request,
                                               std::shared_ptr<const RuntimeParams> settings)
{
    std::shared_ptr<ServerConnection> worker = ServerConnection::create(std::move(settings));
    // The last good key piece is the client key.
    for (const std::string& key : request.keys)
        worker->setClientKey(key.c_str());
    worker->setUrl(*request.url);
    worker->setProtocol(*request.protocol);
    worker->setTask(*request.task);
    return worker;
}
} // namespace

void AgentApp::getUrl(const QString& link)
{
    RunGuarded(kGetUrl, [this, &link] { handleLaunchRequest(link); });
}

void AgentApp::handleLaunchRequest(const QString& link)
{
    // The token is this link's alone; a question it does not cause must not use it.
    const auto dropActivation = qScopeGuard([this] { nextActivation.clear(); });
    Logger_Log("(%p)%s.Request arrived from certain browser...[ENTER]\n", static_cast<void*>(this), kGetUrl);
    if (stopRequests) {
        Logger_Log("(%p)%s. stopRequest is set. [EXIT]\n", static_cast<void*>(this), kGetUrl);
        return;
    }

    std::string text = link.toStdString();
    // The link carries the client key.
    const ScopedWipe wipeLink(text);
    const std::shared_ptr<const LaunchRequest> request = ParseLink(text, *settings);
    const ServerPolicy::Rules rules {settings->allowInsecureServers, settings->allowedServersSet,
                                     settings->allowedServers};
    const auto finish = [this] { Logger_Log("(%p)%s.[EXIT]\n", static_cast<void*>(this), kGetUrl); };
    if (!linkComplete(*request))
        return finish();

    const std::string masked = LaunchRequest::MaskKeys(text);
    Logger_Log("(%p)%sDetect incomming request : \n\nFull url        -> %s\nServer address  -> %s\nProtocol        -> "
               "%s\nTask ID         -> %s\nKey             -> %s\n",
               static_cast<void*>(this), kGetUrl, masked.c_str(), request->url->c_str(), request->protocol->c_str(),
               request->task->c_str(), LAUNCH_KEY_MASK);
    // A link refused on the way never makes a worker.
    if (linkProtocolUsable(*request) && serverAllowed(*request, rules) && connectsNow(request, rules))
        startWorker(CreateWorker(*request, settings));
    finish();
}

bool AgentApp::linkComplete(const LaunchRequest& request)
{
    if (!request.protocol) {
        Logger_Log("[ERROR]. (%p)%s.Protocol must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return false;
    }
    if (!request.task) {
        Logger_Log("[ERROR]. (%p)%s.Task id must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return false;
    }
    if (!request.url) {
        Logger_Log("[ERROR]. (%p)%s. Server address must be present in request !\n", static_cast<void*>(this), kGetUrl);
        return false;
    }
    return true;
}

bool AgentApp::linkProtocolUsable(const LaunchRequest& request)
{
    // The signing protocol is served only where the configuration names modules for it; it
    // settles no connection key, so the key pieces do not matter to it.
    const bool signer = *request.protocol == Wire::PROTOCOL_SIGNER && settings->signerProviderCount > 0;
    if (*request.protocol != Wire::PROTOCOL_TAVIRO && !signer) {
        if (*request.protocol == Wire::PROTOCOL_SIGNER)
            Logger_Log("[ERROR]. (%p)%s.Unsupported protocol -> %s\n", static_cast<void*>(this), kGetUrl,
                       request.protocol->c_str());
        else
            Logger_Log("[ERROR]. (%p)%s.Unknown protocol -> %s\n", static_cast<void*>(this), kGetUrl,
                       request.protocol->c_str());
        return false;
    }
    if (signer)
        return true;
    if (request.keys.empty()) {
        Logger_Log("[ERROR]. (%p)%s.Client key must be present in taviro protocol !\n", static_cast<void*>(this),
                   kGetUrl);
        return false;
    }
    // One bad key spoils the request even when a later one is good.
    const bool keyBad = std::any_of(request.keys.begin(), request.keys.end(),
                                    [](const std::string& key) { return !ServerConnection::isClientKey(key.c_str()); });
    if (keyBad) {
        Logger_Log("[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n", static_cast<void*>(this),
                   kGetUrl);
        return false;
    }
    return true;
}

bool AgentApp::serverAllowed(const LaunchRequest& request, const ServerPolicy::Rules& rules)
{
    // What cannot be named to the user is never asked about nor connected to.
    if (ServerDisplay::Key(ServerDisplay::Parse(*request.url)).isEmpty()) {
        Logger_Log("[ERROR]. (%p)%s. Server address without a host that can be shown refused -> %s\n",
                   static_cast<void*>(this), kGetUrl, request.url->c_str());
        return false;
    }
    switch (ServerPolicy::Check(*request.url, rules)) {
    case ServerPolicy::Verdict::Allowed:
        break;
    case ServerPolicy::Verdict::Insecure:
        Logger_Log("[ERROR]. (%p)%s. Plain-text server address refused (ws:// only to loopback) -> %s\n",
                   static_cast<void*>(this), kGetUrl, request.url->c_str());
        return false;
    case ServerPolicy::Verdict::NotAllowed:
        Logger_Log("[ERROR]. (%p)%s. Server address not in AllowedServers refused -> %s\n", static_cast<void*>(this),
                   kGetUrl, request.url->c_str());
        return false;
    }
    return true;
}

bool AgentApp::connectsNow(const std::shared_ptr<const LaunchRequest>& request, const ServerPolicy::Rules& rules)
{
    // A server the user has not allowed yet learns nothing, not even that we exist, before the
    // answer: the link waits, and its worker is made once the server is allowed.
    if (!settings->askBeforeConnecting || !ServerPolicy::NeedsConsent(*request->url, rules))
        return true;
    const QUrl address = ServerDisplay::Parse(*request->url);
    const std::string server = ServerDisplay::Key(address).toStdString();
    if (TrustedServers::Contains(server, *request->protocol)) {
        Logger_Log("(%p)%s. Server %s is trusted for protocol %s.\n", static_cast<void*>(this), kGetUrl, server.c_str(),
                   request->protocol->c_str());
        return true;
    }
    const ServerConsent::Asked asked = consent->ask(
        address, *request->protocol, [this, request](ConsentAnswer answer) { consented(request, answer); },
        std::exchange(nextActivation, {}));
    switch (asked) {
    case ServerConsent::Asked::Asking:
    case ServerConsent::Asked::Joined:
        Logger_Log("(%p)%s. Waiting for the user to allow the server -> %s\n", static_cast<void*>(this), kGetUrl,
                   request->url->c_str());
        break;
    case ServerConsent::Asked::NoOneToAsk:
        Logger_Log("[ERROR]. (%p)%s. Server not trusted and nobody to ask (no display, no PinEntryProgram) "
                   "refused -> %s\n",
                   static_cast<void*>(this), kGetUrl, request->url->c_str());
        break;
    case ServerConsent::Asked::TooMany:
        Logger_Log("[ERROR]. (%p)%s. Too many questions about servers open, refused -> %s\n", static_cast<void*>(this),
                   kGetUrl, request->url->c_str());
        break;
    }
    return false;
}

void AgentApp::consented(const std::shared_ptr<const LaunchRequest>& request, ConsentAnswer answer)
{
    if (stopRequests)
        return;
    if (answer == ConsentAnswer::Deny) {
        Logger_Log("[ERROR]. (%p)%s. The user did not allow the server, refused -> %s\n", static_cast<void*>(this),
                   kGetUrl, request->url->c_str());
        return;
    }
    startWorker(CreateWorker(*request, settings));
}

void AgentApp::tellFirstConnection(const ServerConnection& worker)
{
    // Where a tray shows the icon, the user can see and end connections from its menu.
    if (connectionTold || (statusItem != nullptr && QSystemTrayIcon::isSystemTrayAvailable()))
        return;
    connectionTold = true;
    const auto text = [](const char* key) { return Texts::Text("AgentApp", key, Texts::Missing::ShowKey); };
    DesktopNotification::Show(text("Quorvane is connected"),
                              text("%1 (%2) can now use your smart cards. quorvane --status lists the connections, "
                                   "quorvane --quit ends them.")
                                  .arg(QString::fromStdString(ServerDisplay::Shown(worker.getUrl())),
                                       QString::fromStdString(worker.getProtocol())));
}

void AgentApp::startWorker(const std::shared_ptr<ServerConnection>& worker)
{
    Logger_Log("(%p)%s. Request parameters ok. Start websocket worker...\n", static_cast<void*>(this), kGetUrl);
    worker->setConnectionListener(this);
    opening.push_back(worker);
    worker->startWork();
}

void AgentApp::didStart(ServerConnection* started, bool connected)
{
    const auto found =
        std::find_if(opening.begin(), opening.end(), [started](const auto& worker) { return worker.get() == started; });
    if (found == opening.end())
        return;
    const std::shared_ptr<ServerConnection> worker = *found;
    opening.erase(found);
    // A connection that opens after the quit began is not kept.
    if (connected && !stopRequests) {
        connections->append(worker);
        tellFirstConnection(*worker);
        Logger_Log("(%p)%s. New webSocketWorker (%p) connected\n", static_cast<void*>(this), kGetUrl,
                   static_cast<void*>(worker.get()));
    } else {
        Logger_Log("[ERROR](%p)%s. Can not connect new webSocketWorker (%p)\n", static_cast<void*>(this), kGetUrl,
                   static_cast<void*>(worker.get()));
        // A connection that opened but took no hello is not left dangling.
        worker->setConnectionListener(nullptr);
        worker->close();
    }
}
