/*
 * Sets up the tray icon and its status menu, and connects each menu action to the dialog it opens.
 * The menu is built even where no tray icon is made, so showWindow can still open the same dialogs
 * when asked from the command line. An "Active connections" entry is put at the top of the menu
 * when a connection opens, and is dropped once the worker list is empty. Reports about smart card
 * modules arrive on other threads; they are queued to the main thread, where showModuleNotice
 * shows them as tray messages when the tray supports it.
 */
#include "app/AppDelegate.h"

#include "app/PanelAboutController.h"
#include "app/PanelActiveConnectionsController.h"
#include "app/PanelTrustedServersController.h"
#include "app/Texts.h"
#include "token/TokensToolsPKCS11.h"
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
constexpr const char* kContext = "AppDelegate";

// The menu's texts have no default: without a translation the entry is blank.
QString MenuText(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowEmpty);
}
} // namespace

void AppDelegate::awakeFromNib()
{
    static const char* const logName = "APPDelegate::awakeFromNib()";
    const QIcon icon(QStringLiteral(":/icons/quorvane.svg"));
    // Without any desktop (the offscreen platform of servers and tests) there is nothing to show
    // an icon on; the menu is still built, for the same actions.
    const QString platform = QGuiApplication::platformName();
    // The tray icon is made on every platform but these two. Otherwise statusItem stays null, and
    // every later use checks for that.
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
    // The About dialog is made once and kept, so each KOVIAAbout reuses it. The other dialogs are
    // built afresh on each request.
    panelAboutDialog = std::make_unique<PanelAboutController>();
    panelAboutDialog->setWindowIcon(icon);
    // The warning is logged both when no icon was made and when the platform reports no tray.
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

void AppDelegate::showWindow(const QString& window)
{
    Logger_Log("APPDelegate::showWindow(). %s asked for on the command line.\n", window.toUtf8().constData());
    // A window name that matches none of these is only logged.
    if (window == QLatin1String("connections"))
        showActiveConnections();
    else if (window == QLatin1String("trusted-servers"))
        showTrustedServers();
    else if (window == QLatin1String("about"))
        KOVIAAbout();
}

void AppDelegate::KOVIAQuit()
{
    closeApplication();
}

void AppDelegate::showActiveConnections()
{
    RunGuarded("APPDelegate::showActiveConnections()", [this] {
        // Once ShowConnectionsDialog returns, the entry is dropped if every connection closed
        // while the dialog was shown.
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

void AppDelegate::removeActiveConnectionsEntryWhenIdle()
{
    // This can run from the entry's own triggered slot, so the action is deleted later by the
    // event loop rather than at once. The QPointer is cleared now, so didOpen will make a new
    // entry.
    if (webSocketWorkers.isEmpty() && activeConnections) {
        if (statusMenu != nullptr)
            statusMenu->removeAction(activeConnections);
        activeConnections->deleteLater();
        activeConnections = nullptr;
    }
}

void AppDelegate::didOpen(WebSocketKOVIA*)
{
    const LogScope scope("APPDelegate::didOpen()", LogScope::Mark::Bare);
    // Only the first open creates the entry. Later opens find activeConnections set and add
    // nothing.
    if (!activeConnections && statusMenu != nullptr) {
        auto* entry = new QAction(MenuText("Active connections"), statusMenu);
        connect(entry, &QAction::triggered, this, &AppDelegate::showActiveConnections);
        QList<QAction*> actions = statusMenu->actions();
        // The entry is inserted before the first existing action, so it becomes the menu's top
        // entry. With an empty menu it is appended.
        statusMenu->insertAction(actions.isEmpty() ? nullptr : actions.first(), entry);
        activeConnections = entry;
    }
}

void AppDelegate::InstallModuleNotices()
{
    // Called from the watchdog's or a message thread: the notice is shown on the main thread, if
    // the application object still lives by then.
    QPointer<AppDelegate> self(this);
    // The listener captures a QPointer rather than this, so a report that arrives after the
    // application object is gone finds self null and is dropped.
    TokensToolsPKCS11::SetResponsivenessListener([self](const std::string& path, bool responsive) {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr)
            return;
        const QString module = QString::fromStdString(path);
        // The call is queued to the application object, whose thread is the main thread. module is
        // captured by value because path belongs to the caller.
        QMetaObject::invokeMethod(
            application,
            [self, module, responsive] {
                if (self)
                    RunGuarded("APPDelegate::showModuleNotice()", [&] { self->showModuleNotice(module, responsive); });
            },
            Qt::QueuedConnection);
    });
}

void AppDelegate::showModuleNotice(const QString& module, bool responsive)
{
    // Without a tray icon, or without balloon support, the notice is dropped silently.
    if (statusItem == nullptr || !QSystemTrayIcon::supportsMessages())
        return;
    // These keys use ShowKey, so an untranslated notice still shows its English text, with %1
    // filled in by the module path.
    const char* key = responsive ? "Smart card module %1 responds again." : "Smart card module %1 does not respond.";
    statusItem->showMessage(QStringLiteral("Quorvane"), Texts::Text(kContext, key, Texts::Missing::ShowKey).arg(module),
                            responsive ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
}
