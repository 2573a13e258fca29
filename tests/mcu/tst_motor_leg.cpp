#include "mcu_fixture.h"
#include "tests/support/signal_log.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>

Q_DECLARE_METATYPE(Bytes)

namespace {

const Bytes kReadyInquiry = hex("81 09 04 06 FF");
const Bytes kDownloadModeCommand = hex("81 01 04 75");
// The ISP command frames: A0 07, four key bytes, command, sub-command, argument, sum, 07 FF.
constexpr uint8_t kIspLead[] = {0xA0, 0x07};
constexpr size_t kIspFrameBytes = 12;

Bytes s08Identification()
{
    InfoReply reply(0xC2);
    reply.field(0x10, 1).field(0x16, 1).field(1, 1).field(0, 2).field(0xFFB0, 2, 0xFFAF);
    reply.field(0xFF80, 2).field(0xFFC0, 2).field(0x200, 2).field(0x40, 2).text("S08 test");
    return reply.withCrc();
}

enum class Match { No, Partly, Whole };

// Whether `pending` starts with `pattern`, or with the part of it that has come so far.
Match startsWith(const Bytes &pending, const Bytes &pattern)
{
    const size_t n = std::min(pending.size(), pattern.size());
    if (!std::equal(pattern.begin(), pattern.begin() + long(n), pending.begin()))
        return Match::No;
    return n == pattern.size() ? Match::Whole : Match::Partly;
}

// The camera as the Motor leg meets it: the main controller answers its readiness poll and
// download-mode command, the ISP answers the Motor download-mode frames as scripted ("" for no
// answer at all) and opens the bypass, behind which the motor controller's boot loader
// announces itself.
class MotorCamera
{
public:
    MotorCamera(LineDevice &device, const QStringList &modeAnswers)
        : device(device), modeAnswers(modeAnswers)
    {
        bootLoader.crc = true;
        bootLoader.identification = s08Identification();
        device.serve([this](const Bytes &pending) { return consume(pending); });
    }

    int modeFrames = 0;
    int bypassFrames = 0;
    FakeBootLoader bootLoader;
    // Told of each Motor download-mode frame, with how many have come.
    std::function<void(int)> onModeFrame;

private:
    size_t consume(const Bytes &pending)
    {
        // The closing frames after the boot loader has been left are not its business.
        if (!bootLoader.log.isEmpty() && bootLoader.log.last() == "Q")
            return pending.size();
        if (bypassFrames > 0)
            return bootLoader.consume(device, pending);
        switch (startsWith(pending, kReadyInquiry)) {
        case Match::Whole:
            device.send(hex("90 50 02 FF"));
            return kReadyInquiry.size();
        case Match::Partly:
            return 0;
        case Match::No:
            break;
        }
        switch (startsWith(pending, kDownloadModeCommand)) {
        case Match::Whole: {
            const auto end = std::find(pending.begin(), pending.end(), 0xFF);
            if (end == pending.end())
                return 0;
            device.send(hex("90 41 FF 90 51 FF"));
            return size_t(end - pending.begin()) + 1;
        }
        case Match::Partly:
            return 0;
        case Match::No:
            break;
        }
        if (pending[0] != kIspLead[0])
            return 1;
        if (pending.size() < kIspFrameBytes)
            return 0;
        const uint8_t command = pending[6];
        const uint8_t sub = pending[7];
        if (command == 0x51 && sub == 0x04) {
            const QString answer = modeAnswers.value(modeFrames++);
            if (!answer.isEmpty())
                device.send(hex(qPrintable(answer)));
            if (onModeFrame)
                onModeFrame(modeFrames);
        } else if (command == 0x52 && sub == 0x00) {
            ++bypassFrames;
            // The motor controller restarts into its boot loader once the bypass is up, later
            // than the tool discards its input.
            device.sendAt(device.now() + std::chrono::milliseconds(550), {0xFC});
        }
        return kIspFrameBytes;
    }

    LineDevice &device;
    QStringList modeAnswers;
};

// The virtual line behind a port that can break: once broken, every write fails, though the port
// reports no hang-up; or only the next few fail, as on one that recovers.
class BreakablePort final : public SerialPlatform
{
public:
    explicit BreakablePort(VirtualLine &line) : line(line) {}
    void breakWrites() { broken = true; }
    void refuseWrites(int count) { refusing = count; }

    TimePoint now() override { return line.now(); }
    void sleepUntil(TimePoint when) override { line.sleepUntil(when); }
    serial_port *open(const std::string &name, std::string &why) override
    {
        return line.open(name, why);
    }
    void close(serial_port *port) override { line.close(port); }
    bool setFormat(serial_port *port, int baudRate) override
    {
        return line.setFormat(port, baudRate);
    }
    void purge(serial_port *port, unsigned what) override { line.purge(port, what); }
    void clearDtr(serial_port *port) override { line.clearDtr(port); }
    int inputQueued(serial_port *port) override { return line.inputQueued(port); }
    int read(serial_port *port, unsigned char *buffer, int length) override
    {
        return line.read(port, buffer, length);
    }
    int write(serial_port *port, const unsigned char *data, unsigned length) override
    {
        if (broken)
            return -1;
        if (refusing > 0) {
            --refusing;
            return -1;
        }
        return line.write(port, data, length);
    }
    void waitInput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        line.waitInput(port, timeout);
    }
    void waitOutput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        line.waitOutput(port, timeout);
    }
    int outputQueued(serial_port *port) override { return line.outputQueued(port); }
    bool failed(serial_port *port) override { return line.failed(port); }
    void releaseOutput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        line.releaseOutput(port, timeout);
    }
    void drainOutput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        line.drainOutput(port, timeout);
    }
    void waitEvent(serial_port *port, std::chrono::milliseconds timeout) override
    {
        line.waitEvent(port, timeout);
    }

private:
    VirtualLine &line;
    bool broken = false;
    int refusing = 0;
};

// The documented tries of the bypass, written out here: taken from engine/leg_limits.h, a test
// would follow any change of them.
constexpr int kBypassTries = 3;

} // namespace

class TestMotorLeg : public QObject
{
    Q_OBJECT
private slots:
    void downloadModeAnswers_data();
    void downloadModeAnswers();
    void bypassCannotBeWritten();
    void bypassTries_data();
    void bypassTries();
};

// Only a refusal in the last attempt stops the leg; no answer at all lets it go on to the bypass,
// where the boot loader's reset acknowledge decides.
void TestMotorLeg::downloadModeAnswers_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("refused, refused, nothing") << QStringList{"B0 00 FF", "B0 00 FF", ""} << true;
    QTest::newRow("nothing, nothing, refused") << QStringList{"", "", "B0 00 FF"} << false;
    QTest::newRow("refused three times")
        << QStringList{"B0 00 FF", "B0 02 FF", "B0 00 FF", "B0 01 FF"} << false;
}

void TestMotorLeg::downloadModeAnswers()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, goesOn);
    QTemporaryDir dir;
    QFile file(dir.filePath("motor.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray image(0x50, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(0x80 + i);
    file.write(image);
    file.close();

    VirtualLine line;
    LineDevice device(line);
    MotorCamera camera(device, answers);
    MasterThread worker;
    worker.usePlatform(line);
    SignalLog log(&worker);
    DownloadJob job;
    job.motorEnabled = true;
    job.motorPath = file.fileName();
    worker.startJob(QString::fromStdString(line.portName()), 9600, job);
    QVERIFY(worker.wait(60000));

    QCOMPARE(camera.modeFrames, 3);
    if (goesOn) {
        QCOMPARE(camera.bypassFrames, 1);
        QCOMPARE(camera.bootLoader.log,
                 (QStringList{"E 0", "W 0 40", "R 0 40", "W 40 10", "R 40 10", "Q"}));
        for (int i = 0; i < image.size(); ++i)
            QCOMPARE(camera.bootLoader.flash[uint32_t(i)], uint8_t(image[i]));
        QCOMPARE(log.entries(), (QStringList{"chip 1", "status 6 1", "status 4 0", "status 2 0",
                                             "status 2 80", "status 2 100", "chip 5", "finish"}));
    } else {
        QCOMPARE(camera.bypassFrames, 0);
        QCOMPARE(log.entries(),
                 (QStringList{"chip 1", "status 6 1", "popup 0 Set Motor to donwload mode Error!!",
                              "status 3 0", "chip 5", "finish"}));
    }
}

// A port that fails while the leg waits for the Motor download mode: the missing answer lets the
// leg go on, and the bypass frame that cannot be written ends it with its own message.
void TestMotorLeg::bypassCannotBeWritten()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("motor.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(0x40, '\x5A'));
    file.close();

    VirtualLine line;
    LineDevice device(line);
    BreakablePort port(line);
    MotorCamera camera(device, {"B0 00 FF", "B0 00 FF", ""});
    camera.onModeFrame = [&](int frames) {
        if (frames == 3)
            port.breakWrites();
    };
    MasterThread worker;
    worker.usePlatform(port);
    SignalLog log(&worker);
    DownloadJob job;
    job.motorEnabled = true;
    job.motorPath = file.fileName();
    worker.startJob(QString::fromStdString(line.portName()), 9600, job);
    QVERIFY(worker.wait(60000));

    QCOMPARE(camera.modeFrames, 3);
    QCOMPARE(camera.bypassFrames, 0);
    QCOMPARE(log.entries(), (QStringList{"chip 1", "status 6 1", "popup 0 Motor Bypass Fail!!",
                                         "status 3 0", "chip 5", "finish"}));
}

void TestMotorLeg::bypassTries_data()
{
    QTest::addColumn<int>("refused"); // bypass writes the port fails
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("the last try goes out") << kBypassTries - 1 << true;
    QTest::newRow("every try fails") << kBypassTries << false;
}

// A bypass write that fails is made again, up to its tries; the frame reaches the camera only
// with a try that the port lets out.
void TestMotorLeg::bypassTries()
{
    QFETCH(int, refused);
    QFETCH(bool, goesOn);
    QTemporaryDir dir;
    QFile file(dir.filePath("motor.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(0x40, '\x5A'));
    file.close();

    VirtualLine line;
    LineDevice device(line);
    BreakablePort port(line);
    MotorCamera camera(device, {"B0 01 FF"});
    camera.onModeFrame = [&](int) { port.refuseWrites(refused); };
    MasterThread worker;
    worker.usePlatform(port);
    SignalLog log(&worker);
    DownloadJob job;
    job.motorEnabled = true;
    job.motorPath = file.fileName();
    worker.startJob(QString::fromStdString(line.portName()), 9600, job);
    QVERIFY(worker.wait(60000));

    QCOMPARE(camera.modeFrames, 1);
    if (goesOn) {
        QCOMPARE(camera.bypassFrames, 1);
        QCOMPARE(camera.bootLoader.log, (QStringList{"E 0", "W 0 40", "R 0 40", "Q"}));
        QCOMPARE(log.entries().last(), QStringLiteral("finish"));
        QVERIFY(!log.entries().contains(QStringLiteral("status 3 0")));
    } else {
        QCOMPARE(camera.bypassFrames, 0);
        QCOMPARE(log.entries(), (QStringList{"chip 1", "status 6 1", "popup 0 Motor Bypass Fail!!",
                                             "status 3 0", "chip 5", "finish"}));
    }
}

QTEST_GUILESS_MAIN(TestMotorLeg)
#include "tst_motor_leg.moc"
