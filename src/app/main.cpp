#include "app/AgentApp.h"
#include "app/SignalBridge.h"
#include "app/SystemInfo.h"
#include "app/Texts.h"
#include "app/launch/CommandLine.h"
#include "app/launch/FirstRunConfiguration.h"
#include "app/launch/LinkDelivery.h"
#include "app/pin/PinDialog.h"
#include "app/pin/PinEntryProgram.h"
#include "connection/ServerConnection.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/SecureMemory.h"
#include "util/Wipe.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QIcon>
#include <QLockFile>
#include <QMenu>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Without a display the agent still runs: servers, CI and the demo are headless.
void ChooseHeadlessPlatform()
{
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr
        && std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// --help, --version, a usage error, --write-config and --forget-server need no agent: their exit
// status, or nothing for every other action.
std::optional<int> RunOneShotAction(int& argc, char* argv[], const CommandLine::Options& options)
{
    if (options.action == CommandLine::Action::Help || options.action == CommandLine::Action::Version
        || options.action == CommandLine::Action::Usage) {
        const QCoreApplication application(argc, argv);
        const QString text =
            options.action == CommandLine::Action::Version ? CommandLine::VersionText() : CommandLine::HelpText();
        if (options.action == CommandLine::Action::Usage) {
            std::fprintf(stderr, "quorvane: %s\n\n%s", options.error.toUtf8().constData(), text.toUtf8().constData());
            return 2;
        }
        std::fputs(text.toUtf8().constData(), stdout);
        return 0;
    }
    if (options.action == CommandLine::Action::WriteConfig)
        return FirstRunConfiguration::Run();
    if (options.action == CommandLine::Action::ForgetServer) {
        const QCoreApplication application(argc, argv);
        return CommandLine::RunForgetServer(options.server);
    }
    return std::nullopt;
}

bool LinkTooLong(const std::string& link)
{
    if (link.size() <= LinkDelivery::MAX_LINK_BYTES)
        return false;
    Logger_Log("[ERROR]. main(). Launch request longer than %lld bytes refused.\n",
               static_cast<long long>(LinkDelivery::MAX_LINK_BYTES));
    std::fprintf(stderr, "quorvane: a link longer than %lld bytes is refused\n",
                 static_cast<long long>(LinkDelivery::MAX_LINK_BYTES));
    return true;
}

// One agent per user and home directory: whoever holds the lock serves the socket; everyone
// else hands over the link and leaves. The exit status of a process that handed it over or
// failed to; nothing when this process holds the lock and is the agent.
std::optional<int> HandOverOrLock(QLockFile& instanceLock, const std::string& socketPath, const std::string& link)
{
    instanceLock.setStaleLockTime(0);
    for (int attempt = 0;; ++attempt) {
        if (LinkDelivery::SendLink(socketPath, link) == LinkDelivery::SendResult::Sent) {
            if (link.empty())
                std::fprintf(stderr, "quorvane: the agent is already running\n");
            return 0;
        }
        if (instanceLock.tryLock(100))
            return std::nullopt;
        // Nobody holds the lock: it can not be made (a full disk), and waiting would not help.
        if (instanceLock.error() != QLockFile::LockFailedError) {
            std::fprintf(stderr, "quorvane: can not make the lock file %s\n",
                         instanceLock.fileName().toLocal8Bit().constData());
            return 1;
        }
        if (attempt == 50) {
            std::fprintf(stderr, "quorvane: another agent is starting but does not answer\n");
            return 1;
        }
    }
}

void SetUpAgentApplication()
{
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quorvane.svg")));
    Texts::Install();
    // What the main thread logged while handling an event is in the file before it waits for the
    // next one, or goes out with the answer of the message it passed on.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     [] { Logger_FlushWhenIdle(); });
}

void ConnectAgent(AgentApp& agentApp, SignalBridge& signalBridge, LinkServer& linkServer)
{
    QObject::connect(&signalBridge, &SignalBridge::terminationRequested, &agentApp, &AgentApp::closeApplication);
    // In the order sent: a link's activation token just before the link.
    QObject::connect(&linkServer, &LinkServer::activationReceived, &agentApp, &AgentApp::setActivation,
                     Qt::QueuedConnection);
    QObject::connect(&linkServer, &LinkServer::linkReceived, &agentApp, &AgentApp::getUrl, Qt::QueuedConnection);
    QObject::connect(&linkServer, &LinkServer::quitRequested, &agentApp, &AgentApp::closeApplication,
                     Qt::QueuedConnection);
    QObject::connect(&linkServer, &LinkServer::windowRequested, &agentApp, &AgentApp::showWindow, Qt::QueuedConnection);
    linkServer.setStatusProvider([&agentApp] { return agentApp.statusReport(); });
}

void StartAgent(AgentApp& agentApp, const std::string& link)
{
    agentApp.setUpTray();
    agentApp.launch();
    {
        // The line that says the agent is up and takes links: scripts and tests wait for it.
        const LogScope started("APPDelegate::applicationDidFinishLaunching()", LogScope::Mark::Bare);
    }
    const QString platform = QGuiApplication::platformName();
    if (!agentApp.startupErrors().isEmpty() && platform != QLatin1String("offscreen")
        && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QStringLiteral("Quorvane"), agentApp.startupErrors().join(QLatin1Char('\n')));
    if (!link.empty()) {
        const QString firstLink = QString::fromStdString(link);
        QMetaObject::invokeMethod(
            &agentApp, [&agentApp, firstLink] { agentApp.getUrl(firstLink); }, Qt::QueuedConnection);
    }
}

// After the event loop: the exit status. Returns only when every message thread has ended.
int FinishAgent(AgentApp& agentApp, int status)
{
    // No signing thread may wait any longer for a PIN that nobody can give now.
    PinDialog::cancelRequests();
    PinEntryProgram::CancelRequests();
    // A start that the configuration stopped must not report success.
    if (!agentApp.startupErrors().isEmpty())
        status = 1;
    if (ServerConnection::runningMessageThreads() > 0) {
        // The bounded wait of shutdown is over but message threads still run: tearing down
        // the objects and statics they use would pull them from under those threads.
        agentApp.joinShutdownThreads();
        Logger_Log("main(). Message threads still running: the process ends without cleanup.\n");
        // Records and system log lines still waiting go out before the process ends.
        Logger_SetDeferred(false);
        closelog();
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const char* logDir = std::getenv("QUORVANE_LOG_DIR"); logDir != nullptr && *logDir != '\0')
        Logger_SetDirectory(logDir);
    CommandLine::Options options = CommandLine::Parse(argc, argv);
    std::string& link = options.link;
    const ScopedWipe wipeLink(link);
    if (const std::optional<int> status = RunOneShotAction(argc, argv, options))
        return *status;
    if (LinkTooLong(link))
        return 1;

    const std::optional<std::string> dir = LinkDelivery::PrivateDirectory();
    if (!dir) {
        std::fprintf(stderr, "quorvane: no private directory for the link socket\n");
        return 1;
    }
    Logger_SetFallbackDirectory(*dir);
    const std::string home = SystemInfo::HomeDirectory();
    const std::string socketPath = LinkDelivery::SocketPath(*dir, home);
    if (options.action == CommandLine::Action::Status)
        return CommandLine::RunStatus(socketPath);
    if (options.action == CommandLine::Action::Quit)
        return CommandLine::RunQuit(socketPath, LinkDelivery::LockPath(*dir, home));
    if (options.action == CommandLine::Action::Show)
        return CommandLine::RunShow(socketPath, options.window);

    QLockFile instanceLock(QString::fromStdString(LinkDelivery::LockPath(*dir, home)));
    if (const std::optional<int> status = HandOverOrLock(instanceLock, socketPath, link))
        return *status;

    // From here on this process is the agent: its records are written in batches.
    Logger_SetDeferred(true);
    // Before the first key or PIN is held, and before any thread is started.
    if (!SecureMemory::Init())
        Logger_Log("[WARNING]. Keys and PINs can not be kept in locked memory (RLIMIT_MEMLOCK too low); they are "
                   "still wiped after use.\n");
    ChooseHeadlessPlatform();
    openlog("quorvane", LOG_PID, LOG_USER);
    QApplication application(argc, argv);
    SetUpAgentApplication();

    LinkServer linkServer;
    if (!linkServer.listen(QString::fromStdString(socketPath))) {
        std::fprintf(stderr, "quorvane: can not listen at %s\n", socketPath.c_str());
        return 1;
    }

    int status = 0;
    {
        QMenu statusMenu;
        AgentApp agentApp(&statusMenu);
        SignalBridge signalBridge;
        ConnectAgent(agentApp, signalBridge, linkServer);
        StartAgent(agentApp, link);
        status = FinishAgent(agentApp, QApplication::exec());
    }
    // Workers released during shutdown are destroyed here, on the main thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    closelog();
    return status;
}
