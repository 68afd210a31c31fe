/*
 * Parses the command line into ServerSession options, reads the request script from a file or
 * standard input, and hands both to a ServerSession that writes to standard output. The session's
 * finished signal ends the Qt event loop, and its code becomes the exit status. Bad options, more
 * than one script argument or an unreadable script exit with 2 before any session exists, and a
 * failed start exits with 1 without entering the loop.
 */
#include "ServerSession.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("quorvane-server");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Reference server of the card-management and signing protocols. Listens on a loopback\n"
        "port, hands the agent a quorvane:// link (with a fresh client key for the card-management\n"
        "protocol; none for --protocol signer), checks its hello and sends the requests\n"
        "of SCRIPT (one JSON message per line; '#' starts a comment; '-' or nothing reads standard\n"
        "input), printing each response. A PIN or PUK may be written in clear as {\"encrypt\":\"1234\"}:\n"
        "it is sent encrypted under the connection key with the server's IV counter, which steps\n"
        "once per credential of every request that reaches the card, as the agent's does. Where a\n"
        "PUK may travel in clear (\"old_puk\", \"puk\"), {\"clear\":\"12345678\"} sends its Base64.\n"
        "Signing requests (get_certificate_list, sign_hash) go out as written; the agent asks the\n"
        "user, or its PinEntryProgram, for the PIN.\n"
        "Exit status: 0 done, 1 failure, 2 usage, 3 bad hello, 4 no response, 5 connection\n"
        "closed early.");
    parser.addHelpOption();
    parser.addPositionalArgument("script", "Requests, one JSON message per line.", "[SCRIPT]");
    const QCommandLineOption port({"p", "port"}, "Port to listen on (0 picks a free one).", "port", "0");
    const QCommandLineOption address("address",
                                     "Address to listen on (default 127.0.0.1). One outside loopback makes the\n"
                                     "agent ask the user first; the link is ws://, so its configuration must\n"
                                     "allow insecure servers.",
                                     "address", "127.0.0.1");
    const QCommandLineOption agent({"a", "agent"}, "Program that takes the link (default: quorvane).", "program",
                                   "quorvane");
    const QCommandLineOption printLink("print-link", "Print the link instead of running the agent with it.");
    const QCommandLineOption task({"t", "task"}, "Task identifier of the link.", "task", "quorvane-server");
    const QCommandLineOption timeout("timeout", "Seconds to wait for the agent and for each response.", "seconds",
                                     "30");
    const QCommandLineOption quiet({"q", "quiet"}, "Print only the responses.");
    const QCommandLineOption pretty("pretty", "Indent the responses for reading.");
    const QCommandLineOption protocol("protocol", "taviro (card management) or signer.", "protocol", "taviro");
    parser.addOptions({port, address, agent, printLink, task, timeout, quiet, pretty, protocol});
    parser.process(application);

    ServerSession::Options options;
    bool ok = true;
    // toUShort clears ok for text that is not a number or lies above 65535, so "--port 70000" ends
    // in the usage exit.
    options.port = parser.value(port).toUShort(&ok);
    const QHostAddress listenAddress(parser.value(address));
    // A string that is not an IP address literal leaves the QHostAddress null, which also counts
    // as a usage error.
    ok = ok && !listenAddress.isNull();
    options.address = listenAddress;
    bool timeoutOk = false;
    // Seconds become milliseconds, so the default "30" gives 30000; zero, negative or non-numeric
    // values are rejected just below.
    options.timeoutMs = parser.value(timeout).toInt(&timeoutOk) * 1000;
    const QString protocolName = parser.value(protocol);
    if (!ok || !timeoutOk || options.timeoutMs <= 0 || parser.positionalArguments().size() > 1
        || (protocolName != "taviro" && protocolName != "signer")) {
        // The help text goes to standard error, and status 2 matches the "usage" code listed in
        // the description.
        std::fprintf(stderr, "%s", parser.helpText().toUtf8().constData());
        return 2;
    }
    options.task = parser.value(task);
    // With --print-link the agent program is left empty; that option's description says the link
    // is then printed instead of run.
    options.agent = parser.isSet(printLink) ? QString() : parser.value(agent);
    options.quiet = parser.isSet(quiet);
    options.pretty = parser.isSet(pretty);
    options.signer = protocolName == "signer";

    QFile input;
    // With no positional argument the path defaults to "-", so both an omitted SCRIPT and "-" read
    // standard input.
    const QString scriptPath = parser.positionalArguments().value(0, "-");
    // The comma operator sets the file name first and then opens the named file; standard input is
    // opened from its existing handle instead.
    const bool opened = scriptPath == "-"
                            ? input.open(stdin, QIODevice::ReadOnly | QIODevice::Text)
                            : (input.setFileName(scriptPath), input.open(QIODevice::ReadOnly | QIODevice::Text));
    if (!opened) {
        std::fprintf(stderr, "quorvane-server: cannot read %s\n", scriptPath.toUtf8().constData());
        return 2;
    }
    // Splitting on '\n' yields one entry per line, and a final newline adds a trailing empty
    // entry.
    const QStringList script = QTextStream(&input).readAll().split('\n');

    ServerSession session(options, script, stdout);
    // A queued connection lets finished be delivered once exec runs the event loop, where
    // QCoreApplication::exit takes effect even if the session finishes during start.
    QObject::connect(
        &session, &ServerSession::finished, &application, [](int code) { QCoreApplication::exit(code); },
        Qt::QueuedConnection);
    if (!session.start())
        return 1;
    return QCoreApplication::exec();
}
