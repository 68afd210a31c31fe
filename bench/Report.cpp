#include "Report.h"

#include "Stats.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QtGlobal>

#include <cstdio>
#include <unistd.h>

namespace {

QString FirstMatch(const QString& path, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(key))
            return text.mid(text.indexOf(QRegularExpression(QStringLiteral("[:=]"))) + 1).trimmed().remove('"');
    }
    return {};
}

QString LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).section(' ', 0, 2);
}

QString SoftHsmVersion()
{
    QProcess tool;
    tool.start(QStringLiteral("softhsm2-util"), {QStringLiteral("--version")});
    if (!tool.waitForFinished(5000))
        return QStringLiteral("?");
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

} // namespace

std::string DescribeMachine()
{
    const QString text =
        QStringLiteral("%1, %2 cores; %3, kernel %4; Qt %5, SoftHSM %6; load average at start %7")
            .arg(FirstMatch(QStringLiteral("/proc/cpuinfo"), QStringLiteral("model name")))
            .arg(sysconf(_SC_NPROCESSORS_ONLN))
            .arg(FirstMatch(QStringLiteral("/etc/os-release"), QStringLiteral("PRETTY_NAME")),
                 QSysInfo::kernelVersion(), QString::fromLatin1(qVersion()), SoftHsmVersion(), LoadAverage());
    return text.toStdString();
}

void PrintReport(const RunFigures& f)
{
    std::printf("Machine: %s\n\n", f.machine.c_str());
    std::printf("Round trip over loopback, one connection, sequential requests, %d samples each, in microseconds.\n"
                "Floor = median echo round trip of a text of the response's size (a separate process) + median of the\n"
                "same PKCS#11 calls made in-process. Ratio = agent median / floor.\n\n",
                f.samples);
    std::printf(
        "| command              | bytes | agent median | agent p95 | echo median | PKCS#11 median | floor | ratio |\n");
    std::printf(
        "|----------------------|------:|-------------:|----------:|------------:|---------------:|------:|------:|\n");
    for (const CommandFigures& c : f.commands) {
        const double agent = Median(c.agentUs);
        const double echo = Median(c.echoUs);
        const double direct = Median(c.directUs);
        const double floor = echo + direct;
        std::printf("| %-20s | %5zu | %12.0f | %9.0f | %11.0f | %14.0f | %5.0f | %5.2f |\n", c.command.c_str(),
                    c.responseBytes, agent, Percentile(c.agentUs, 0.95), echo, direct, floor,
                    floor > 0 ? agent / floor : 0.0);
    }
    std::printf("\n");
    std::printf("Link to hello (a second `quorvane '<link>'` process until the hello arrives), %zu runs: "
                "median %.1f ms, p95 %.1f ms\n",
                f.linkToHelloMs.size(), Median(f.linkToHelloMs), Percentile(f.linkToHelloMs, 0.95));
    for (const RunFigures::Throughput& t : f.throughput)
        std::printf("Throughput, %2d connection%s x 100 get_card_list sent at once: %5.0f answers/s (%d in %.2f s)\n",
                    t.connections, t.connections == 1 ? " " : "s", t.answers / t.seconds, t.answers, t.seconds);
    std::printf("Idle CPU over %d s: %.3f %% after start, %.3f %% after the connection churn\n", f.idleSeconds,
                f.idleCpuStartPercent, f.idleCpuEndPercent);
    std::printf("Resident memory: %.1f MB idle, %.1f MB after the first 100 connections, %.1f MB after %d "
                "(growth %+.2f MB; %d connections opened, used once and closed one after another in %.1f s)\n",
                f.rssIdleKiB / 1024.0, f.rssAfterFirst100KiB / 1024.0, f.rssAfterAllKiB / 1024.0, f.churnConnections,
                (f.rssAfterAllKiB - f.rssAfterFirst100KiB) / 1024.0, f.churnConnections, f.churnSeconds);
    std::printf("Threads: %d at start, %d after; file descriptors: %d at start, %d after\n", f.threadsStart,
                f.threadsEnd, f.descriptorsStart, f.descriptorsEnd);
    std::fflush(stdout);
}
