#include "diagnostics.h"

#include <atomic>

namespace {

std::atomic<std::FILE *> stream{nullptr};
std::atomic<std::FILE *> errorStream{nullptr};

} // namespace

std::FILE *diagnosticStream()
{
    std::FILE *set = stream.load(std::memory_order_relaxed);
    return set ? set : stdout;
}

void setDiagnosticStream(std::FILE *to)
{
    stream.store(to, std::memory_order_relaxed);
}

std::FILE *diagnosticErrorStream()
{
    std::FILE *set = errorStream.load(std::memory_order_relaxed);
    return set ? set : stderr;
}

void setDiagnosticErrorStream(std::FILE *to)
{
    errorStream.store(to, std::memory_order_relaxed);
}
