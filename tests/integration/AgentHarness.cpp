/*
 * Runs the agent binary as a child process with its own home, runtime, log and report directories,
 * all passed through environment variables. The constructor writes the configuration and fixes the
 * environment, and start, run and deliver launch processes with it. records and waitForLog read
 * the agent's log files. The destructor kills an agent that is still running and turns any
 * ThreadSanitizer report into a test failure. Free functions build configuration texts, client
 * keys and links, and play scripts through the helper server program.
 */
#include "AgentHarness.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <sys/stat.h>

namespace TestSupport {

// Polls every 5 ms and processes Qt events between checks, so signals such as newConnection get
// delivered. Time is counted in steps, not by a clock, so the real wait can exceed timeoutMs. One
// last check runs after the loop.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (condition())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return condition();
}

// Builds plist-style XML that names the module twice: as the top-level provider list, and as the
// card-management protocol's provider with the supported card "SoftHSM v2". extraKeys, such as
// SignerSection, go inside the outer dict.
std::string ModuleConfiguration(const std::string& module, const std::string& extraKeys)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>PKCS11Providers</key><array><string>"
           + module
           + "</string></array>"
             "<key>ProtocolTaviro</key><dict><key>PKCS11Providers</key><array><dict>"
             "<key>Provider</key><string>"
           + module
           + "</string>"
             "<key>SupportedCards</key><array><string>SoftHSM v2</string></array>"
             "</dict></array></dict>"
           + extraKeys + "</dict></plist>\n";
}

std::string SoftHsmConfiguration()
{
    return ModuleConfiguration(SOFTHSM2_MODULE);
}

std::string SignerSection(const std::string& module)
{
    return "<key>ProtocolSigner</key><dict><key>PKCS11Providers</key><array><dict><key>Provider</key><string>" + module
           + "</string></dict></array></dict>";
}

Agent::Agent(const std::string& configuration)
{
    // A SoftHSM2 store is created only for the default configuration; with a custom configuration,
    // softHsm stays null.
    if (configuration.empty())
        softHsm = std::make_unique<SoftHsm>();
    WriteFile(homeDir.path() / "Quorvane.xml", configuration.empty() ? SoftHsmConfiguration() : configuration);
    ::chmod(runtimeDir.str().c_str(), 0700);
    process.setProcessEnvironment(environment());
    // The agent's own output goes to the test's standard output and error.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
}

Agent::~Agent()
{
    // The agent is killed and waited for, up to 5 seconds, before its report files are read.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A killed agent exits with no status to check: its race reports fail the test instead.
    const std::string reports = sanitizerReports();
    if (!reports.empty())
        ADD_FAILURE() << "ThreadSanitizer reports from the agent or its helpers:\n" << reports;
}

QProcessEnvironment Agent::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the agent at this object's directories, so agents in different tests never share a
    // home, socket or log.
    env.insert("HOME", QString::fromStdString(homeDir.str()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeDir.str()));
    env.insert("QUORVANE_LOG_DIR", QString::fromStdString(logDir.str()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (softHsm)
        env.insert("SOFTHSM2_CONF", QString::fromStdString(softHsm->configFile()));
    // The agent, second agents and quorvane-server write ThreadSanitizer reports into files of
    // their own (the later log_path wins); other builds ignore the variable.
    // Quoted: the temporary directory may lie under a path with spaces.
    const QString logPath = "log_path='" + QString::fromStdString((reportDir.path() / "tsan").string()) + "'";
    // Existing TSAN_OPTIONS are kept and the log path is appended after ':'.
    const QString tsanOptions = env.value("TSAN_OPTIONS");
    env.insert("TSAN_OPTIONS", tsanOptions.isEmpty() ? logPath : tsanOptions + ":" + logPath);
    // Inserted last, so values given through setEnv override everything above, HOME included.
    env.insert(extraEnvironment);
    return env;
}

std::string Agent::sanitizerReports() const
{
    std::string all;
    // Each report file contributes its name followed by its contents; the result is empty when the
    // directory is empty.
    for (const auto& entry : std::filesystem::directory_iterator(reportDir.path()))
        all += entry.path().filename().string() + ":\n" + ReadFile(entry.path());
    return all;
}

void Agent::setEnv(const QString& name, const QString& value)
{
    extraEnvironment.insert(name, value);
    // Re-applying the environment makes a setEnv call before start reach the agent. run() rebuilds
    // the environment, so later processes get the value too.
    process.setProcessEnvironment(environment());
}

void Agent::start(const QString& firstLink, const QStringList& wrapper)
{
    QStringList arguments = firstLink.isEmpty() ? QStringList() : QStringList {firstLink};
    if (wrapper.isEmpty()) {
        // With a wrapper, its first item is the program, followed by its other items, then the
        // agent binary and the link.
        process.start(QUORVANE_BINARY, arguments);
    } else {
        arguments.prepend(QUORVANE_BINARY);
        process.start(wrapper.first(), wrapper.mid(1) + arguments);
    }
    // Throws instead of failing an assertion, so a fixture calling start in SetUp stops the test
    // at once.
    if (!process.waitForStarted(10000))
        throw std::runtime_error("the agent did not start");
    if (!waitForLog("APPDelegate::applicationDidFinishLaunching().[EXIT]\n", 30000))
        throw std::runtime_error("the agent did not finish start-up");
}

int Agent::run(const QStringList& arguments, QByteArray* errorOutput, QByteArray* standardOutput)
{
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(QUORVANE_BINARY, arguments);
    // After 30 seconds, returns -1 without reading the outputs, the same result as a crash.
    if (!second.waitForFinished(30000))
        return -1;
    if (errorOutput)
        *errorOutput = second.readAllStandardError();
    if (standardOutput)
        *standardOutput = second.readAllStandardOutput();
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

int Agent::deliver(const QString& link)
{
    return run({link});
}

void Agent::terminate()
{
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
}

bool Agent::waitForExit(int timeoutMs)
{
    return WaitUntil([this] { return process.state() == QProcess::NotRunning; }, timeoutMs);
}

int Agent::exitCode() const
{
    return process.exitCode();
}

QProcess::ExitStatus Agent::exitStatus() const
{
    return process.exitStatus();
}

std::vector<std::string> Agent::records() const
{
    // Regular files only (a test may plant a FIFO); the agent's fallback log lives beside its socket.
    std::string all;
    // Scans the runtime directory as well as the log directory.
    for (const TempDir* dir : {&logDir, &runtimeDir}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir->path())) {
            if (entry.is_regular_file() && !entry.is_symlink() && entry.path().extension() == ".log")
                all += ReadFile(entry.path());
        }
    }
    return LogRecords(all);
}

std::string Agent::logText() const
{
    std::string joined;
    for (const auto& record : records())
        joined += record;
    return joined;
}

bool Agent::waitForLog(const std::string& text, int timeoutMs) const
{
    // Rereads every log file on each poll.
    return WaitUntil([&] { return logText().find(text) != std::string::npos; }, timeoutMs);
}

QString RandomClientKey()
{
    QByteArray key(32, '\0');
    // Eight random 32-bit words fill the 32 bytes. Base64 turns them into 44 characters ending in
    // '='.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(key.data()), 8);
    return QString::fromLatin1(key.toBase64());
}

QString TaviroLink(quint16 port, const QString& task, const QString& key)
{
    // The two-argument arg fills %2 and %3 in one pass, so a "%3" inside the task is not
    // substituted again.
    return QString("quorvane://addr=ws://127.0.0.1:%1/ws;protocol=taviro;task=%2;key=%3")
        .arg(port)
        .arg(task, key.isEmpty() ? RandomClientKey() : key);
}

void ExpectExchanges(const Agent& agent, const std::vector<Exchange>& exchanges)
{
    std::string script;
    for (const Exchange& exchange : exchanges)
        script += exchange.request + "\n";
    // The script holds the requests one per line, in order.
    const ServerRun run = RunServer(agent, script);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    // Checking the count first with ASSERT stops the test before responses could be indexed past
    // their end.
    ASSERT_EQ(run.responses.size(), exchanges.size());
    for (size_t i = 0; i < exchanges.size(); ++i)
        EXPECT_EQ(run.responses[i], exchanges[i].response) << exchanges[i].request;
}

// quorvane-server hands the running agent a link and plays the script; its responses in order.
ServerRun RunServer(const Agent& agent, const std::string& script, const QStringList& options)
{
    QProcess server;
    // Uses the agent's environment, so the helper finds the same runtime directory and socket.
    server.setProcessEnvironment(agent.processEnvironment());
    server.start(QUORVANE_SERVER_BINARY,
                 QStringList {"--agent", QUORVANE_BINARY, "--quiet"} + options + QStringList {"-"});
    server.write(QByteArray::fromStdString(script));
    server.closeWriteChannel();
    ServerRun run;
    // On a 60-second timeout, the result keeps its defaults: exit code -1 and no responses.
    if (!WaitUntil([&] { return server.state() == QProcess::NotRunning; }, 60000))
        return run;
    run.exitCode = server.exitStatus() == QProcess::NormalExit ? server.exitCode() : -1;
    run.errors = server.readAllStandardError().toStdString();
    const std::string out = server.readAllStandardOutput().toStdString();
    // Keeps only lines starting with "< ", minus that prefix. A last line without a newline is
    // read up to the end of the output.
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        if (line.rfind("< ", 0) == 0)
            run.responses.push_back(line.substr(2));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return run;
}

} // namespace TestSupport
