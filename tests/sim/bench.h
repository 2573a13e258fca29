#pragma once

// A simulator started for one test, with a raw client on its terminal.

#include "pty_client.h"
#include "sim/simulator.h"

#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <algorithm>
#include <memory>

inline QString hexOf(const camsim::Bytes &bytes)
{
    return QString::fromStdString(camsim::hex(bytes));
}

// A started simulator and a client on its terminal.
struct Bench {
    explicit Bench(camsim::Options options = {})
    {
        if (options.serialNumber.empty())
            options.serialNumber = "CAM1";
        sim = std::make_unique<camsim::Simulator>(options);
        sim->start();
        client = std::make_unique<PtyClient>(sim->terminalPath());
    }

    int count(camsim::TraceEvent::Kind kind, const std::string &who) const
    {
        const auto events = sim->trace();
        return int(std::count_if(events.begin(), events.end(), [&](const camsim::TraceEvent &e) {
            return e.kind == kind && e.who == who;
        }));
    }
    int frames() const { return count(camsim::TraceEvent::Kind::ToolToCam, "switch"); }
    // Until the switch has taken n frames; finer-grained than QTRY_*, which frame-heavy tests feel.
    bool waitForFrames(int n) const
    {
        return waitFor([&] { return frames() >= n; }) && frames() == n;
    }
    // A control frame, waited for until the switch has taken it: the silence before the next
    // frame counts from when the simulator read this one, which a busy machine can make late.
    bool frame(std::uint8_t reg, std::uint8_t value)
    {
        const int before = frames();
        client->frame(reg, value);
        return waitForFrames(before + 1);
    }
    // Until done() holds, polled while the simulator runs on.
    template <class Condition> bool waitFor(Condition done, int ms = 2000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms)
            QThread::msleep(1);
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

    std::unique_ptr<camsim::Simulator> sim;
    std::unique_ptr<PtyClient> client;
};
