#pragma once

#include "serial/diagnostics.h"

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

// The protocols' diagnostic lines as they are printed, for a fake device that must act only
// once the tool has reached a step (it announces some after discarding its input). The lines
// still reach standard output. Create it before the job starts.
class DiagnosticWatch
{
public:
    DiagnosticWatch()
    {
        int fds[2];
        if (pipe(fds) != 0)
            qFatal("no pipe for the diagnostics");
        readEnd = fds[0];
        stream = fdopen(fds[1], "w");
        setDiagnosticStream(stream);
        reader = std::thread([this] {
            char chunk[512];
            for (ssize_t n; (n = read(readEnd, chunk, sizeof chunk)) > 0;) {
                std::fwrite(chunk, 1, size_t(n), stdout);
                std::lock_guard<std::mutex> lock(mutex);
                text.append(chunk, int(n));
                grown.notify_all();
            }
        });
    }
    ~DiagnosticWatch()
    {
        setDiagnosticStream(nullptr);
        std::fclose(stream);
        reader.join();
        close(readEnd);
    }
    DiagnosticWatch(const DiagnosticWatch &) = delete;
    DiagnosticWatch &operator=(const DiagnosticWatch &) = delete;

    // Whether `what` has been printed within timeoutMs.
    bool waitFor(const QByteArray &what, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return grown.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return text.contains(what); });
    }

private:
    int readEnd = -1;
    std::FILE *stream = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable grown;
    QByteArray text;
};
