/*
 * Parses the command line into an Options value and runs the one-shot actions that talk to an
 * agent already running. Links are picked out of argv before QCommandLineParser sees the rest, so
 * a link is never parsed as an option, and each link's text is zeroed in argv. Parse allows at
 * most one action option and none together with a link, then maps the options to one Action in a
 * fixed order. The Run functions send a control line through LinkDelivery or edit the trusted
 * servers, print the outcome and return the process exit code.
 */
#include "app/launch/CommandLine.h"
#include "connection/ServerDisplay.h"

#include "app/launch/LinkDelivery.h"
#include "app/policy/ServerText.h"
#include "app/policy/TrustedServers.h"
#include "util/Logger.h"

#include <QCommandLineParser>
#include <QLockFile>
#include <QUrl>

#include <cstdio>
#include <cstring>

namespace CommandLine {

namespace {

// Holds the parser with its options. Parse and HelpText each build one, so both use the same set
// of options.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help {{"h", "help"}, QStringLiteral("Show this help and exit.")};
    QCommandLineOption version {{"v", "version"}, QStringLiteral("Show the version and exit.")};
    QCommandLineOption status {QStringLiteral("status"),
                               QStringLiteral("List the running agent's live connections (address, protocol, task).")};
    QCommandLineOption quit {QStringLiteral("quit"),
                             QStringLiteral("Ask the running agent to shut down, as Quit in its menu does, and wait "
                                            "until it has exited.")};
    QCommandLineOption connections {QStringLiteral("connections"),
                                    QStringLiteral("Open the running agent's Active connections window, as its menu "
                                                   "does (for desktops without a tray).")};
    QCommandLineOption trustedServers {QStringLiteral("trusted-servers"),
                                       QStringLiteral("Open the running agent's Trusted servers window, as its menu "
                                                      "does.")};
    QCommandLineOption about {QStringLiteral("about"), QStringLiteral("Open the running agent's About window.")};
    // This option takes a value, shown in the help as address. Parse also picks that value out of
    // argv itself.
    QCommandLineOption forgetServer {QStringLiteral("forget-server"),
                                     QStringLiteral("Remove a server from the trusted servers (the servers allowed "
                                                    "with Always allow), so that its next link asks again."),
                                     QStringLiteral("address")};
    QCommandLineOption writeConfig {QStringLiteral("write-config"),
                                    QStringLiteral("Write a first ~/Quorvane.xml naming the smart-card modules that "
                                                   "p11-kit knows, unless the file exists.")};

    Parser()
    {
        parser.setApplicationDescription(
            QStringLiteral("Quorvane lets web applications reach the smart cards (PKCS#11 tokens) of this computer.\n"
                           "Without options it starts the agent, or hands LINK to the agent already running for this\n"
                           "user and home directory. The agent reads ~/Quorvane.xml and logs to\n"
                           "/tmp/Quorvane-YYYY-MM-DD.log."));
        // help and version are not part of the exclusive count in Parse, so they may be given with
        // another option. They win over it through the order of the checks.
        parser.addOptions({help, version, status, quit, connections, trustedServers, about, writeConfig, forgetServer});
        parser.addPositionalArgument(QStringLiteral("link"),
                                     QStringLiteral("A quorvane:// link, as a web page opens it."),
                                     QStringLiteral("[link]"));
    }
};

void Print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The UTF-8 bytes are written unchanged, whatever the C locale is.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

} // namespace

Options Parse(int argc, char* argv[])
{
    Options options;
    // QCommandLineParser treats the first element as the program name, so a fixed name is put
    // there.
    QStringList optionArguments {QStringLiteral("quorvane")};
    bool linkSeen = false;
    for (int i = 1; i < argc; ++i) {
        // Any argument starting with '-' goes to the parser; every other argument is taken as a
        // link.
        if (argv[i][0] == '-') {
            optionArguments.append(QString::fromLocal8Bit(argv[i]));
            // The option's value is an address, not a link.
            if (std::strcmp(argv[i], "--forget-server") == 0 && i + 1 < argc)
                optionArguments.append(QString::fromLocal8Bit(argv[++i]));
            continue;
        }
        // A second link sets the error but leaves the first link in options.link. Every link is
        // still zeroed.
        if (linkSeen)
            options.error = QStringLiteral("more than one link given");
        else
            options.link = argv[i];
        linkSeen = true;
        // The link's bytes in argv are overwritten with zeros after options.link has been set from
        // them.
        std::memset(argv[i], 0, std::strlen(argv[i]));
    }

    Parser parser;
    // A parse error is recorded only when no link error was set first.
    if (!parser.parser.parse(optionArguments) && options.error.isEmpty())
        options.error = parser.parser.errorText();
    // The booleans add up to the number of action options given; help and version are not among
    // them.
    const int chosen = parser.parser.isSet(parser.status) + parser.parser.isSet(parser.quit)
                       + parser.parser.isSet(parser.connections) + parser.parser.isSet(parser.trustedServers)
                       + parser.parser.isSet(parser.about) + parser.parser.isSet(parser.writeConfig)
                       + parser.parser.isSet(parser.forgetServer);
    // Example: --status with a link, or --quit with --about, fails this check and ends as Usage.
    if (options.error.isEmpty() && (chosen > 1 || (chosen == 1 && linkSeen)))
        options.error = QStringLiteral("--status, --quit, --connections, --trusted-servers, --about, --write-config "
                                       "and --forget-server take no link and not each other");
    // The first match wins: an error, then help, then version, then the single action option. With
    // none of them the action stays as Options initialises it.
    if (!options.error.isEmpty())
        options.action = Action::Usage;
    else if (parser.parser.isSet(parser.help))
        options.action = Action::Help;
    else if (parser.parser.isSet(parser.version))
        options.action = Action::Version;
    else if (parser.parser.isSet(parser.status))
        options.action = Action::Status;
    else if (parser.parser.isSet(parser.quit))
        options.action = Action::Quit;
    else if (parser.parser.isSet(parser.connections) || parser.parser.isSet(parser.trustedServers)
             || parser.parser.isSet(parser.about)) {
        options.action = Action::Show;
        // Only one of these three can be set here, because chosen is at most 1.
        options.window = parser.parser.isSet(parser.connections)      ? "connections"
                         : parser.parser.isSet(parser.trustedServers) ? "trusted-servers"
                                                                      : "about";
    } else if (parser.parser.isSet(parser.writeConfig))
        options.action = Action::WriteConfig;
    else if (parser.parser.isSet(parser.forgetServer)) {
        options.action = Action::ForgetServer;
        options.server = parser.parser.value(parser.forgetServer);
    }
    return options;
}

QString HelpText()
{
    Parser parser;
    return parser.parser.helpText();
}

QString VersionText()
{
    // The version is joined into the string literal at compile time.
    return QStringLiteral("quorvane " QUORVANE_VERSION "\n");
}

int RunStatus(const std::string& socketPath)
{
    std::string reply;
    // Only NoAgent is treated as failure. With any other result the reply is printed as it came
    // back, empty or not.
    if (LinkDelivery::SendControl(socketPath, "status", reply, 5000) == LinkDelivery::SendResult::NoAgent) {
        Print(stderr, QStringLiteral("quorvane: no agent is running\n"));
        return 1;
    }
    // The agent escapes what it reports; whatever else reached us goes nowhere near the terminal raw.
    for (char& c : reply) {
        // Example: an ESC byte or DEL becomes '?'. Tab and newline pass through, so the reply
        // keeps its layout.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
            c = '?';
    }
    // An empty reply is reported as no active connections.
    Print(stdout, reply.empty() ? QStringLiteral("No active connections\n") : QString::fromStdString(reply));
    return 0;
}

int RunShow(const std::string& socketPath, const std::string& window)
{
    std::string reply;
    if (LinkDelivery::SendControl(socketPath, "show " + window, reply, 5000) == LinkDelivery::SendResult::NoAgent) {
        Print(stderr, QStringLiteral("quorvane: no agent is running\n"));
        return 1;
    }
    // The exit code is 0 unless no agent answers; the reply itself is not inspected.
    return 0;
}

int RunForgetServer(const QString& address)
{
    // Named as the question named it: the same canonical form of scheme, host and port.
    const QString server = ServerDisplay::Key(QUrl(address.trimmed()));
    // An empty key is refused with exit code 2. The address is echoed only after cleaning and is
    // cut to 200 characters.
    if (server.isEmpty()) {
        Print(stderr, QStringLiteral("quorvane: not a server address: %1\n").arg(ServerText::Clean(address, 200)));
        return 2;
    }
    const int removed = TrustedServers::Remove(server.toStdString());
    // A negative result is reported as a write failure and zero as not trusted. Both exit with 1;
    // any other result counts as removed.
    if (removed < 0) {
        Print(stderr,
              QStringLiteral("quorvane: can not write %1\n").arg(QString::fromStdString(TrustedServers::FilePath())));
        return 1;
    }
    if (removed == 0) {
        Print(stderr, QStringLiteral("quorvane: %1 is not a trusted server\n").arg(server));
        return 1;
    }
    Logger_Log("CommandLine::RunForgetServer(). %s removed from the trusted servers.\n", server.toUtf8().constData());
    Print(stdout, QStringLiteral("quorvane: %1 is no longer trusted\n").arg(server));
    return 0;
}

int RunQuit(const std::string& socketPath, const std::string& lockPath)
{
    std::string reply;
    // The agent holds the connection until it exits; its shutdown is bounded well below this.
    if (LinkDelivery::SendControl(socketPath, "quit", reply, 60000) == LinkDelivery::SendResult::NoAgent) {
        Print(stderr, QStringLiteral("quorvane: no agent is running\n"));
        return 1;
    }
    // The instance lock is the agent's until its very end.
    QLockFile lock(QString::fromStdString(lockPath));
    // A stale lock time of 0 turns off the age-based stale check, so the lock is not taken just
    // because the agent's lock file looks old.
    lock.setStaleLockTime(0);
    // Waits up to 30 seconds. Getting the lock means the agent has let go of it; it is released at
    // once so a new agent can start.
    if (!lock.tryLock(30000)) {
        Print(stderr, QStringLiteral("quorvane: the agent did not stop in time\n"));
        return 1;
    }
    lock.unlock();
    Print(stdout, QStringLiteral("quorvane: the agent has stopped\n"));
    return 0;
}

} // namespace CommandLine
