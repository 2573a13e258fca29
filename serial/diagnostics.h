#pragma once

#include <cstdio>

// Where the protocols' diagnostic lines go. Standard output unless a front end says otherwise:
// the command line keeps its standard output for what a script asked for. Set it before a job
// starts.
std::FILE *diagnosticStream();
void setDiagnosticStream(std::FILE *stream);

// Where the protocols' error lines go: standard error unless a front end says otherwise (the
// command line keeps them with the other diagnostics, so that its run log has them all).
std::FILE *diagnosticErrorStream();
void setDiagnosticErrorStream(std::FILE *stream);

// A thread's own streams, ahead of the process's: a front end that runs jobs on several ports at
// once gives each worker's thread streams that tell its lines apart. Null sets a stream back to
// the process's.
void setThreadDiagnosticStreams(std::FILE *stream, std::FILE *errorStream);
