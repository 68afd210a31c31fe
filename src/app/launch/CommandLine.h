#pragma once

#include <QString>

#include <string>

// The program's command line: a link, or one of the options, which never start an agent.
namespace CommandLine {

enum class Action { Run, Help, Version, Status, Quit, Show, WriteConfig, ForgetServer, Usage };

struct Options {
    Action action = Action::Run;
    std::string link;   // the one argument that is no option; may be empty
    QString server;     // for ForgetServer: the address given
    std::string window; // for Show: "connections", "trusted-servers" or "about"
    QString error;      // for Usage: what is wrong
};

// Reads argv[1...]. A link (an argument not starting with "-") is taken out of argv at once:
// other local users can read a process's arguments, and a link carries the client key.
Options Parse(int argc, char* argv[]);

QString HelpText();
QString VersionText();

// `quorvane --status`: prints one line per live connection of the running agent; 1 when none runs.
int RunStatus(const std::string& socketPath);
// `quorvane --forget-server ADDRESS`: removes the server from the trusted servers, so the next
// link to it asks again; 1 when it was not there, 2 for an address without scheme or host.
int RunForgetServer(const QString& address);
// `quorvane --quit`: asks the running agent to shut down as Quit does and waits until it has
// exited; 1 when none runs.
int RunQuit(const std::string& socketPath, const std::string& lockPath);
// `quorvane --connections`, `--trusted-servers`, `--about`: the running agent opens that window
// of its tray menu, for desktops without a tray; 1 when none runs.
int RunShow(const std::string& socketPath, const std::string& window);

} // namespace CommandLine
