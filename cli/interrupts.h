#pragma once

#include <vector>

class Serial;

// SIGINT, SIGTERM and SIGHUP, handled on a thread of their own (POSIX only). Call
// takeOverSignals first thing in main, before any thread starts, so that every thread inherits
// the blocked set and none is ended by the default action. It also ignores SIGPIPE: a closed
// pipe shows as a write error instead of ending the run in the middle of a job.
void takeOverSignals();

// From now on the first of those signals asks every one of `workers` to stop (or, without a
// worker, ends the process at once); a second one ends the process at once. Ending at once means
// the exit status 128 + the signal's number, after the open ports' exclusive holds have been let
// go. Call it again with none before the workers go away.
void watchInterrupts(const std::vector<Serial *> &workers);

// The number of the first signal, 0 while none came.
int interruptSignal();
