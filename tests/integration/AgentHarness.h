#pragma once

#include "SoftHsm.h"
#include "TestSupport.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// Runs the event loop until the condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// One agent process with a home directory, runtime directory and log directory of its own.
class Agent {
public:
    // The configuration names SoftHSM2 for the card-management protocol unless told otherwise.
    explicit Agent(const std::string& configuration = {});
    ~Agent();

    // Starts `quorvane` (with a first link when given) and waits until start-up is logged. The
    // program runs under wrapper when one is given (for example unshare --net).
    void start(const QString& firstLink = {}, const QStringList& wrapper = {});

    // An environment variable for the agent and every later `quorvane` process; before start().
    void setEnv(const QString& name, const QString& value);

    // Runs a second `quorvane <link>` process and returns its exit code.
    int deliver(const QString& link);

    // Runs `quorvane` with the given arguments to its end; its exit code.
    int run(const QStringList& arguments, QByteArray* errorOutput = nullptr, QByteArray* standardOutput = nullptr);

    void terminate(); // SIGTERM
    bool waitForExit(int timeoutMs = 15000);
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;

    // The log records of the agent so far (time stamps stripped) and their joined text.
    std::vector<std::string> records() const;
    std::string logText() const;
    bool waitForLog(const std::string& text, int timeoutMs = 10000) const;

    const TempDir& home() const { return homeDir; }
    const TempDir& runtime() const { return runtimeDir; }
    const TempDir& logs() const { return logDir; }
    qint64 pid() const { return process.processId(); }
    // The agent's SoftHSM2 store (standard configuration only); add objects before start().
    const SoftHsm& softHsmStore() const { return *softHsm; }
    QProcessEnvironment processEnvironment() const { return environment(); }

    // The ThreadSanitizer reports written so far by this agent and the processes sharing its
    // environment; empty when there are none. The destructor fails the test on any.
    std::string sanitizerReports() const;

private:
    QProcessEnvironment environment() const;

    std::unique_ptr<SoftHsm> softHsm;
    TempDir homeDir;
    TempDir runtimeDir;
    TempDir logDir;
    TempDir reportDir;
    QProcess process;
    QProcessEnvironment extraEnvironment;
};

// A configuration naming one module for both lists.
std::string ModuleConfiguration(const std::string& module, const std::string& extraKeys = {});

// The standard configuration: SoftHSM2 as the one module of both lists.
std::string SoftHsmConfiguration();

// The signing protocol's section of a configuration, naming this one module (an extra key of
// ModuleConfiguration).
std::string SignerSection(const std::string& module);

// A link for a card-management server at the given port, with a fresh 32-byte client key.
QString TaviroLink(quint16 port, const QString& task, const QString& key = {});

// One request of a script and the response it must get.
struct Exchange {
    std::string request;
    std::string response;
};
// Plays the requests in order with quorvane-server against the running agent and expects each
// response, the request named with a response that differs.
void ExpectExchanges(const Agent& agent, const std::vector<Exchange>& exchanges);
QString RandomClientKey();

struct ServerRun {
    int exitCode = -1;
    std::vector<std::string> responses;
    std::string errors;
};

// quorvane-server hands the running agent a link and plays the script; its responses in order.
// Options go to quorvane-server (for example --protocol signer).
ServerRun RunServer(const Agent& agent, const std::string& script, const QStringList& options = {});

} // namespace TestSupport
