#pragma once

#include <string>
#include <vector>

// The figures of one run, printed as docs/PERFORMANCE.md shows them.
struct CommandFigures {
    std::string command;
    size_t responseBytes = 0;
    std::vector<double> agentUs;   // round trips through the agent
    std::vector<double> beforeUs;  // round trips through the agent given with --agent-before (empty without)
    std::vector<double> echoUs;    // round trips through the echo peer with a text of the response's size
    std::vector<double> handOffUs; // the same through the hand-off echo (event loop, worker thread, event loop)
    std::vector<double> directUs;  // the command's PKCS#11 calls made in-process
};

// What each inventory command's round trip should stay within, as a multiple of its hand-off floor.
inline constexpr double HandOffGoal = 1.15;

struct RunFigures {
    std::string machine;
    std::string agentBefore; // the --agent-before binary, empty without
    int samples = 0;
    std::vector<CommandFigures> commands;
    std::vector<double> linkToHelloMs;
    std::vector<double> beforeLinkToHelloMs; // the same for the --agent-before binary, in the same turns
    struct Throughput {
        int connections;
        int answers;
        double seconds;
    };
    std::vector<Throughput> throughput;
    double idleCpuStartPercent = 0;
    double idleCpuEndPercent = 0;
    int idleSeconds = 0;
    long rssIdleKiB = 0;
    long rssAfterFirst100KiB = 0;
    long rssAfterAllKiB = 0;
    int churnConnections = 0;
    double churnSeconds = 0;
    int threadsStart = 0;
    int threadsEnd = 0;
    int descriptorsStart = 0;
    int descriptorsEnd = 0;
};

// A few lines naming the machine: processor, cores, kernel, system, load, library versions.
std::string DescribeMachine();

void PrintReport(const RunFigures& figures);
