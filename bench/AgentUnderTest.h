#pragma once

#include <QProcess>
#include <QString>

#include <string>

// The agent process the benchmark measures: started with the demo home, a private runtime
// directory and a log directory of the benchmark's own.
class AgentUnderTest {
public:
    struct Paths {
        QString program;    // the quorvane binary
        QString home;       // the demo home (Quorvane.xml, softhsm2.conf)
        QString runtimeDir; // private, 0700
        QString logDir;
    };

    explicit AgentUnderTest(const Paths& paths);
    ~AgentUnderTest();

    // Starts the agent and waits until its link socket answers.
    bool start();
    void stop();

    // Hands a link over the agent's local socket, as a second `quorvane` process would.
    bool deliver(const std::string& link) const;
    // Starts a second `quorvane '<link>'` process and returns at once; it exits by itself.
    void deliverByProcess(const QString& link);

    qint64 pid() const { return process.processId(); }
    QProcessEnvironment environment() const;

    // From /proc: resident memory, threads, open descriptors, and CPU time its threads used so far.
    long residentKiB() const;
    int threads() const;
    int descriptors() const;
    double cpuSeconds() const;

private:
    Paths paths;
    std::string socketPath;
    QProcess process;
};

// A random 32-byte client key in Base64 and a card-management link to the given server.
std::string BenchLink(quint16 port, const std::string& task);
