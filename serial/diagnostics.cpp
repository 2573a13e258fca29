/*
 * Chooses where diagnostic and error lines go: the calling thread's own stream first, then the
 * process-wide one, then stdout or stderr, with a null at either level falling through to the
 * next.
 */
#include "diagnostics.h"

#include <atomic>

namespace {

std::atomic<std::FILE *> stream{nullptr};
std::atomic<std::FILE *> errorStream{nullptr};
thread_local std::FILE *threadStream = nullptr;
thread_local std::FILE *threadErrorStream = nullptr;

} // namespace

std::FILE *diagnosticStream()
{
    if (threadStream)
        return threadStream;
    // Relaxed order covers the pointer alone; it publishes nothing else the setting thread wrote.
    std::FILE *set = stream.load(std::memory_order_relaxed);
    return set ? set : stdout;
}

void setDiagnosticStream(std::FILE *to)
{
    stream.store(to, std::memory_order_relaxed);
}

std::FILE *diagnosticErrorStream()
{
    if (threadErrorStream)
        return threadErrorStream;
    std::FILE *set = errorStream.load(std::memory_order_relaxed);
    return set ? set : stderr;
}

void setDiagnosticErrorStream(std::FILE *to)
{
    errorStream.store(to, std::memory_order_relaxed);
}

void setThreadDiagnosticStreams(std::FILE *to, std::FILE *errorTo)
{
    threadStream = to;
    threadErrorStream = errorTo;
}
