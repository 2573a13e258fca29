#include "diagnostic_watch.h"
#include "mcu_fixture.h"
#include "tests/support/signal_log.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>

Q_DECLARE_METATYPE(Bytes)

namespace {

const Bytes kReadyInquiry = hexBytes("81 09 04 06 FF");
const Bytes kDownloadModeCommand = hexBytes("81 01 04 75");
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

// The camera as the Motor leg meets it: the main controller answers its readiness poll and
// download-mode command, the ISP answers the Motor download-mode frames as scripted ("" for no
// answer at all) and opens the bypass, behind which the motor controller's boot loader
// announces itself. Read its record only after the peer has stopped.
class MotorCamera
{
public:
    explicit MotorCamera(const QStringList &modeAnswers) : modeAnswers(modeAnswers)
    {
        bootLoader.crc = true;
        bootLoader.identification = s08Identification();
    }

    void serveOn(PtyPeer &peer)
    {
        peer.serve([this, &peer](const Bytes &pending) { return consume(peer, pending); });
    }

    std::atomic<int> modeFrames{0};
    int bypassFrames = 0;
    FakeBootLoader bootLoader;

private:
    size_t consume(PtyPeer &peer, const Bytes &pending)
    {
        // The closing frames after the boot loader has been left are not its business.
        if (!bootLoader.log.isEmpty() && bootLoader.log.last() == "Q")
            return pending.size();
        if (bypassFrames > 0)
            return bootLoader.consume(peer, pending);
        if (std::equal(kReadyInquiry.begin(), kReadyInquiry.end(), pending.begin(),
                       pending.begin() + long(std::min(pending.size(), kReadyInquiry.size())))) {
            if (pending.size() < kReadyInquiry.size())
                return 0;
            peer.send(hexBytes("90 50 02 FF"));
            return kReadyInquiry.size();
        }
        if (std::search(pending.begin(), pending.end(), kDownloadModeCommand.begin(),
                        kDownloadModeCommand.end()) == pending.begin()) {
            const auto end = std::find(pending.begin(), pending.end(), 0xFF);
            if (end == pending.end())
                return 0;
            peer.send(hexBytes("90 41 FF 90 51 FF"));
            return size_t(end - pending.begin()) + 1;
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
                peer.send(hexBytes(qPrintable(answer)));
        } else if (command == 0x52 && sub == 0x00) {
            ++bypassFrames;
            // The motor controller restarts into its boot loader once the bypass is up, after
            // the tool has discarded its input.
            if (diagnostics.waitFor("Waiting for HC(S)08 reset ACK", 5000))
                peer.send({0xFC});
        }
        return kIspFrameBytes;
    }

    QStringList modeAnswers;
    DiagnosticWatch diagnostics;
};

} // namespace

class TestMotorLeg : public QObject
{
    Q_OBJECT
private slots:
    void downloadModeAnswers_data();
    void downloadModeAnswers();
    void bypassCannotBeWritten();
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

    PtyPeer peer;
    MotorCamera camera(answers);
    camera.serveOn(peer);
    MasterThread worker;
    SignalLog log(&worker);
    DownloadJob job;
    job.motorEnabled = true;
    job.motorPath = file.fileName();
    worker.startJob(QString::fromStdString(peer.path()), 9600, job);
    QVERIFY(worker.wait(90000));
    peer.stop();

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

    PtyPeer peer;
    MotorCamera camera({"B0 00 FF", "B0 00 FF", ""});
    camera.serveOn(peer);
    MasterThread worker;
    SignalLog log(&worker);
    DownloadJob job;
    job.motorEnabled = true;
    job.motorPath = file.fileName();
    worker.startJob(QString::fromStdString(peer.path()), 9600, job);
    QTRY_COMPARE_WITH_TIMEOUT(camera.modeFrames.load(), 3, 20000);
    peer.disappear();
    QVERIFY(worker.wait(60000));

    QCOMPARE(camera.bypassFrames, 0);
    QCOMPARE(log.entries(), (QStringList{"chip 1", "status 6 1", "popup 0 Motor Bypass Fail!!",
                                         "status 3 0", "chip 5", "finish"}));
}

QTEST_GUILESS_MAIN(TestMotorLeg)
#include "tst_motor_leg.moc"
