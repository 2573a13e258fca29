#pragma once

// The legs in the test's own process, on the simulated camera of a virtual line (VirtualCamera):
// a job takes no real time and repeats exactly, so that every pause and time limit is judged to
// the nanosecond of line time, on the camera's trace.

#include "camera/visca_limits.h"
#include "e2e_images.h"
#include "engine/master_thread.h"
#include "serial/diagnostics.h"
#include "tests/support/closing_frames.h"
#include "tests/support/signal_log.h"
#include "tests/support/virtual_camera.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Nanos = std::chrono::nanoseconds;
using std::chrono::milliseconds;

// Ten bits a byte, each byte's time cut to the nanosecond as the simulated camera counts it.
inline Nanos byteTime(int speed)
{
    return Nanos(camsim::bitsPerByte * 1'000'000'000LL / speed);
}

inline Nanos lineTime(int bytes, int speed)
{
    return bytes * byteTime(speed);
}

// A one-byte read of the tool's that hears nothing ends 502 ms after it began: its limit is 500 ms
// and one per byte, waited for in whole milliseconds and one more (serial/channel.cpp). A wait that
// hears nothing therefore ends at the first whole read that reaches its limit.
constexpr milliseconds kEmptyRead{502};

inline Nanos ms(long long milliseconds)
{
    return std::chrono::milliseconds(milliseconds);
}

inline QString showMs(Nanos t)
{
    return QString::number(std::chrono::duration<double, std::milli>(t).count(), 'f', 6) +
           QStringLiteral(" ms");
}

// What crossed the line, as the camera's trace shows it: each byte with the time it finished
// crossing, on the line's clock. The camera takes the tool's bytes in batches of up to a
// millisecond and stamps each batch as it takes it; only the batch that ends a write is taken as
// its last byte finishes crossing, and written() goes by that byte alone.
class LineLog
{
public:
    struct Byte {
        Nanos at;
        std::uint8_t value;
        int speed;
        std::string who;
    };

    explicit LineLog(const std::vector<camsim::TraceEvent> &trace)
    {
        for (const camsim::TraceEvent &e : trace) {
            if (e.kind == camsim::TraceEvent::Kind::Note)
                continue;
            auto &to = e.kind == camsim::TraceEvent::Kind::ToolToCam ? fromTool : fromCamera;
            const Nanos stamp(std::llround(e.seconds * 1e9));
            const std::size_t n = e.bytes.size();
            for (std::size_t i = 0; i < n; ++i)
                to.push_back({stamp - lineTime(int(n - 1 - i), e.lineSpeed), e.bytes[i],
                              e.lineSpeed, e.who});
            // The last byte of what the camera took at once is stamped as it finished crossing.
            if (e.kind == camsim::TraceEvent::Kind::ToolToCam && n > 0)
                lastOfBatch.push_back(fromTool.size() - 1);
            // The switch takes each control frame whole.
            if (e.kind == camsim::TraceEvent::Kind::ToolToCam && e.who == "switch")
                frameList.push_back({stamp - lineTime(int(n), e.lineSpeed), e.bytes});
        }
    }

    // When the tool wrote `bytes`, the `n`th time (from 0) they appear in what it sent: the time
    // their last byte finished crossing, less their time on the line. -1 ns if they never did.
    Nanos written(const camsim::Bytes &bytes, int n = 0) const
    {
        const std::size_t at = find(fromTool, bytes, n);
        if (at == npos)
            return Nanos(-1);
        const std::size_t last = at + bytes.size() - 1;
        // Only a batch's last byte carries its own crossing time.
        if (std::find(lastOfBatch.begin(), lastOfBatch.end(), last) == lastOfBatch.end())
            return Nanos(-1);
        return fromTool[last].at - lineTime(int(bytes.size()), fromTool[last].speed);
    }

    // How often the tool sent `bytes`.
    int times(const camsim::Bytes &bytes) const
    {
        int count = 0;
        while (find(fromTool, bytes, count) != npos)
            ++count;
        return count;
    }

    // The camera's bytes from `who` that arrived after `from`, in order.
    std::vector<Byte> answers(const std::string &who, Nanos from) const
    {
        std::vector<Byte> out;
        for (const Byte &b : fromCamera)
            if (b.who == who && b.at > from)
                out.push_back(b);
        return out;
    }

    // The tool's writes, as the control frames' switch and the chips took them.
    const std::vector<Byte> &toolBytes() const { return fromTool; }
    // The control frames: when the tool wrote each, and its bytes.
    const std::vector<std::pair<Nanos, camsim::Bytes>> &frames() const { return frameList; }

    // The first control frame written at or after `from`: when, and its bytes.
    std::pair<Nanos, camsim::Bytes> frameAfter(Nanos from) const
    {
        for (const auto &frame : frameList)
            if (frame.first >= from)
                return frame;
        return {Nanos(-1), {}};
    }

private:
    static constexpr std::size_t npos = std::size_t(-1);

    static std::size_t find(const std::vector<Byte> &in, const camsim::Bytes &bytes, int n)
    {
        for (std::size_t i = 0; i + bytes.size() <= in.size(); ++i) {
            std::size_t k = 0;
            while (k < bytes.size() && in[i + k].value == bytes[k])
                ++k;
            if (k == bytes.size() && n-- == 0)
                return i;
        }
        return npos;
    }

    std::vector<Byte> fromTool, fromCamera;
    std::vector<std::size_t> lastOfBatch;
    std::vector<std::pair<Nanos, camsim::Bytes>> frameList;
};

// What the protocols print while a job runs, kept from the test's own output.
class DiagnosticCapture
{
public:
    DiagnosticCapture()
        : file(std::tmpfile()), out(diagnosticStream()), err(diagnosticErrorStream())
    {
        setDiagnosticStream(file);
        setDiagnosticErrorStream(file);
    }
    ~DiagnosticCapture()
    {
        setDiagnosticStream(out);
        setDiagnosticErrorStream(err);
        std::fclose(file);
    }
    DiagnosticCapture(const DiagnosticCapture &) = delete;
    DiagnosticCapture &operator=(const DiagnosticCapture &) = delete;

    QByteArray text() const
    {
        std::fflush(file);
        QByteArray all;
        std::rewind(file);
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            all.append(chunk, int(n));
        return all;
    }

private:
    std::FILE *file;
    std::FILE *out;
    std::FILE *err;
};

// One job's outcome, as the worker reported it.
struct JobRun {
    QStringList reports; // SignalLog's words: "chip 4", "status 4 0", "popup 0 ...", "finish"
    QString failure;     // the worker's failure detail
    QByteArray printed;  // the protocols' diagnostic lines
    LineLog line;
    std::vector<Nanos> reportTimes; // each report's time on the line's clock

    bool succeeded() const
    {
        return !reports.isEmpty() && reports.last() == QLatin1String("finish") &&
               reports.filter(QRegularExpression("^(status 3 |popup )")).isEmpty();
    }
    QStringList popups() const
    {
        QStringList out;
        for (const QString &r : reports)
            if (r.startsWith(QLatin1String("popup 0 ")))
                out << r.mid(8);
        return out;
    }
};

// The job on the camera, from the port's opening at 9600 to the end of its closing frames.
inline JobRun runJob(VirtualCamera &camera, DownloadJob &job, const CameraKeys &keys = {})
{
    DiagnosticCapture printed;
    MasterThread worker;
    worker.usePlatform(camera.line());
    worker.setCameraKeys(keys);
    VirtualLine &line = camera.line();
    SignalLog log(&worker, [&line] {
        std::lock_guard<std::recursive_mutex> hold(line.mutex());
        return Nanos(line.elapsed());
    });
    worker.startJob(QString::fromStdString(camera.port()), 9600, job);
    worker.wait();
    return {log.entries(), worker.failureDetail(), printed.text(), LineLog(camera.trace()),
            log.times()};
}

// The run's closing frames end what the tool sent, each between its pauses.
inline void verifyClosingFrames(const LineLog &line)
{
    const auto &frames = line.frames();
    const std::size_t count = std::size(kClosingFrames);
    QVERIFY(frames.size() >= count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto &frame = frames[frames.size() - count + i];
        QCOMPARE(hex(frame.second), QString::fromLatin1(kClosingFrames[i]));
        if (i > 0)
            QCOMPARE(showMs(frame.first - frames[frames.size() - count + i - 1].first),
                     showMs(2 * ms(ViscaLimits::kFrameQuietMs)));
    }
    QCOMPARE(line.toolBytes().back().who, std::string("switch"));
}
