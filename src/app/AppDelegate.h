#pragma once

#include "connection/WebSocketWorkerProtocol.h"

#include <QAction>
#include <QList>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QAction;
class QMenu;
class WebSocketKOVIA;

// The application object: start-up and shutdown, launch requests, the list of live connections
// and the "Active connections" entry of the status menu. Everything but the shutdown thread runs
// on the main thread.
class AppDelegate : public QObject, public WebSocketWorkerProtocol {
    Q_OBJECT
public:
    explicit AppDelegate(QMenu* statusMenu, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();

    // A launch request: the whole "quorvane" link as delivered.
    void getUrl(const QString& link);

    // Begins the shutdown and returns at once.
    void closeApplication();

    void didCloseWebSocketWithCode(WebSocketKOVIA* worker, qint64 code, const QString& reason,
                                   bool wasClean) override;
    void didOpen(WebSocketKOVIA* worker) override;

    const QList<std::shared_ptr<WebSocketKOVIA>>& workers() const { return webSocketWorkers; }
    QAction* activeConnectionsEntry() const { return activeConnections; }

private:
    void handleLaunchRequest(const QString& link);
    void CleanupOnQuitThread();
    void removeWorker(WebSocketKOVIA* worker);

    QMenu* statusMenu;
    QList<std::shared_ptr<WebSocketKOVIA>> webSocketWorkers;
    std::atomic<qsizetype> workerCount {0}; // read by the shutdown thread
    QPointer<QAction> activeConnections;
    bool stopRequests = false;
    // Joined on destruction, so no shutdown thread outlives the application object.
    std::vector<std::thread> shutdownThreads;
};
