#include "e2e_support.h"
#include "sim/boot_loader.h"
#include "tests/support/pty_peer.h"
#include "virtual_job.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <map>

// The Master and Motor legs: once with the command-line tool against the simulator on a
// pseudo-terminal, in real time; every other case in this process on a virtual line.

using Bytes = std::vector<uint8_t>;

namespace {

// A boot loader's memory map and vector layout as the test sets it on the simulated chip. The
// maps start at address 0, since byte n of a raw image is address n and the image's first line
// must land in a block.
struct Family {
    QString preset;
    int protocol = 0;
    std::vector<std::pair<uint32_t, uint32_t>> blocks; // inclusive ends
    uint32_t eraseSize = 0;
    uint32_t newVectors = 0;
    uint32_t vectors = 0; // the original table; for ColdFire its size
    Bytes data;           // HC08: the boot-loader data placed ahead of the jump table
};

QString hexNumber(uint32_t value)
{
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

// The simulator options that make `chip` ("master-bl", "motor-bl") this family.
QStringList chipOptions(const QString &chip, const Family &f)
{
    QStringList map;
    for (const auto &b : f.blocks)
        map << hexNumber(b.first) + "-" + hexNumber(b.second);
    QStringList options{
        "preset=" + f.preset, "map=" + map.join(','), "erase=" + QString::number(f.eraseSize),
        "new-vectors=" + hexNumber(f.newVectors), "vectors=" + hexNumber(f.vectors)};
    if (!f.data.empty()) {
        QString digits;
        for (uint8_t b : f.data)
            digits += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
        options << "data=" + digits;
    }
    for (QString &o : options)
        o.prepend(chip + ".");
    return options;
}

camsim::Options simOptions(const QStringList &chipOptions, const QStringList &faults = {})
{
    camsim::Options options;
    for (const QString &o : chipOptions)
        camsim::addChipOption(options, o.toStdString());
    for (const QString &fault : faults)
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    return options;
}

uint8_t oldApplication(uint32_t a)
{
    return uint8_t((a & 0xFF) ^ 0x5A);
}

// What the chip's memory must hold after the image has been programmed, worked out from the
// memory image's rules: where each image byte lands, how the family moves its vectors, and that
// only the erase blocks holding image data are erased.
Bytes expectedMemory(const Family &f, const QByteArray &image)
{
    const uint32_t top = f.blocks.back().second;
    const auto inBlock = [&](uint32_t a) {
        return std::any_of(f.blocks.begin(), f.blocks.end(),
                           [a](const auto &b) { return b.first <= a && a <= b.second; });
    };
    std::map<uint32_t, uint8_t> program; // block address -> byte programmed there
    std::map<uint32_t, uint8_t> vectorArea;
    for (int a = 0; a < image.size(); ++a)
        (inBlock(uint32_t(a)) ? program : vectorArea)[uint32_t(a)] = uint8_t(image[a]);

    const auto has = [&](uint32_t a) { return program.count(a) != 0; };
    const auto vectorByte = [&](uint32_t a) {
        const auto it = vectorArea.find(a);
        return it == vectorArea.end() ? uint8_t(0xFF) : it->second;
    };
    const auto vectorPresent = [&](uint32_t a, int n) {
        for (int i = 0; i < n; ++i)
            if (!vectorArea.count(a + uint32_t(i)))
                return false;
        return true;
    };
    Bytes table;
    bool anyVector = false;
    bool moved = true;
    switch (f.protocol) {
    case 0x01: // a jump table, highest vector first, after the boot-loader data
    case 0x0A: // the same without the data, unless the image carries the table already
        if (f.protocol == 0x0A) {
            for (uint32_t k = 0; 0xFFFE - 2 * k >= f.vectors; ++k)
                if (has(f.newVectors + 3 * k) && has(f.newVectors + 3 * k + 1) &&
                    has(f.newVectors + 3 * k + 2))
                    moved = false;
        } else if (f.data[0] != 0) {
            table = f.data;
        }
        for (uint32_t v = 0xFFFE; moved && v >= f.vectors; v -= 2) {
            table.insert(table.end(), {0xCC, vectorByte(v), vectorByte(v + 1)});
            anyVector = anyVector || vectorPresent(v, 2);
        }
        break;
    case 0x02: // a copy, unless the image carries the table already
        for (uint32_t v = f.vectors; v <= 0xFFFE; v += 2) {
            const uint32_t t = f.newVectors + (v - f.vectors);
            if (has(t) && has(t + 1))
                moved = false;
            table.insert(table.end(), {vectorByte(v), vectorByte(v + 1)});
            anyVector = anyVector || vectorPresent(v, 2);
        }
        break;
    case 0x04: // long jumps to the vectors of the table at address 0
        for (uint32_t v = 0; v < f.vectors; v += 4) {
            table.insert(table.end(), {0x4E, 0xF9, vectorByte(v), vectorByte(v + 1),
                                       vectorByte(v + 2), vectorByte(v + 3)});
            anyVector = anyVector || vectorPresent(v, 4);
        }
        break;
    case 0x09: // a copy of 1024 bytes, unless the image carries the table already
        for (uint32_t g = 0; g < 1024; g += 4) {
            if (has(f.newVectors + g) && has(f.newVectors + g + 1) && has(f.newVectors + g + 2) &&
                has(f.newVectors + g + 3))
                moved = false;
        }
        for (uint32_t v = 0; v < 1024; ++v) {
            table.push_back(vectorByte(v));
            anyVector = anyVector || vectorPresent(v & ~3u, 4);
        }
        break;
    }
    // The table is written in any case, but only programmed when some vector was there.
    for (size_t i = 0; moved && i < table.size(); ++i) {
        const uint32_t t = f.newVectors + uint32_t(i);
        if (anyVector || has(t))
            program[t] = table[i];
    }

    Bytes memory(top + 1, 0x00);
    for (const auto &b : f.blocks) {
        for (uint32_t a = b.first; a <= b.second; ++a) {
            const uint32_t page = a - a % f.eraseSize;
            const auto erased = program.lower_bound(std::max(page, b.first));
            const bool inErasedPage =
                erased != program.end() &&
                erased->first <= std::min<uint32_t>(page + f.eraseSize - 1, b.second);
            memory[a] = has(a) ? program[a] : inErasedPage ? 0xFF : oldApplication(a);
        }
    }
    return memory;
}

template <class Camera> Bytes chipMemory(const Camera &camera, camsim::Route route)
{
    return camera.template inspect<camsim::BootLoader>(
        route, [](const camsim::BootLoader &bl) { return bl.memory(); });
}

// The first address where two memories differ, for a readable failure.
QString firstDifference(const Bytes &got, const Bytes &expected)
{
    if (got.size() != expected.size())
        return QStringLiteral("%1 bytes, not %2").arg(got.size()).arg(expected.size());
    const auto at = std::mismatch(got.begin(), got.end(), expected.begin());
    if (at.first == got.end())
        return {};
    return QStringLiteral("at %1: %2, not %3")
        .arg(hexNumber(uint32_t(at.first - got.begin())))
        .arg(*at.first, 2, 16, QLatin1Char('0'))
        .arg(*at.second, 2, 16, QLatin1Char('0'));
}

const char kAlreadyRedirected[] =
    "The S19 image also contains redirected vectors. The automatic redirection is skipped now.";

Family s08()
{
    return {"s08", 0x02, {{0x0000, 0xFBFF}}, 512, 0xFBC0, 0xFFC0, {}};
}

// Frames on the line, with the built-in keys.
const Bytes kMotorDownloadMode = {0xA0, 0x07, 0x54, 0x4E, 0x58, 0x31,
                                  0x51, 0x04, 0x00, 0x80, 0x07, 0xFF};
const Bytes kMotorBypass = {0xA0, 0x07, 0x54, 0x4E, 0x58, 0x31, 0x52, 0x00, 0x00, 0x7D, 0x07, 0xFF};
const Bytes kCameraDownloadMode = {0x81, 0x01, 0x04, 0x75, 0x5A, 0x3C, 0x0F, 0xFF};
const Bytes kReadyInquiry = {0x81, 0x09, 0x04, 0x06, 0xFF};
constexpr int kIspLeadingBytes = 16416;

// The documented pauses, written out here: taken from engine/leg_limits.h, a test would follow
// any change of them.
constexpr int kBridgeSettleMs = 1150;
constexpr int kIspEndPauseMs = 1500;
constexpr int kMotorEndPauseMs = 150;

QString hex2(uint8_t b)
{
    return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

DownloadJob mcuJob(const QString &master, const QString &motor)
{
    DownloadJob job;
    job.masterEnabled = !master.isEmpty();
    job.masterPath = master;
    job.motorEnabled = !motor.isEmpty();
    job.motorPath = motor;
    return job;
}

} // namespace

Q_DECLARE_METATYPE(Family)

class TestMcuUpdate : public QObject
{
    Q_OBJECT
private slots:
    void commandLine();
    void families_data();
    void families();
    void motorWithAndWithoutIsp_data();
    void motorWithAndWithoutIsp();
    void failures_data();
    void failures();
};

// The legs' one run in real time: the Master and then the Motor, each with an image of its own.
void TestMcuUpdate::commandLine()
{
    QTemporaryDir dir;
    const QByteArray master = makeImage(0x10000, 0x1234);
    const QByteArray motor = makeImage(0x10000, 0xBEEF);
    CameraFixture camera(
        simOptions(chipOptions("master-bl", s08()) + chipOptions("motor-bl", s08())));
    const auto result =
        camera.cli({"--port", camera.port(), "--master", writeFile(dir, "master.bin", master),
                    "--motor", writeFile(dir, "motor.bin", motor)},
                   dir.path());
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    QVERIFY2(result.err.trimmed().endsWith("Download OK!!"), qPrintable(result.err));
    QCOMPARE(result.err.count(kAlreadyRedirected), 2);

    const QString masterDiff =
        firstDifference(chipMemory(camera.camera(), camsim::Route::MasterBootLoader),
                        expectedMemory(s08(), master));
    QVERIFY2(masterDiff.isEmpty(), qPrintable("Master " + masterDiff));
    const QString motorDiff = firstDifference(
        chipMemory(camera.camera(), camsim::Route::MotorBootLoader), expectedMemory(s08(), motor));
    QVERIFY2(motorDiff.isEmpty(), qPrintable("Motor " + motorDiff));
    verifyClosingFrames(camera);
}

void TestMcuUpdate::families_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<bool>("alreadyRedirected");

    QTest::newRow("S08, image with its vectors") << s08() << 0x10000 << true;
    QTest::newRow("S08, image short of the vectors") << s08() << 0x1230 << false;
    QTest::newRow("large S08")
        << Family{"large-s08", 0x0A, {{0x0000, 0xFBFF}, {0x10000, 0x1FFFF}}, 1024, 0xFB80,
                  0xFFC0,      {}}
        << 0x10100 << true;
    QTest::newRow("HC08") << Family{"hc08",
                                    0x01,
                                    {{0x0000, 0xFBFF}},
                                    128,
                                    0xFBC0,
                                    0xFFDC,
                                    {0xA5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}}
                          << 0x10000 << false;
    QTest::newRow("ColdFire") << Family{"coldfire", 0x04, {{0x0800, 0x1FFFF}}, 1024, 0x0800,
                                        0x400,      {}}
                              << 0x3000 << false;
    QTest::newRow("Kinetis, new table past the image")
        << Family{"kinetis", 0x09, {{0x4000, 0x1FFFF}}, 2048, 0x10000, 0, {}} << 0x8000 << false;
    QTest::newRow("Kinetis, image covering the new table")
        << Family{"kinetis", 0x09, {{0x4000, 0x1FFFF}}, 2048, 0x4000, 0, {}} << 0x6000 << true;
}

// One run updates the Master and then the Motor, each with an image of its own.
void TestMcuUpdate::families()
{
    QFETCH(Family, family);
    QFETCH(int, imageSize);
    QFETCH(bool, alreadyRedirected);
    QTemporaryDir dir;
    const QByteArray master = makeImage(imageSize, 0x1234);
    const QByteArray motor = makeImage(imageSize, 0xBEEF);
    VirtualCamera camera(
        simOptions(chipOptions("master-bl", family) + chipOptions("motor-bl", family)));
    DownloadJob job =
        mcuJob(writeFile(dir, "master.bin", master), writeFile(dir, "motor.bin", motor));
    const JobRun run = runJob(camera, job);
    QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
    QCOMPARE(run.printed.count(kAlreadyRedirected), alreadyRedirected ? 2 : 0);

    const QString masterDiff = firstDifference(chipMemory(camera, camsim::Route::MasterBootLoader),
                                               expectedMemory(family, master));
    QVERIFY2(masterDiff.isEmpty(), qPrintable("Master " + masterDiff));
    const QString motorDiff = firstDifference(chipMemory(camera, camsim::Route::MotorBootLoader),
                                              expectedMemory(family, motor));
    QVERIFY2(motorDiff.isEmpty(), qPrintable("Motor " + motorDiff));
    verifyClosingFrames(run.line);

    // The camera now holds both images, their vectors moved as the family moves them: a
    // verification reads back every segment, finds them all, and erases and writes nothing.
    const auto commands = [&camera](camsim::Route route) {
        return camera.inspect<camsim::BootLoader>(route, [](const camsim::BootLoader &bl) {
            const camsim::BootLoaderState state = bl.state();
            return std::vector<int>{state.erases, state.writes, state.reads};
        });
    };
    const std::vector<int> masterBefore = commands(camsim::Route::MasterBootLoader);
    const std::vector<int> motorBefore = commands(camsim::Route::MotorBootLoader);
    job.verifyMode = true;
    const JobRun verified = runJob(camera, job);
    QVERIFY2(verified.succeeded(),
             qPrintable(verified.reports.join('\n') + '\n' + verified.failure));
    QVERIFY(verified.reports.contains("status 5 0"));
    QVERIFY(!verified.reports.contains("status 4 0"));
    for (const auto &[route, before] : {std::pair{camsim::Route::MasterBootLoader, masterBefore},
                                        std::pair{camsim::Route::MotorBootLoader, motorBefore}}) {
        const std::vector<int> after = commands(route);
        QCOMPARE(after[0], before[0]);
        QCOMPARE(after[1], before[1]);
        // As many reads as programming made, one per segment.
        QCOMPARE(after[2] - before[2], before[2]);
    }
    QVERIFY(firstDifference(chipMemory(camera, camsim::Route::MasterBootLoader),
                            expectedMemory(family, master))
                .isEmpty());
}

void TestMcuUpdate::motorWithAndWithoutIsp_data()
{
    QTest::addColumn<bool>("isp");
    QTest::newRow("Motor alone") << false;
    QTest::newRow("Motor after the ISP") << true;
}

void TestMcuUpdate::motorWithAndWithoutIsp()
{
    QFETCH(bool, isp);
    QTemporaryDir dir;
    const QByteArray motor = makeImage(0x400, 0xBEEF);
    VirtualCamera camera(simOptions(chipOptions("motor-bl", s08())));
    DownloadJob job = mcuJob(QString(), writeFile(dir, "motor.bin", motor));
    if (isp) {
        job.ispEnabled = true;
        job.ispPath = writeFile(dir, "isp.bin", makeImage(kIspLeadingBytes + 1000, 7));
    }
    const JobRun run = runJob(camera, job);
    QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
    QCOMPARE(chipMemory(camera, camsim::Route::MotorBootLoader), expectedMemory(s08(), motor));

    // The camera is switched into download mode once, by whichever leg comes first, and the
    // Motor's download mode follows it once.
    const LineLog &line = run.line;
    QCOMPARE(line.times(kCameraDownloadMode), 1);
    QCOMPARE(line.times(kMotorDownloadMode), 1);
    const Nanos cameraMode = line.written(kCameraDownloadMode);
    const Nanos modeFrame = line.written(kMotorDownloadMode);
    QVERIFY(cameraMode >= Nanos(0) && cameraMode < modeFrame);
    const auto fromIsp = line.answers("isp", Nanos(0));
    if (isp) {
        // Straight on from the ISP leg's pause after the checksum's acknowledgement: no polls,
        // no switching, no settling pause of its own.
        Nanos checksumAck(-1);
        for (const auto &b : fromIsp)
            if (b.at < modeFrame)
                checksumAck = b.at;
        QCOMPARE(showMs(modeFrame - checksumAck), showMs(ms(kIspEndPauseMs)));
    } else {
        // The camera is polled and switched at 9600, and the bridge is given its time after the
        // download-mode command's completion (its sixth byte).
        QCOMPARE(line.times(kReadyInquiry), 1);
        QVERIFY(line.written(kReadyInquiry) < cameraMode);
        for (const auto &b : line.toolBytes())
            if (b.who == "mc")
                QCOMPARE(b.speed, 9600);
        const auto completion = line.answers("mc", cameraMode);
        QVERIFY(completion.size() >= 6);
        QCOMPARE(showMs(modeFrame - completion[5].at), showMs(ms(kBridgeSettleMs)));
    }
    // The bypass follows the Motor download mode's acknowledgement at once.
    const auto modeAck = line.answers("isp", modeFrame);
    QVERIFY(modeAck.size() >= 3);
    QCOMPARE(showMs(line.written(kMotorBypass) - modeAck[2].at), showMs(Nanos(0)));

    // The line stays quiet for 150 ms after the programming, before the closing frames' own
    // 200 ms. Timed from the boot loader's last answer, after which the tool only closes the
    // link.
    const auto fromBootLoader = line.answers("motor-bl", Nanos(0));
    QVERIFY(!fromBootLoader.empty());
    const Nanos lastAnswer = fromBootLoader.back().at;
    QCOMPARE(showMs(line.frameAfter(lastAnswer).first - lastAnswer),
             showMs(ms(kMotorEndPauseMs + ViscaLimits::kFrameQuietMs)));
    verifyClosingFrames(line);
}

void TestMcuUpdate::failures_data()
{
    QTest::addColumn<QString>("chip"); // master or motor
    QTest::addColumn<Family>("family");
    QTest::addColumn<QStringList>("options"); // further options of the chip
    QTest::addColumn<QStringList>("faults");
    // Fragments of the diagnostic lines, each exact; the command line writes them all to
    // standard error.
    QTest::addColumn<QStringList>("err");
    QTest::addColumn<QString>("step"); // the failure the leg names
    QTest::addColumn<bool>("erasing"); // the run got as far as erasing
    QTest::addColumn<int>("pulses");   // calibration pulses the boot loader heard; -1 any
    QTest::addColumn<int>("eraseRefusals");

    QTest::newRow("no reset acknowledge")
        << "motor" << s08() << QStringList{} << QStringList{"motor-reset-ack:silent"}
        << QStringList{"Waiting for HC(S)08 reset ACK (timeout: 20s)...\n",
                       "\rWaiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: 0s)...\n"
                       "Error receiving reset ACK - TIMEOUT.\nhook_reset fail\n"}
        << "boot loader: no reset acknowledge" << false << 0 << 0;
    QTest::newRow("calibration never answered")
        << "motor" << s08() << QStringList{"calibrate=never"} << QStringList{}
        << QStringList{"received 0xfc (good).\n",
                       "\rCalibration break pulse sent. Count: 21 \nThe maximum attemps reached "
                       "to try calibrate clocks. Try again with diffrent baudrate settings.\n"
                       "calibrate_speed fail\n"}
        << "boot loader: clock calibration not acknowledged" << false << 21 << 0;
    QTest::newRow("identification CRC mismatch")
        << "motor" << s08() << QStringList{} << QStringList{"motor-ident:bad-crc"}
        << QStringList{"Can't read MCU info. Could be protocol error.\n(Or forgot to set single "
                       "wire mode?)\n"}
        << "boot loader: identification failed" << false << 1 << 0;
    QTest::newRow("unknown protocol version")
        << "motor" << s08() << QStringList{} << QStringList{"motor-ident:refuse"}
        << QStringList{"\n\nERROR! Unknown protocol version: [0x0E,0x09]! \nCheck AN2295SW for "
                       "update!\n\nCan't read MCU info. Could be protocol error.\n"}
        << "boot loader: identification failed" << false << 1 << 0;
    QTest::newRow("verification mismatch")
        << "master" << s08() << QStringList{} << QStringList{"master-read:wrong-byte:1"}
        << QStringList{"\nVerification failed at block 0, address 0x0000, image: "
                       "[0x%1], MCU: [0x%2]\nProgram memory failed.\n"}
        << "boot loader: block 0 at address 0x0000 read back different" << true << 1 << 0;
    QTest::newRow("erase refused 100 times")
        << "motor" << s08() << QStringList{} << QStringList{"motor-erase:refuse"}
        << QStringList{"\nCan't erase block 0 at address 0x0000\n\rMemory is NOT erased.\n",
                       "Program memory failed.\n"}
        << "boot loader: block 0 at address 0x0000 not erased" << true << 1 << 100;
    QTest::newRow("image outside every block")
        << "motor" << Family{"s08", 0x02, {{0x8000, 0xFBFF}}, 512, 0xFBC0, 0xFFC0, {}}
        << QStringList{} << QStringList{} << QStringList{"Address out of range \n"}
        << "boot loader: the image does not fit the target's memory" << false << 1 << 0;
}

// Each failure ends the run with its own lines, its failure and the closing frames, and leaves
// the chip's memory as it was unless programming had begun.
void TestMcuUpdate::failures()
{
    QFETCH(QString, chip);
    QFETCH(Family, family);
    QFETCH(QStringList, options);
    QFETCH(QStringList, faults);
    QFETCH(QStringList, err);
    QFETCH(QString, step);
    QFETCH(bool, erasing);
    QFETCH(int, pulses);
    QFETCH(int, eraseRefusals);

    QTemporaryDir dir;
    const QByteArray image = makeImage(0x400, 0x5EED);
    QStringList all = chipOptions(chip + "-bl", family);
    for (const QString &o : options)
        all << chip + "-bl." + o;
    VirtualCamera camera(simOptions(all, faults));
    const QString path = writeFile(dir, chip + ".bin", image);
    DownloadJob job = chip == "motor" ? mcuJob(QString(), path) : mcuJob(path, QString());
    const JobRun run = runJob(camera, job);
    QCOMPARE(run.failure, step);
    QVERIFY(run.reports.contains("status 3 0"));
    QCOMPARE(run.reports.contains("status 4 0"), erasing);
    const QString printed = QString::fromLocal8Bit(run.printed);
    for (QString line : err) {
        if (line.contains("%1"))
            line = line.arg(hex2(uint8_t(image[0])), hex2(uint8_t(~image[0])));
        QVERIFY2(printed.contains(line), qPrintable(printed));
    }

    const camsim::Route route =
        chip == "motor" ? camsim::Route::MotorBootLoader : camsim::Route::MasterBootLoader;
    const camsim::BootLoaderState state = camera.inspect<camsim::BootLoader>(
        route, [](const camsim::BootLoader &bl) { return bl.state(); });
    if (!erasing)
        QCOMPARE(chipMemory(camera, route), expectedMemory(family, QByteArray()));
    QCOMPARE(state.pulses, pulses);
    int refusals = 0;
    for (const camsim::TraceEvent &e : camera.trace())
        refusals += e.kind == camsim::TraceEvent::Kind::Note &&
                    e.remark.find(chip.toStdString() + "-erase: fault refuse") != std::string::npos;
    QCOMPARE(refusals, eraseRefusals);
    verifyClosingFrames(run.line);
    if (QByteArray(QTest::currentDataTag()) == "no reset acknowledge") {
        // The countdown goes from 19 to 0, a second a step.
        for (int left = 19; left >= 0; --left)
            QVERIFY(printed.contains(
                QStringLiteral("\rWaiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: %1s)...")
                    .arg(left)));
        QVERIFY(!printed.contains("Kinetis reset ACK (timeout: 20s)"));
    }
}

QTEST_GUILESS_MAIN(TestMcuUpdate)
#include "tst_mcu_update.moc"
