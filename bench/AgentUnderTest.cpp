/*
 * Runs the measured agent as a child process with its own home, runtime and log directories and
 * Qt's offscreen platform. It talks to the agent through the local link socket and samples its
 * memory, threads, descriptors and CPU time from Linux /proc. start must come first: it makes sure
 * no agent already answers on the socket, launches the program, then polls with empty links until
 * the agent replies. stop asks the agent to terminate and kills it after ten seconds. The socket
 * path is computed once, from the same runtime directory and home that environment() hands the
 * child.
 */
#include "AgentUnderTest.h"

#include "BenchServer.h"
#include "app/launch/LinkDelivery.h"
#include "util/Base64Utils.h"

#include <QDir>
#include <QFile>

#include <openssl/rand.h>

namespace {

// Returns the whole file, or an empty array when it cannot be opened, for example after the
// process has exited.
QByteArray ProcFile(qint64 pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Reads the first number after a field label, matched as a line prefix; for "VmRSS:   10240 kB" it
// gives 10240. Returns -1 when no line starts with the label, and so also when the status file is
// unreadable.
long StatusField(qint64 pid, const char* field)
{
    const QList<QByteArray> lines = ProcFile(pid, "status").split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(std::strlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

std::string BenchLink(quint16 port, const std::string& task)
{
    unsigned char key[32];
    // Fresh random bytes on every call, so each link carries a different key.
    RAND_bytes(key, sizeof key);
    return "quorvane://addr=ws://127.0.0.1:" + std::to_string(port) + "/;protocol=taviro;task=" + task
           + ";key=" + Base64Utils::Encode(key, sizeof key);
}

AgentUnderTest::AgentUnderTest(const Paths& paths)
    : paths(paths)
    , socketPath(LinkDelivery::SocketPath(paths.runtimeDir.toStdString(), paths.home.toStdString()))
{
    // The child's error output joins the benchmark's own stderr, while its standard output is
    // discarded.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
}

AgentUnderTest::~AgentUnderTest()
{
    // Stopping here keeps the agent from outliving this object.
    stop();
}

QProcessEnvironment AgentUnderTest::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", paths.home);
    env.insert("SOFTHSM2_CONF", paths.home + "/softhsm2.conf");
    env.insert("XDG_RUNTIME_DIR", paths.runtimeDir);
    env.insert("QUORVANE_LOG_DIR", paths.logDir);
    // No display variables and the offscreen platform, so the agent needs no window system.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    return env;
}

bool AgentUnderTest::start()
{
    // An agent left over from an earlier run would take the links instead of ours.
    if (deliver({}))
        return false;
    process.setProcessEnvironment(environment());
    process.start(paths.program, {});
    if (!process.waitForStarted(5000))
        return false;
    // An empty link only asks whether an agent answers.
    return WaitUntil([this] { return process.state() != QProcess::Running || deliver({}); }, 10000)
           && process.state() == QProcess::Running;
}

void AgentUnderTest::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Ten seconds for an orderly exit, then a forced kill and two more seconds to reap the
    // process.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

bool AgentUnderTest::deliver(const std::string& link) const
{
    return LinkDelivery::SendLink(socketPath, link) == LinkDelivery::SendResult::Sent;
}

void AgentUnderTest::deliverByProcess(const QString& link)
{
    // Deleted by itself once it finishes; this object keeps no pointer to it.
    auto* second = new QProcess;
    second->setProcessEnvironment(environment());
    second->setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(second, &QProcess::finished, second, &QObject::deleteLater);
    second->start(paths.program, {link});
}

long AgentUnderTest::residentKiB() const
{
    return StatusField(pid(), "VmRSS:");
}

int AgentUnderTest::threads() const
{
    return static_cast<int>(StatusField(pid(), "Threads:"));
}

int AgentUnderTest::descriptors() const
{
    // Each entry in /proc/<pid>/fd is one open descriptor; a missing directory counts 0.
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid()))
                                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                                .size());
}

double AgentUnderTest::cpuSeconds() const
{
    // Nanoseconds on a CPU, summed over the threads (the first field of each schedstat): finer
    // than the clock ticks of /proc/<pid>/stat.
    double seconds = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid()));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (file.open(QIODevice::ReadOnly))
            seconds += static_cast<double>(file.readAll().split(' ').value(0).toLongLong()) / 1e9;
    }
    return seconds;
}
