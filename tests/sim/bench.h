#pragma once

// A simulated camera made for one test, on a virtual line with a client playing the tool. The
// line's time moves only while the client or the bench waits, so a test takes no real time and
// every time it reads, the trace's seconds included, is exact.

#include "sim/isp.h"
#include "sim/main_controller.h"
#include "tests/support/virtual_camera.h"
#include "virtual_client.h"

#include <QString>
#include <QStringList>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

inline QString hexOf(const camsim::Bytes &bytes)
{
    return QString::fromStdString(camsim::hex(bytes));
}

// Two of the line's times, in seconds, are the same to half a microsecond, a step no figure of
// the simulator's is finer than. The simulator counts a byte's time in whole nanoseconds, so
// the few hundred bytes of an exchange come out up to a few hundred nanoseconds short.
inline bool sameTime(double a, double b)
{
    return std::abs(a - b) < 0.5e-6;
}

// A started camera, answering at once as tarnex-camsim does without --realtime unless the
// options ask for real time, and a client on its line.
struct Bench {
    explicit Bench(camsim::Options options = {})
    {
        if (options.serialNumber.empty())
            options.serialNumber = "CAM1";
        sim = std::make_unique<VirtualCamera>(options, false);
        client = std::make_unique<VirtualClient>(sim->line());
    }

    // The line's time now, in the trace's seconds.
    double seconds() const { return std::chrono::duration<double>(sim->line().elapsed()).count(); }
    // The client keeps silent until the trace's `at` seconds.
    void pauseUntil(double at)
    {
        client->pause(std::chrono::round<VirtualLine::Clock::duration>(
            std::chrono::duration<double>(at - seconds())));
    }

    int count(camsim::TraceEvent::Kind kind, const std::string &who) const
    {
        const auto events = sim->trace();
        return int(std::count_if(events.begin(), events.end(), [&](const camsim::TraceEvent &e) {
            return e.kind == kind && e.who == who;
        }));
    }
    int frames() const { return count(camsim::TraceEvent::Kind::ToolToCam, "switch"); }
    // Until the switch has taken n frames.
    bool waitForFrames(int n) const
    {
        return waitFor([&] { return frames() >= n; }) && frames() == n;
    }
    // A control frame, waited for until the switch has taken it.
    bool frame(std::uint8_t reg, std::uint8_t value)
    {
        const int before = frames();
        client->frame(reg, value);
        return waitForFrames(before + 1);
    }
    // Until done() holds, with the camera running on for at most ms of the line's time; what the
    // client has written reaches the camera first. Returns at the moment done() came to hold.
    template <class Condition> bool waitFor(Condition done, int ms = 2000) const
    {
        auto &line = sim->line();
        line.runUntil(line.time() + std::chrono::milliseconds(ms), done);
        return done();
    }
    // Until the line leads to `route` and every bridge on the way is up.
    bool waitForRoute(camsim::Route route) const
    {
        return waitFor([&] { return sim->route() == route && !sim->settling(); });
    }
    bool noted(const std::string &text) const
    {
        const auto events = sim->trace();
        return std::any_of(events.begin(), events.end(), [&](const camsim::TraceEvent &e) {
            return e.kind == camsim::TraceEvent::Kind::Note &&
                   e.remark.find(text) != std::string::npos;
        });
    }
    // When the last note containing text was made, in the trace's seconds; -1 if none was.
    double lastNoted(const std::string &text) const
    {
        const auto events = sim->trace();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->kind == camsim::TraceEvent::Kind::Note &&
                it->remark.find(text) != std::string::npos)
                return it->seconds;
        }
        return -1;
    }
    std::uint8_t registerValue(std::uint8_t reg) const
    {
        return sim->inspect<camsim::MainController>(
            [reg](const camsim::MainController &mc) { return mc.registerValue(reg); });
    }
    camsim::Bytes serialNumber() const
    {
        return sim->inspect<camsim::MainController>(
            [](const camsim::MainController &mc) { return mc.serialNumber(); });
    }
    bool downloadMode() const
    {
        return sim->inspect<camsim::MainController>(
            [](const camsim::MainController &mc) { return mc.downloadMode(); });
    }
    camsim::IspState ispState() const
    {
        return sim->inspect<camsim::Isp>([](const camsim::Isp &isp) { return isp.state(); });
    }
    camsim::Bytes ispFlash() const
    {
        return sim->inspect<camsim::Isp>([](const camsim::Isp &isp) { return isp.written(); });
    }
    // The last bytes the tool sent, as the trace has them.
    camsim::TraceEvent lastFromTool() const
    {
        const auto events = sim->trace();
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->kind == camsim::TraceEvent::Kind::ToolToCam)
                return *it;
        }
        return {};
    }

    std::unique_ptr<VirtualCamera> sim;
    std::unique_ptr<VirtualClient> client;
};

// Sends `bytes` and reads `replies` one after another, each in exactly `at` seconds after the
// write.
inline void timedReplies(Bench &b, const QString &bytes, const QStringList &replies,
                         const QList<double> &at)
{
    const double sent = b.seconds();
    b.client->write(bytes.toLatin1().constData());
    for (int i = 0; i < replies.size(); ++i) {
        const camsim::Bytes expected = bytesOf(replies[i].toStdString());
        QCOMPARE(hexOf(b.client->readCount(expected.size(), 5000)), replies[i]);
        QVERIFY2(sameTime(b.seconds() - sent, at[i]),
                 qPrintable(QString("reply %1 after %2 s").arg(i).arg(b.seconds() - sent)));
    }
}
