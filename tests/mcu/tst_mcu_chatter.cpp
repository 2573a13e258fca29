// A target that never stops talking must not hold the boot-loader link: the clock calibration
// ends 20 s after it began whatever the target sends, and a version string ends after 255 bytes.
// Both in virtual time, to the millisecond.
#include "output_capture.h"
#include "tests/support/worker.h"

#include <QtTest>

#include <chrono>
#include <optional>
#include <vector>

using std::chrono::microseconds;

namespace {

// The documented limits, written out here: taken from mcu/boot_loader_limits.h, a test would
// follow any change of them.
constexpr int kCalibrationLimitMs = 20000;
constexpr int kMaxVersionStringBytes = 255;

// Sends `script` byte by byte, the first `first` after it is made and then one every `period`,
// then `endless` the same way for as long as the test runs; whatever the tool sends is counted.
class Chatter final : public VirtualLine::Device
{
public:
    Chatter(VirtualLine &line, std::vector<std::uint8_t> script,
            std::optional<std::uint8_t> endless, microseconds first, microseconds period)
        : line(line), script(std::move(script)), endless(endless), period(period),
          next(line.time() + first)
    {
        line.attach(*this, false);
    }

    void fromTool(const std::uint8_t *, std::size_t size, int) override { heard += size; }
    std::optional<VirtualLine::TimePoint> due() const override
    {
        return sent < script.size() || endless ? std::optional(next) : std::nullopt;
    }
    void service() override
    {
        const std::uint8_t byte = sent < script.size() ? script[sent] : *endless;
        ++sent;
        line.toTool(&byte, 1, 115200);
        next += period;
    }

    std::size_t heard = 0;
    std::size_t sent = 0;

private:
    VirtualLine &line;
    std::vector<std::uint8_t> script;
    std::optional<std::uint8_t> endless;
    microseconds period;
    VirtualLine::TimePoint next;
};

constexpr std::uint8_t kAck = 0xFC;
constexpr std::uint8_t kWrong = 0xFE;

} // namespace

class TestMcuChatter : public QObject
{
    Q_OBJECT
private slots:
    void calibrationEnds_data();
    void calibrationEnds();
    void versionStringEnds_data();
    void versionStringEnds();
};

// A wrong answer every half millisecond, a quarter into each half. The limit is looked at after
// each answer: acknowledged 0.25 ms before the limit, the last wrong answer came at 19999.25 ms;
// acknowledged 0.75 ms after it, a wrong answer at 20000.25 ms has ended the calibration.
constexpr int kPeriodUs = 500;
constexpr int kFirstUs = 250;

void TestMcuChatter::calibrationEnds_data()
{
    QTest::addColumn<int>("ackAtUs"); // -1: never
    QTest::addColumn<int>("result");
    QTest::newRow("acknowledged just before the limit") << kCalibrationLimitMs * 1000 - 250 << 1;
    QTest::newRow("acknowledged just after the limit") << kCalibrationLimitMs * 1000 + 750 << -1;
    QTest::newRow("never acknowledged") << -1 << -1;
}

void TestMcuChatter::calibrationEnds()
{
    QFETCH(int, ackAtUs);
    QFETCH(int, result);
    VirtualLine line;
    std::vector<std::uint8_t> script;
    if (ackAtUs >= 0) {
        script.assign(std::size_t((ackAtUs - kFirstUs) / kPeriodUs), kWrong);
        script.push_back(kAck);
    }
    Chatter target(line, script, ackAtUs < 0 ? std::optional(kWrong) : std::nullopt,
                   microseconds(kFirstUs), microseconds(kPeriodUs));
    Worker worker(line);
    const auto start = line.time();
    int got = 0;
    const Printed printed = capturePrinted([&] { got = worker.calibrate_speed(); });
    const double ms = std::chrono::duration<double, std::milli>(line.time() - start).count();
    QCOMPARE(got, result);
    QCOMPARE(target.heard, std::size_t(0)); // no pulse: the target never went quiet
    if (result < 0) {
        QVERIFY2(ms >= kCalibrationLimitMs && ms < kCalibrationLimitMs + 1,
                 qPrintable(QString::number(ms)));
        QVERIFY(printed.err.endsWith("Clock calibration not acknowledged within 20 s.\n"));
    } else {
        QVERIFY2(ms < kCalibrationLimitMs, qPrintable(QString::number(ms)));
    }
}

void TestMcuChatter::versionStringEnds_data()
{
    QTest::addColumn<int>("length"); // text bytes before the zero; -1: no zero ever
    QTest::addColumn<int>("result");
    QTest::newRow("the longest string") << kMaxVersionStringBytes << 0;
    QTest::newRow("one byte longer") << kMaxVersionStringBytes + 1 << -1;
    QTest::newRow("never ending") << -1 << -1;
}

void TestMcuChatter::versionStringEnds()
{
    QFETCH(int, length);
    QFETCH(int, result);
    VirtualLine line;
    std::vector<std::uint8_t> script(std::size_t(qMax(length, 0)), 'A');
    if (length >= 0)
        script.push_back(0);
    Chatter target(line, script, length < 0 ? std::optional<std::uint8_t>('A') : std::nullopt,
                   microseconds(100), microseconds(100));
    Worker worker(line);
    MasterMotor::bootloaderInfo.crcActive = false;
    int got = 0;
    capturePrinted([&] { got = worker.read_version_string(); });
    QCOMPARE(got, result);
    // A string that is too long is given up as soon as it is: the rest stays unread.
    if (result < 0)
        QVERIFY(target.sent > std::size_t(kMaxVersionStringBytes));
    QCOMPARE(QByteArray(MasterMotor::bootloaderInfo.versionString).left(3), QByteArray("AAA"));
}

QTEST_GUILESS_MAIN(TestMcuChatter)
#include "tst_mcu_chatter.moc"
