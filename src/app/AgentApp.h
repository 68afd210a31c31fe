#pragma once

#include "app/ui/ConsentDialog.h"
#include "connection/ConnectionListener.h"

#include <QAction>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ConnectionListModel;
struct LaunchRequest;
struct RuntimeParams;
class AboutDialog;
class QAction;
class QMenu;
class QSystemTrayIcon;
class ServerConsent;
class ServerConnection;
namespace ServerPolicy {
struct Rules;
}

// The application object: start-up and shutdown, launch requests, the list of live connections,
// the tray icon with its menu (About, Quit and, while connections live, Active connections) and
// the dialogs they open. Everything but the shutdown thread runs on the main thread.
class AgentApp : public QObject, public ConnectionListener {
    Q_OBJECT
public:
    explicit AgentApp(QMenu* statusMenu, QObject* parent = nullptr);
    ~AgentApp() override;

    // Sets up the tray icon and the menu entries; once, before start-up.
    void setUpTray();
    // Reads the configuration, loads the modules and installs the PIN question's handlers.
    void launch();
    // The configuration connections are made with: what launch() read, or until then the agent's
    // name, version and system alone. Changed only before links arrive (a test, a tool).
    RuntimeParams& configuration() { return *settings; }
    const RuntimeParams& configuration() const { return *settings; }

    // A launch request: the whole "quorvane" link as delivered.
    void getUrl(const QString& link);
    // The desktop's activation token for the next link (handed over with it), or empty.
    void setActivation(const QString& token) { nextActivation = token; }

    // Begins the shutdown and returns at once.
    void closeApplication();
    // Waits for the shutdown threads, which have queued their last task once the event loop ends.
    void joinShutdownThreads();

    void showAbout();
    void quitFromMenu();
    // The Active connections entry: shows the dialog and returns when it has closed.
    void showActiveConnections();
    // The Trusted servers entry: shows the list of always allowed servers, with Remove.
    void showTrustedServers();
    // A window of the tray menu by its name on the command line: "connections",
    // "trusted-servers" or "about".
    void showWindow(const QString& window);

    // One line per fatal configuration error of the start-up (each also went to stderr); the
    // process then ends with status 1.
    const QStringList& startupErrors() const { return fatalErrors; }
    // One line per live connection (address, protocol, task, each escaped; never a key), for
    // `quorvane --status`.
    QString statusReport() const;

    void didCloseWebSocketWithCode(ServerConnection* worker, qint64 code, const QString& reason,
                                   bool wasClean) override;
    void didOpen(ServerConnection* worker) override;
    void didStart(ServerConnection* started, bool connected) override;

    const QList<std::shared_ptr<ServerConnection>>& workers() const { return webSocketWorkers; }
    ConnectionListModel& connectionList() const { return *connections; }
    QAction* activeConnectionsEntry() const { return activeConnections; }
    QAction* aboutEntry() const { return menuItemAbout; }
    QAction* quitEntry() const { return menuItemQuit; }
    QAction* trustedServersEntry() const { return menuItemTrustedServers; }
    ServerConsent& serverConsent() const { return *consent; }
    AboutDialog* aboutDialog() const { return panelAboutDialog.get(); }
    QSystemTrayIcon* trayIcon() const { return statusItem; }

private:
    void handleLaunchRequest(const QString& link);
    // The checks of a launch request, in order; each logs why it refuses.
    bool linkComplete(const LaunchRequest& request);
    bool linkProtocolUsable(const LaunchRequest& request);
    bool serverAllowed(const LaunchRequest& request, const ServerPolicy::Rules& rules);
    // True when the server may be connected at once; otherwise the user is asked (the link then
    // waits for the answer) or the link is refused.
    bool connectsNow(const std::shared_ptr<const LaunchRequest>& request, const ServerPolicy::Rules& rules);
    void cleanupOnQuitThread();
    void removeWorker(ServerConnection* worker);
    void tellFirstConnection(const ServerConnection& worker);
    // Connects a worker whose link passed every check.
    void startWorker(const std::shared_ptr<ServerConnection>& worker);
    // The user's answer for a link that waited for it.
    void consented(const std::shared_ptr<const LaunchRequest>& request, ConsentAnswer answer);
    void removeActiveConnectionsEntryWhenIdle();
    void fatalConfigurationError(const std::string& reason);
    // The way signing threads ask for a PIN: the dialog, or the configured pinentry program.
    void installPinEntry(const char* logName);
    // Tells the user, where there is a tray, that a smart-card module stopped or resumed answering.
    void installModuleNotices();
    void showModuleNotice(const QString& module, bool responsive);

    // Shared with every connection made under it: a launch makes a new one, never changes it.
    std::shared_ptr<RuntimeParams> settings;
    QMenu* statusMenu;
    QSystemTrayIcon* statusItem = nullptr;
    // Without a tray the first connection of the session is told by a desktop notification.
    bool connectionTold = false;
    QString nextActivation;
    QPointer<QAction> menuItemAbout;
    QPointer<QAction> menuItemQuit;
    QPointer<QAction> menuItemTrustedServers;
    std::unique_ptr<ServerConsent> consent;
    std::unique_ptr<AboutDialog> panelAboutDialog;
    QList<std::shared_ptr<ServerConnection>> webSocketWorkers;
    // Workers still connecting: they join webSocketWorkers once their hello has gone out.
    std::vector<std::shared_ptr<ServerConnection>> opening;
    // Every change of webSocketWorkers goes through the model, so the dialog's table follows it.
    std::unique_ptr<ConnectionListModel> connections;
    QStringList fatalErrors;
    std::atomic<qsizetype> workerCount {0}; // read by the shutdown thread
    QPointer<QAction> activeConnections;
    bool stopRequests = false;
    // Joined on destruction, so no shutdown thread outlives the application object.
    std::vector<std::thread> shutdownThreads;
};
