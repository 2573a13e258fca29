#pragma once

#include "sim/simulator.h"
#include "tests/support/closing_frames.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <memory>
#include <vector>

// A simulated camera for one test, and the command-line tool run against it.
class CameraFixture
{
public:
    explicit CameraFixture(camsim::Options options = {})
        : sim(std::make_unique<camsim::Simulator>(options))
    {
        sim->start();
    }

    QString port() const { return QString::fromStdString(sim->terminalPath()); }
    camsim::Simulator &camera() { return *sim; }
    // What the simulated chips hold.
    std::vector<uint8_t> ispFlash() const
    {
        return sim->inspect<camsim::Isp>([](const camsim::Isp &isp) { return isp.written(); });
    }
    std::vector<uint8_t> serialNumber() const
    {
        return sim->inspect<camsim::MainController>(
            [](const camsim::MainController &mc) { return mc.serialNumber(); });
    }
    uint8_t registerValue(uint8_t reg) const
    {
        return sim->inspect<camsim::MainController>(
            [reg](const camsim::MainController &mc) { return mc.registerValue(reg); });
    }
    bool downloadMode() const
    {
        return sim->inspect<camsim::MainController>(
            [](const camsim::MainController &mc) { return mc.downloadMode(); });
    }

    struct Result {
        int exitCode = -1;
        QString out;
        QString err;
    };
    Result cli(const QStringList &arguments, const QString &workingDirectory = {}) const
    {
        QProcess process;
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        process.start(QStringLiteral(TARNEX_CLI), arguments);
        process.waitForFinished(120000);
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

    struct Sent {
        double seconds;
        int speed;
        std::vector<uint8_t> bytes;
    };
    // What the tool put on the line, one entry per chunk the camera received.
    std::vector<Sent> sent() const
    {
        std::vector<Sent> out;
        for (const camsim::TraceEvent &e : sim->trace())
            if (e.kind == camsim::TraceEvent::Kind::ToolToCam)
                out.push_back({e.seconds, e.lineSpeed, e.bytes});
        return out;
    }
    // Waits until the camera has taken the run's last closing frame. The tool's short pause
    // after it is all that covers the camera's read, which a loaded machine can delay past
    // the tool's end.
    bool closingFramesTaken() const
    {
        const QByteArray text(kClosingFrames[std::size(kClosingFrames) - 1]);
        const QByteArray frame = QByteArray::fromHex(QByteArray(text).replace(' ', ""));
        const std::vector<uint8_t> last(frame.begin(), frame.end());
        return QTest::qWaitFor(
            [&] {
                const auto all = sent();
                return !all.empty() && all.back().bytes == last;
            },
            5000);
    }
    // All bytes the tool sent, joined.
    std::vector<uint8_t> sentBytes() const
    {
        std::vector<uint8_t> all;
        for (const Sent &s : sent())
            all.insert(all.end(), s.bytes.begin(), s.bytes.end());
        return all;
    }

private:
    std::unique_ptr<camsim::Simulator> sim;
};
