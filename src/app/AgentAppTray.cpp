/*
 * Builds the tray icon and its menu for AgentApp, opens the about, trusted-servers and
 * active-connections dialogs from menu actions or from a window name given on the command line,
 * and shows smart card module notices as tray messages. setUpTray adds the fixed menu entries.
 * didOpen inserts an "Active connections" entry at the top when a connection opens, and
 * removeActiveConnectionsEntryWhenIdle drops it once webSocketWorkers is empty.
 * installModuleNotices registers a listener that may run on other threads and hands each notice to
 * the main thread.
 */
#include "app/AgentApp.h"

#include "app/Texts.h"
#include "app/ui/AboutDialog.h"
#include "app/ui/ActiveConnectionsDialog.h"
#include "app/ui/TrustedServersDialog.h"
#include "token/ModuleRegistry.h"
#include "util/Guarded.h"
#include "util/LogScope.h"
#include "util/Logger.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

// The tray icon, its menu and the dialogs it opens, and the notices shown on the icon.

namespace {
// Translation context for every Texts lookup in this file, menu entries and module notices alike.
constexpr const char* kContext = "AgentApp";

// The menu's texts have no default: without a translation the entry is blank.
QString MenuText(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowEmpty);
}
} // namespace

void AgentApp::setUpTray()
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
    // With a null statusMenu none of the three actions is created, and the dialogs can then only
    // be reached through showWindow.
    if (statusMenu != nullptr) {
        menuItemAbout = statusMenu->addAction(MenuText("About..."));
        menuItemTrustedServers = statusMenu->addAction(MenuText("Trusted servers..."));
        menuItemQuit = statusMenu->addAction(MenuText("Quit"));
        connect(menuItemAbout, &QAction::triggered, this, &AgentApp::showAbout);
        connect(menuItemTrustedServers, &QAction::triggered, this, &AgentApp::showTrustedServers);
        connect(menuItemQuit, &QAction::triggered, this, &AgentApp::quitFromMenu);
    }
    // The about dialog is made even without a tray icon, so showAbout called through showWindow
    // still has a dialog to show.
    panelAboutDialog = std::make_unique<AboutDialog>();
    panelAboutDialog->setWindowIcon(icon);
    // One warning covers both cases: a platform where no icon was made, and a desktop whose tray
    // is not available.
    if (statusItem == nullptr || !QSystemTrayIcon::isSystemTrayAvailable())
        Logger_Log("%s.[WARNING]. No system tray on this desktop: quorvane --status and quorvane --quit offer what its "
                   "menu would.\n",
                   logName);
    if (statusItem != nullptr)
        statusItem->show();
}

void AgentApp::showAbout()
{
    RunGuarded("APPDelegate::KOVIAAbout()", [this] { panelAboutDialog->showAboutDialog(); });
}

// A name other than the three below is only logged and opens nothing; "connections", for example,
// opens the active connections dialog.
void AgentApp::showWindow(const QString& window)
{
    Logger_Log("APPDelegate::showWindow(). %s asked for on the command line.\n", window.toUtf8().constData());
    if (window == QLatin1String("connections"))
        showActiveConnections();
    else if (window == QLatin1String("trusted-servers"))
        showTrustedServers();
    else if (window == QLatin1String("about"))
        showAbout();
}

void AgentApp::quitFromMenu()
{
    closeApplication();
}

// The dialog lives on the stack and is shown from here. Afterwards the menu entry is dropped if
// every connection closed while it was open.
void AgentApp::showActiveConnections()
{
    RunGuarded("APPDelegate::showActiveConnections()", [this] {
        ActiveConnectionsDialog dialog(*connections);
        dialog.setWindowIcon(QIcon(QStringLiteral(":/icons/quorvane.svg")));
        dialog.showConnectionsDialog();
        removeActiveConnectionsEntryWhenIdle();
    });
}

void AgentApp::showTrustedServers()
{
    RunGuarded("APPDelegate::showTrustedServers()", [] {
        TrustedServersDialog dialog;
        dialog.setWindowIcon(QIcon(QStringLiteral(":/icons/quorvane.svg")));
        dialog.showTrustedServersDialog();
    });
}

// deleteLater rather than delete, because this can run from the triggered slot of the very entry
// being removed, via showActiveConnections.
void AgentApp::removeActiveConnectionsEntryWhenIdle()
{
    if (webSocketWorkers.isEmpty() && activeConnections) {
        if (statusMenu != nullptr)
            statusMenu->removeAction(activeConnections);
        activeConnections->deleteLater();
        activeConnections = nullptr;
    }
}

void AgentApp::didOpen(ServerConnection*)
{
    const LogScope scope("APPDelegate::didOpen()", LogScope::Mark::Bare);
    // Only one entry is made. It is parented to statusMenu, and it goes before the first existing
    // action so it heads the menu; in an empty menu, a null position appends it.
    if (!activeConnections && statusMenu != nullptr) {
        auto* entry = new QAction(MenuText("Active connections"), statusMenu);
        connect(entry, &QAction::triggered, this, &AgentApp::showActiveConnections);
        QList<QAction*> actions = statusMenu->actions();
        statusMenu->insertAction(actions.isEmpty() ? nullptr : actions.first(), entry);
        activeConnections = entry;
    }
}

void AgentApp::installModuleNotices()
{
    // Called from the watchdog's or a message thread: the notice is shown on the main thread, if
    // the application object still lives by then.
    QPointer<AgentApp> self(this);
    ModuleRegistry::SetResponsivenessListener([self](const std::string& path, bool responsive) {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr)
            return;
        const QString module = QString::fromStdString(path);
        QMetaObject::invokeMethod(
            application,
            [self, module, responsive] {
                // If AgentApp was destroyed between posting and running, the guarded pointer is
                // null and the notice is dropped.
                if (self)
                    RunGuarded("APPDelegate::showModuleNotice()", [&] { self->showModuleNotice(module, responsive); });
            },
            Qt::QueuedConnection);
    });
}

// Without a tray icon, or without message support, notices are dropped. ShowKey keeps an
// untranslated key, so %1 still receives the module path; a responsive module is shown as
// Information, an unresponsive one as Warning.
void AgentApp::showModuleNotice(const QString& module, bool responsive)
{
    if (statusItem == nullptr || !QSystemTrayIcon::supportsMessages())
        return;
    const char* key = responsive ? "Smart card module %1 responds again." : "Smart card module %1 does not respond.";
    statusItem->showMessage(QStringLiteral("Quorvane"), Texts::Text(kContext, key, Texts::Missing::ShowKey).arg(module),
                            responsive ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
}
