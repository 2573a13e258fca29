#pragma once

#include <QString>

#include <functional>

class MasterThread;

// What a caller of runCli may do besides what the command line asks.
struct CliHooks {
    // Called once each port's worker is made, before its record begins and its job starts, on
    // the calling thread: a test puts the worker on its own line here, or listens to its signals.
    std::function<void(MasterThread &worker, const QString &port)> beforeJob;
};

// The whole of tarnex-cli: parses the arguments, runs the job and returns the exit status. It
// makes the process's QCoreApplication and takes over its interrupt signals, so call it once,
// from main, before any other thread starts.
int runCli(int argc, char *argv[], const CliHooks &hooks = {});
