/*
 * Prints one benchmark run as plain-text tables on standard output. It starts with a line
 * describing the machine, then per-command round trips against a floor of echo time plus direct
 * PKCS#11 time, then the same against the hand-off floor with the goal check. Link latency,
 * throughput, idle CPU, memory, threads and descriptors follow. Medians and percentiles come from
 * Stats, and the "before" columns appear only when a second agent was measured. DescribeMachine
 * gathers its figures from /proc, /etc/os-release, the Qt runtime and a helper tool, and a source
 * that is missing leaves its part empty or "?".
 */
#include "Report.h"

#include "Stats.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QtGlobal>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Returns what follows the first ":" or "=" on the first line that starts with key, trimmed and
// with quotes removed; PRETTY_NAME="Some OS" gives Some OS. A line with neither separator is
// returned whole, and a missing file or key gives an empty string.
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
    // The first three fields are the 1, 5 and 15 minute load averages.
    return QString::fromUtf8(file.readAll()).section(' ', 0, 2);
}

QString SoftHsmVersion()
{
    QProcess tool;
    tool.start(QStringLiteral("softhsm2-util"), {QStringLiteral("--version")});
    // A tool that cannot start, or that runs past five seconds, yields "?".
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

namespace {

double Ratio(double value, double floor)
{
    // A zero floor gives a ratio of 0 instead of a division by zero.
    return floor > 0 ? value / floor : 0.0;
}

// The 95th percentile of two samples taken in the same turns, added turn by turn.
double PairedPercentile95(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> sums;
    // Pairs samples only up to the shorter vector, summing the two values of each turn so that
    // slow turns on both sides stay together.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        sums.push_back(a[i] + b[i]);
    return Percentile(sums, 0.95);
}

// Judged on the ratio as printed, to two decimals, so the table never contradicts itself.
bool WithinGoal(double ratio)
{
    // For example, a ratio of 1.1549 becomes 115 and passes, and it prints as 1.15; a ratio of
    // 1.16 becomes 116 and fails.
    return std::round(ratio * 100) <= std::round(HandOffGoal * 100);
}

const char* Meets(double ratio)
{
    return WithinGoal(ratio) ? "yes" : "no";
}

void PrintRoundTrips(const RunFigures& f)
{
    // An empty agentBefore name switches off every before column, in the headers and in the rows
    // alike.
    const bool before = !f.agentBefore.empty();
    std::printf("Round trip over loopback, one connection, sequential requests, %d samples each, in microseconds.\n"
                "Floor = median echo round trip of a text of the response's size (a separate process) + median of the\n"
                "same PKCS#11 calls made in-process. Ratio = agent median / floor.\n",
                f.samples);
    if (before)
        std::printf("Before = the agent %s, measured in the same turns (the two agents swap places every turn);\n"
                    "change = agent median / before median - 1.\n",
                    f.agentBefore.c_str());
    std::printf(
        "\n| command              | bytes | agent median | agent p95 |%s echo median | PKCS#11 median | floor | "
        "ratio |\n",
        before ? " before median | before p95 | change |" : "");
    std::printf("|----------------------|------:|-------------:|----------:|%s------------:|---------------:|------:|"
                "------:|\n",
                before ? "--------------:|-----------:|-------:|" : "");
    for (const CommandFigures& c : f.commands) {
        const double agent = Median(c.agentUs);
        // The floor adds the two medians rather than taking the median of per-turn sums.
        const double floor = Median(c.echoUs) + Median(c.directUs);
        std::printf("| %-20s | %5zu | %12.0f | %9.0f |", c.command.c_str(), c.responseBytes, agent,
                    Percentile(c.agentUs, 0.95));
        if (before) {
            const double was = Median(c.beforeUs);
            std::printf(" %13.0f | %10.0f | %+5.0f%% |", was, Percentile(c.beforeUs, 0.95),
                        was > 0 ? (agent / was - 1) * 100 : 0.0);
        }
        std::printf(" %11.0f | %14.0f | %5.0f | %5.2f |\n", Median(c.echoUs), Median(c.directUs), floor,
                    Ratio(agent, floor));
    }
    std::printf("\n");
}

void PrintHandOffFloor(const RunFigures& f)
{
    const bool before = !f.agentBefore.empty();
    std::printf(
        "Hand-off floor = median round trip through the hand-off echo (a separate process that, like the agent,\n"
        "receives each message on its event loop's thread, hands it to a waiting worker thread and has the\n"
        "answer, a text of the response's size, sent by the event loop's thread; no card work) + median of the\n"
        "same PKCS#11 calls. Floor p95 = 95th percentile of the two added turn by turn. Ratios = agent / floor.\n"
        "Goal: every inventory command within %.2fx of its hand-off floor.\n\n",
        HandOffGoal);
    std::printf("| command              | hand-off median | hand-off floor | floor p95 | ratio median | ratio p95 | "
                "within %.2fx (median, p95) |%s\n",
                HandOffGoal, before ? " before ratio median | before ratio p95 |" : "");
    std::printf("|----------------------|----------------:|---------------:|----------:|-------------:|----------:|"
                "----------------------------|%s\n",
                before ? "--------------------:|-----------------:|" : "");
    int met = 0;
    std::string missed;
    for (const CommandFigures& c : f.commands) {
        const double floor = Median(c.handOffUs) + Median(c.directUs);
        // The p95 floor comes from paired sums, and ratio95 divides the agent's own 95th
        // percentile by it.
        const double floor95 = PairedPercentile95(c.handOffUs, c.directUs);
        const double ratio = Ratio(Median(c.agentUs), floor);
        const double ratio95 = Ratio(Percentile(c.agentUs, 0.95), floor95);
        std::printf("| %-20s | %15.0f | %14.0f | %9.0f | %12.2f | %9.2f | %-26s |", c.command.c_str(),
                    Median(c.handOffUs), floor, floor95, ratio, ratio95,
                    (std::string(Meets(ratio)) + ", " + Meets(ratio95)).c_str());
        if (before)
            std::printf(" %19.2f | %16.2f |", Ratio(Median(c.beforeUs), floor),
                        Ratio(Percentile(c.beforeUs, 0.95), floor95));
        std::printf("\n");
        // The overall goal counts only the median ratio; the p95 verdict is printed but not
        // counted.
        if (WithinGoal(ratio)) {
            ++met;
        } else {
            char item[96];
            // Builds comma-separated entries such as "get_card_list 1.23x"; snprintf cuts any
            // entry longer than the 96-byte buffer.
            std::snprintf(item, sizeof item, "%s%s %.2fx", missed.empty() ? "" : ", ", c.command.c_str(), ratio);
            missed += item;
        }
    }
    std::printf("\nGoal (every inventory command within %.2fx of its hand-off floor, median): %s, %d of %zu commands "
                "within%s%s\n\n",
                HandOffGoal, met == static_cast<int>(f.commands.size()) ? "met" : "not met", met, f.commands.size(),
                missed.empty() ? "" : "; above: ", missed.c_str());
}

} // namespace

void PrintReport(const RunFigures& f)
{
    std::printf("Machine: %s\n\n", f.machine.c_str());
    PrintRoundTrips(f);
    PrintHandOffFloor(f);
    std::printf("Link to hello (a second `quorvane '<link>'` process until the hello arrives), %zu runs: "
                "median %.1f ms, p95 %.1f ms",
                f.linkToHelloMs.size(), Median(f.linkToHelloMs), Percentile(f.linkToHelloMs, 0.95));
    if (!f.beforeLinkToHelloMs.empty())
        std::printf(" (before: median %.1f ms, p95 %.1f ms)", Median(f.beforeLinkToHelloMs),
                    Percentile(f.beforeLinkToHelloMs, 0.95));
    std::printf("\n");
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
    // Flushes so the report reaches a pipe or file at once.
    std::fflush(stdout);
}
