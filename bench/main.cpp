// quorvane-bench: measures the agent against its floors on the demo card (see scripts/bench).
#include "AgentUnderTest.h"
#include "BenchServer.h"
#include "HandOffEcho.h"
#include "RawInventory.h"
#include "Report.h"
#include "Stats.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Settings taken from the command line, with these defaults where a flag is missing. Parse demands
// agent, home and work, and sets lower bounds on samples, churn, idleSeconds and helloRuns. No
// flag sets warmup.
struct Options {
    QString agent;
    QString agentBefore; // a second agent binary, measured beside the first
    QString home;
    QString work;
    // The PKCS#11 module that RawInventory loads in this process to make the direct calls;
    // --module replaces it.
    QString module = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
    int samples = 300;
    // Turns run before each command's samples and then dropped: with 30 and 300, the loop index
    // runs from -30 to 299 and keeps only 0 to 299.
    int warmup = 30;
    // Connections opened and closed one after another in the churn phase. A memory figure is taken
    // after the 100th, so Parse refuses less than 100.
    int churn = 10000;
    int idleSeconds = 10;
    int helloRuns = 20;
};

// Every setup or measurement failure ends the whole run here with status 1. std::exit does not run
// the destructors of main's locals.
[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "quorvane-bench: %s\n", what);
    std::exit(1);
}

// Keeps fractions of a microsecond: 1.5 ms between the two points gives 1500.0.
double MicrosecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The far end of the floor's echo: a WebSocket client in a process of its own that, like the
// agent, answers each request text, here with a prepared text of the response's size.
int RunEchoPeer(const QString& url)
{
    QWebSocket socket;
    QString reply;
    // This first message reaches BenchServer as the hello that StartPeer accepts. StartPeer does
    // not look at its content.
    QObject::connect(&socket, &QWebSocket::connected,
                     [&socket] { socket.sendTextMessage(QStringLiteral("echo-peer")); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        // "#size N" makes the reply N 'x' characters, so "#size 2048" gives 2048 of them. The "ok"
        // lets the bench's RoundTrip complete for that setup message too.
        if (text.startsWith(QLatin1String("#size "))) {
            reply = QString(text.mid(6).toInt(), QLatin1Char('x'));
            socket.sendTextMessage(QStringLiteral("ok"));
            return;
        }
        // Sent as the agent sends its answers: written out at once.
        socket.sendTextMessage(reply);
        socket.flush();
    });
    // When the bench closes its side, the event loop ends, the process exits, and waitForFinished
    // in main returns.
    QObject::connect(&socket, &QWebSocket::disconnected, [] { QCoreApplication::quit(); });
    socket.open(QUrl(url));
    return QCoreApplication::exec();
}

// One request and its answer; the time from sending to the answer's arrival, in microseconds.
double RoundTrip(Peer& peer, const QString& request, QString* answer = nullptr)
{
    Peer::Message message;
    // The clock starts before the send, so writing the request is counted. The end point is the
    // arrival stamp carried by the message, not the moment next() returns.
    const Clock::time_point sent = Clock::now();
    peer.send(request);
    // A lost answer is not skipped as a sample; it ends the run.
    if (!peer.next(message))
        Fail("no answer in time");
    if (answer != nullptr)
        *answer = message.text;
    return MicrosecondsBetween(sent, message.arrived);
}

std::unique_ptr<Peer> Connect(AgentUnderTest& agent, BenchServer& server, int index)
{
    // The task in the link is "bench-" plus index. The connection counts only if its hello carries
    // a "task" member.
    if (!agent.deliver(BenchLink(server.port(), "bench-" + std::to_string(index))))
        Fail("the agent does not take links");
    QString hello;
    std::unique_ptr<Peer> peer = server.accept(hello);
    if (!peer || !hello.contains(QLatin1String("\"task\"")))
        Fail("no hello from the agent");
    return peer;
}

// Starts this program as the far end of a floor (--echo-peer or --hand-off-peer) and takes its connection.
std::unique_ptr<Peer> StartPeer(QProcess& process, const char* role, BenchServer& server)
{
    // The child writes to this process's own stdout and stderr.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Runs this same executable with the role flag and a URL on the bench server's port. main sees
    // exactly three arguments and runs the peer instead of a bench.
    process.start(QCoreApplication::applicationFilePath(),
                  {QLatin1String(role), QStringLiteral("ws://127.0.0.1:%1/").arg(server.port())});
    QString hello;
    // accept takes whichever connection comes next. It belongs to this child only because main
    // starts both peers before it delivers any agent link.
    std::unique_ptr<Peer> peer = server.accept(hello);
    if (!peer)
        Fail("a floor's peer did not connect");
    return peer;
}

// Gives the agent's CPU time over the sleep as a percent of one core: 0.05 s used in 10 s gives
// 0.5. The sleep blocks this thread, so no events are handled meanwhile.
double IdleCpuPercent(const AgentUnderTest& agent, int seconds)
{
    const double before = agent.cpuSeconds();
    QThread::sleep(static_cast<unsigned long>(seconds));
    return (agent.cpuSeconds() - before) * 100.0 / seconds;
}

void Settle(int ms)
{
    // The condition never holds, so only the time limit ends the wait.
    WaitUntil([] { return false; }, ms);
}

Options Parse(const QStringList& arguments)
{
    Options options;
    // Reads arguments as name and value pairs from index 1. An unknown name prints the usage text
    // and exits.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString& name = arguments[i];
        const QString& value = arguments[i + 1];
        if (name == QLatin1String("--agent"))
            options.agent = value;
        else if (name == QLatin1String("--agent-before"))
            options.agentBefore = value;
        else if (name == QLatin1String("--home"))
            options.home = value;
        else if (name == QLatin1String("--work"))
            options.work = value;
        else if (name == QLatin1String("--module"))
            options.module = value;
        else if (name == QLatin1String("--samples"))
            options.samples = value.toInt();
        else if (name == QLatin1String("--churn"))
            options.churn = value.toInt();
        else if (name == QLatin1String("--idle-seconds"))
            options.idleSeconds = value.toInt();
        else if (name == QLatin1String("--hello-runs"))
            options.helloRuns = value.toInt();
        else
            Fail("usage: quorvane-bench --agent QUORVANE [--agent-before QUORVANE] --home DEMO_HOME --work DIR "
                 "[--samples N] [--churn N] [--idle-seconds N] [--hello-runs N] [--module PATH] | --echo-peer URL "
                 "| --hand-off-peer URL");
    }
    // toInt gives 0 for text that is not a number, so a bad count fails here as well.
    if (options.agent.isEmpty() || options.home.isEmpty() || options.work.isEmpty() || options.samples < 1
        || options.churn < 100 || options.idleSeconds < 1 || options.helloRuns < 1)
        Fail("--agent, --home and --work are needed; --churn is at least 100");
    return options;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Only a three-argument call with a peer flag turns this process into a floor's peer; every
    // other call is a bench run.
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--echo-peer"))
        return RunEchoPeer(arguments[2]);
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--hand-off-peer"))
        return RunHandOffPeer(arguments[2]);
    const Options options = Parse(arguments);

    RunFigures figures;
    figures.machine = DescribeMachine();
    figures.samples = options.samples;
    figures.idleSeconds = options.idleSeconds;

    QFile cardFile(options.home + "/card-number");
    if (!cardFile.open(QIODevice::ReadOnly))
        Fail("no card-number in the demo home");
    // Trimmed, so a trailing newline in the file does not end up inside the requests.
    const QString card = QString::fromUtf8(cardFile.readAll()).trimmed();

    // The floor's card part runs in this process, on the same token store as the agent.
    qputenv("SOFTHSM2_CONF", (options.home + "/softhsm2.conf").toUtf8());
    // The configuration variable is set just before the module is loaded, so the direct calls use
    // the demo home's token store.
    RawInventory direct;
    std::string error;
    if (!direct.load(options.module.toStdString(), error))
        Fail(("cannot load the module: " + error).c_str());

    BenchServer server;
    if (!server.listen())
        Fail("cannot listen on 127.0.0.1");

    const QString runtimeDir = options.work + "/run";
    const QString logDir = options.work + "/log";
    // mkpath also creates missing parents and accepts directories that already exist.
    QDir().mkpath(runtimeDir);
    QDir().mkpath(logDir);
    ::chmod(runtimeDir.toUtf8().constData(), 0700);
    AgentUnderTest agent({options.agent, options.home, runtimeDir, logDir});
    if (!agent.start())
        Fail("the agent did not start (or another agent already runs for this home)");

    // The agent to compare with starts with the first and lives through the same links, so the two
    // differ in nothing but their code; it runs until the round trips are measured, with a runtime
    // and a log directory of its own, on the same demo home.
    std::unique_ptr<AgentUnderTest> before;
    if (!options.agentBefore.isEmpty()) {
        figures.agentBefore = options.agentBefore.toStdString();
        const QString beforeRuntimeDir = options.work + "/run-before";
        const QString beforeLogDir = options.work + "/log-before";
        QDir().mkpath(beforeRuntimeDir);
        QDir().mkpath(beforeLogDir);
        ::chmod(beforeRuntimeDir.toUtf8().constData(), 0700);
        before = std::make_unique<AgentUnderTest>(
            AgentUnderTest::Paths {options.agentBefore, options.home, beforeRuntimeDir, beforeLogDir});
        if (!before->start())
            Fail("the agent given with --agent-before did not start");
    }
    // One second passes before the idle figures are taken, so start-up work is not counted as
    // idle.
    Settle(1000);

    std::fprintf(stderr, "quorvane-bench: idle for %d s\n", options.idleSeconds);
    // These starting values for threads, descriptors and memory are compared with the values read
    // after the churn.
    figures.threadsStart = agent.threads();
    figures.descriptorsStart = agent.descriptors();
    figures.rssIdleKiB = agent.residentKiB();
    figures.idleCpuStartPercent = IdleCpuPercent(agent, options.idleSeconds);

    std::fprintf(stderr, "quorvane-bench: link to hello\n");
    // Measures from handing a link to the agent's process until the server accepts its connection,
    // in milliseconds: 12345 µs is stored as 12.345. Each connection is closed and given 50 ms
    // before the next run.
    const auto linkToHello = [&server](AgentUnderTest& which, int i, std::vector<double>& milliseconds) {
        const QString link = QString::fromStdString(BenchLink(server.port(), "hello-" + std::to_string(i)));
        const Clock::time_point started = Clock::now();
        which.deliverByProcess(link);
        QString hello;
        std::unique_ptr<Peer> peer = server.accept(hello);
        if (!peer)
            Fail("no hello after a link by process");
        milliseconds.push_back(MicrosecondsBetween(started, Clock::now()) / 1000.0);
        peer->close();
        Settle(50);
    };
    for (int i = 0; i < options.helloRuns; ++i) {
        // The order alternates: on run 0 this agent goes before the other, and on run 1 the other
        // goes first.
        if (before && i % 2 != 0)
            linkToHello(*before, i, figures.beforeLinkToHelloMs);
        linkToHello(agent, i, figures.linkToHelloMs);
        if (before && i % 2 == 0)
            linkToHello(*before, i, figures.beforeLinkToHelloMs);
    }

    std::fprintf(stderr, "quorvane-bench: round trips\n");
    QProcess echoProcess;
    // Both peers connect before any agent link is delivered, so each accept in StartPeer gets its
    // own child.
    std::unique_ptr<Peer> echo = StartPeer(echoProcess, "--echo-peer", server);
    QProcess handOffProcess;
    std::unique_ptr<Peer> handOff = StartPeer(handOffProcess, "--hand-off-peer", server);
    std::unique_ptr<Peer> connection = Connect(agent, server, 0);

    std::unique_ptr<Peer> beforeConnection;
    if (before)
        beforeConnection = Connect(*before, server, 0);

    // Each command is listed with whether its request names the card and the RawInventory member
    // that makes the same query directly. A null member means directCalls picks readerList or
    // cardList by the command's name.
    const struct {
        const char* command;
        bool withCard;
        bool (RawInventory::*calls)(const std::string&);
    } commands[] = {
        {"get_reader_list", false, nullptr},
        {"get_card_list", false, nullptr},
        {"get_public_key_list", true, &RawInventory::publicKeyList},
        {"get_certificate_list", true, &RawInventory::certificateList},
    };
    const std::string cardNumber = card.toStdString();
    for (const auto& entry : commands) {
        const QString request =
            entry.withCard
                ? QStringLiteral("{\"command\":\"%1\",\"card_number\":\"%2\"}").arg(QLatin1String(entry.command), card)
                : QStringLiteral("{\"command\":\"%1\"}").arg(QLatin1String(entry.command));
        const auto directCalls = [&] {
            if (entry.calls != nullptr)
                return (direct.*entry.calls)(cardNumber);
            return std::string(entry.command) == "get_reader_list" ? direct.readerList() : direct.cardList();
        };
        CommandFigures result;
        result.command = entry.command;
        QString answer;
        // This first, unmeasured request checks that the agent answers "ok" and gives the response
        // size. The check matches the exact spacing "\"status\": \"ok\"".
        RoundTrip(*connection, request, &answer);
        if (!answer.contains(QLatin1String("\"status\": \"ok\"")))
            Fail(("the agent did not answer ok: " + answer.toStdString()).c_str());
        result.responseBytes = static_cast<size_t>(answer.toUtf8().size());
        if (beforeConnection) {
            RoundTrip(*beforeConnection, request, &answer);
            if (!answer.contains(QLatin1String("\"status\": \"ok\"")))
                Fail(("the agent before did not answer ok: " + answer.toStdString()).c_str());
        }
        // The echo and hand-off peers are told to answer with as many characters as the agent's
        // answer has bytes, so all replies are about the same size. A 2048-byte answer gives
        // "#size 2048".
        const QString size = QStringLiteral("#size %1").arg(result.responseBytes);
        RoundTrip(*echo, size);
        RoundTrip(*handOff, size);

        // Agents, echoes and direct calls take turns, so a disturbance of the machine meets them all;
        // the two agents swap places every turn, so neither always comes first.
        for (int i = -options.warmup; i < options.samples; ++i) {
            // This stays 0 when there is no second agent, and is stored only when there is one.
            double beforeUs = 0;
            // In C++, -29 % 2 is -1, so the order also alternates during the negative warm-up
            // turns.
            if (beforeConnection && i % 2 != 0)
                beforeUs = RoundTrip(*beforeConnection, request);
            const double agentUs = RoundTrip(*connection, request);
            if (beforeConnection && i % 2 == 0)
                beforeUs = RoundTrip(*beforeConnection, request);
            const double echoUs = RoundTrip(*echo, request);
            const double handOffUs = RoundTrip(*handOff, request);
            // The direct calls go through the module in this process, with no socket involved, so
            // they show the cost of the card part alone.
            const Clock::time_point started = Clock::now();
            if (!directCalls())
                Fail("a direct PKCS#11 call failed");
            const double directUs = MicrosecondsBetween(started, Clock::now());
            // Warm-up turns run every call but keep no figures.
            if (i < 0)
                continue;
            result.agentUs.push_back(agentUs);
            if (beforeConnection)
                result.beforeUs.push_back(beforeUs);
            result.echoUs.push_back(echoUs);
            result.handOffUs.push_back(handOffUs);
            result.directUs.push_back(directUs);
        }
        figures.commands.push_back(std::move(result));
    }
    connection->close();
    connection.reset();
    if (beforeConnection) {
        beforeConnection->close();
        beforeConnection.reset();
        // The second agent stops here, once its round trips are done. Only this agent is measured
        // in the throughput and churn phases.
        before->stop();
    }
    echo->close();
    echo.reset();
    // Waits at most 5 s for each peer process to exit after its connection is closed.
    echoProcess.waitForFinished(5000);
    handOff->close();
    handOff.reset();
    handOffProcess.waitForFinished(5000);

    std::fprintf(stderr, "quorvane-bench: throughput\n");
    const QString cardList = QStringLiteral("{\"command\":\"get_card_list\"}");
    // Task indices keep counting through the throughput and churn phases, so every link names a
    // different task.
    int next = 1;
    // For 1, 4 and 16 connections, each sends 100 requests before any answer is awaited. The entry
    // records the connections, the total requests (1600 for 16) and the seconds taken.
    for (int count : {1, 4, 16}) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < count; ++i)
            peers.push_back(Connect(agent, server, next++));
        const Clock::time_point started = Clock::now();
        for (auto& peer : peers) {
            for (int i = 0; i < 100; ++i)
                peer->send(cardList);
        }
        // Waits up to 60 s until every peer has 100 answers waiting.
        const bool all = WaitUntil(
            [&] {
                for (const auto& peer : peers) {
                    if (peer->waiting() < 100)
                        return false;
                }
                return true;
            },
            60000);
        // The time is read before the check, so it runs until all answers arrived or the wait gave
        // up.
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (!all)
            Fail("answers missing in the throughput run");
        figures.throughput.push_back({count, count * 100, seconds});
        for (auto& peer : peers)
            peer->close();
        Settle(200);
    }

    std::fprintf(stderr, "quorvane-bench: %d connections opened and closed\n", options.churn);
    const QString readerList = QStringLiteral("{\"command\":\"get_reader_list\"}");
    figures.churnConnections = options.churn;
    const Clock::time_point churnStart = Clock::now();
    for (int i = 0; i < options.churn; ++i) {
        std::unique_ptr<Peer> peer = Connect(agent, server, next++);
        RoundTrip(*peer, readerList);
        peer->close();
        // After the 100th connection (i == 99), the agent gets half a second before its memory is
        // read.
        if (i == 99) {
            Settle(500);
            figures.rssAfterFirst100KiB = agent.residentKiB();
        }
        if ((i + 1) % 1000 == 0)
            std::fprintf(stderr, "quorvane-bench: %d\n", i + 1);
    }
    // This figure includes the 500 ms settle after connection 100.
    figures.churnSeconds = std::chrono::duration<double>(Clock::now() - churnStart).count();
    // Two seconds pass before the end values for memory, threads and descriptors are read.
    Settle(2000);
    figures.rssAfterAllKiB = agent.residentKiB();
    figures.threadsEnd = agent.threads();
    figures.descriptorsEnd = agent.descriptors();
    // What the last connections leave behind (deferred deletions, socket timers) settles first.
    Settle(4000);
    // This idle figure is compared with the one taken at the start.
    figures.idleCpuEndPercent = IdleCpuPercent(agent, options.idleSeconds);

    agent.stop();
    PrintReport(figures);
    return 0;
}
