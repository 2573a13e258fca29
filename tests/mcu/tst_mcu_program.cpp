/*
 * Drives the worker's programming code against a scripted boot loader on a virtual line and
 * compares the commands sent, the text printed, the signals emitted and the bytes that land in the
 * fake's flash. Most tests skip identification: identified() fills the shared
 * MasterMotor::bootloaderInfo and clears the shared image, place() marks bytes in that image, and
 * programMemory() runs prg_memory() while recording what happens. That order matters, because
 * place() works from the block start that identified() stores, and identified() discards bytes
 * placed earlier. programMcu() instead takes the longer route through program_mcu(), with an
 * identification reply and a raw image.
 */
#include "mcu_fixture.h"
#include "output_capture.h"
#include "tests/support/signal_log.h"

#include <QtTest>

Q_DECLARE_METATYPE(Bytes)

namespace {

// An identified target with one block, 0x1000..0x1FFF unless told otherwise.
void identified(FakeBootLoader &fake, int version, bool crc, bool read, uint32_t sdid = 0x016,
                uint32_t start = 0x1000, uint32_t end = 0x1FFF)
{
    BootloaderInfo &info = MasterMotor::bootloaderInfo;
    // The info lives outside the bench and outlasts a test row, so it is reset in full first;
    // otherwise a block size zeroed by zeroBlockSize(), for example, could reach a later row.
    info = BootloaderInfo{};
    info.protocolVersion = version;
    info.crcActive = crc;
    info.readSupported = read;
    info.sdid = sdid;
    info.blockCount = 1;
    info.blockStart[0] = start;
    info.blockEnd[0] = end;
    info.blockEnd[6] = 0x3FFFFF;
    info.eraseBlockSize[0] = 0x200;
    info.writeBlockSize[0] = 0x40;
    info.newVectorTable = 0xFDC0;
    info.originalVectorTable = 0xFFC0;
    MasterMotor::clear_image();
    // Asked only after the version is stored, since the address width goes with the version:
    // printedLines() expects 4 hex digits for 0x02, 6 for 0x0A and 8 for 0x09.
    fake.width = MasterMotor::address_bytes();
    fake.crc = crc;
    // Set by hand because prg_memory() is called directly, without the connection steps that
    // program_mcu() goes through.
    fake.hooked = true;
    fake.calibrated = true;
}

// "ADDR:HEX" placements into block 0, as loaded from an image.
void place(const QStringList &placements)
{
    for (const QString &p : placements) {
        const QStringList parts = p.split(':');
        const uint32_t at = parts[0].toUInt(nullptr, 16);
        const QByteArray bytes = QByteArray::fromHex(parts[1].toLatin1());
        for (int i = 0; i < bytes.size(); ++i) {
            // The image is indexed by offset within the block, not by address: 0x1010 in a block
            // from 0x1000 is offset 0x10. The subtraction is unsigned, so a placement below the
            // block start would wrap to a huge offset; placements must lie inside block 0.
            const uint32_t offset = at + uint32_t(i) - MasterMotor::bootloaderInfo.blockStart[0];
            MasterMotor::memoryImage.setData(0, offset, uint8_t(bytes[i]));
            // Presence is kept apart from the value, so a data byte of 0 still counts as data. The
            // expected commands follow from which addresses are present.
            MasterMotor::memoryImage.setPresence(0, offset, MemoryImage::FromImage);
        }
    }
}

struct Outcome {
    int result = 0;
    Printed printed;
    QStringList signalLog;
};

// Runs prg_memory() once and gathers all that can be observed. Faults, flipped addresses and
// placements must be set before the call. The result is stored through the lambda's reference
// capture, because capturePrinted() itself returns the printed text.
Outcome programMemory(McuBench &bench, FakeBootLoader &fake)
{
    Outcome outcome;
    // Connected before the run so that the first status signal is recorded too; the entries are
    // copied into the outcome before the log goes out of scope.
    SignalLog log(&bench.worker);
    fake.serveOn(bench.device);
    outcome.printed = capturePrinted([&] { outcome.result = bench.worker.prg_memory(); });
    outcome.signalLog = log.entries();
    return outcome;
}

// "erase refused 99, read garbled 5": what the boot loader gets wrong, and how many times.
void misbehave(FakeBootLoader &fake, const QString &faults)
{
    // Each name maps to a pointer to the counter member it sets, so a new kind of fault needs only
    // a new entry here. Names must be two words, as the parsing below takes the first two words
    // for the kind and the rest for the count.
    const std::map<QString, int FakeBootLoader::*> kinds = {
        {"erase refused", &FakeBootLoader::erasesRefused},
        {"write refused", &FakeBootLoader::writesRefused},
        {"write garbled", &FakeBootLoader::writesGarbled},
        {"write unanswered", &FakeBootLoader::writesUnanswered},
        {"read garbled", &FakeBootLoader::readsGarbled},
    };
    // "write garbled 5, read garbled 5" splits into two faults; in the first, words 0 and 1 give
    // "write garbled" and word 2 gives 5. An empty string sets nothing.
    for (const QString &fault : faults.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
        const QString kind = fault.section(' ', 0, 1);
        const auto it = kinds.find(kind);
        // On an unknown name this records a failure and returns from misbehave() before the end
        // iterator is used. It does not return from the calling test, which carries on.
        QVERIFY2(it != kinds.end(), qPrintable(kind));
        fake.*(it->second) = fault.section(' ', 2).toInt();
    }
}

} // namespace

// Qt Test runs each private slot as a test, calling the slot of the same name with _data first to
// fill its rows. Every test builds its own bench and fake, so only the MasterMotor state carries
// over between rows.
class TestMcuProgram : public QObject
{
    Q_OBJECT
private slots:
    void windows_data();
    void windows();
    void printedLines_data();
    void printedLines();
    void withoutReadCommand();
    void verification_data();
    void verification();
    void retries_data();
    void retries();
    void unansweredWrites();
    void zeroBlockSize_data();
    void zeroBlockSize();
    void programMcu_data();
    void programMcu();
};

void TestMcuProgram::windows_data()
{
    QTest::addColumn<QStringList>("placed");
    QTest::addColumn<QStringList>("commands");
    // Lengths in the log are hexadecimal. 0x1010 to 0x1030 inclusive is 0x21 bytes, all within the
    // write window 0x1000..0x103F, so the gap from 0x1014 to 0x102F is sent as part of one write.
    QTest::newRow("one write from the first to the last present byte of a window")
        << QStringList{"1010:01020304", "1030:05"}
        << QStringList{"E 1010", "W 1010 21", "R 1010 21"};
    // Four bytes from 0x103E end at 0x1041. The 0x40-byte write window ends at 0x103F, giving two
    // writes of 2 bytes, each read back before the next, while the 0x200-byte erase window holds
    // them all and is erased once.
    QTest::newRow("data across a write window boundary")
        << QStringList{"103E:01020304"}
        << QStringList{"E 103E", "W 103E 2", "R 103E 2", "W 1040 2", "R 1040 2"};
    // The erase windows at 0x1200 and 0x1400 hold no data and get no command. Both erases come
    // before the first write.
    QTest::newRow("erase windows without data are skipped")
        << QStringList{"11F0:01", "1600:02"}
        << QStringList{"E 11F0", "E 1600", "W 11F0 1", "R 11F0 1", "W 1600 1", "R 1600 1"};
    // The block end is inclusive: the second byte sits at 0x1FFF itself and must not be cut off.
    QTest::newRow("data up to the block's last address")
        << QStringList{"1FFE:0102"} << QStringList{"E 1FFE", "W 1FFE 2", "R 1FFE 2"};
}

void TestMcuProgram::windows()
{
    QFETCH(QStringList, placed);
    QFETCH(QStringList, commands);
    McuBench bench;
    FakeBootLoader fake;
    identified(fake, 0x02, true, true);
    place(placed);
    const Outcome outcome = programMemory(bench, fake);
    QCOMPARE(outcome.result, 0);
    QCOMPARE(fake.log, commands);
    QCOMPARE(fake.badRequestCrcs, 0);
    // Checks only the bytes that were placed; what is written into a gap between them is not
    // compared.
    for (const QString &p : placed) {
        const uint32_t at = p.section(':', 0, 0).toUInt(nullptr, 16);
        const QByteArray bytes = QByteArray::fromHex(p.section(':', 1).toLatin1());
        for (int i = 0; i < bytes.size(); ++i)
            QCOMPARE(fake.flash[at + uint32_t(i)], uint8_t(bytes[i]));
    }
}

void TestMcuProgram::printedLines_data()
{
    // The version decides the address width and the padding of the closing lines. The padding is
    // compared exactly, so a changed space fails the row.
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("programmed");
    QTest::addColumn<QByteArray>("verified");
    QTest::newRow("S08") << 0x02 << QByteArray("0x1010")
                         << QByteArray("programmed:                   100%                \n")
                         << QByteArray("verified:                 OK                   \n");
    QTest::newRow("old Kinetis") << 0x08 << QByteArray("0x1010")
                                 << QByteArray(
                                        "programmed:                   100%                \n")
                                 << QByteArray("verified:                 OK                   \n");
    QTest::newRow("large S08") << 0x0A << QByteArray("0x001010")
                               << QByteArray("programmed:             100%                      \n")
                               << QByteArray("verified:               OK                     \n");
    QTest::newRow("Kinetis") << 0x09 << QByteArray("0x00001010")
                             << QByteArray("programmed:              100%                     \n")
                             << QByteArray("verified:                OK                    \n");
}

void TestMcuProgram::printedLines()
{
    QFETCH(int, version);
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, programmed);
    QFETCH(QByteArray, verified);
    McuBench bench;
    FakeBootLoader fake;
    identified(fake, version, true, true);
    place({"1010:5A"});
    const Outcome outcome = programMemory(bench, fake);
    QCOMPARE(outcome.result, 0);
    // The area lines give an end one past the last byte, 0x1011 for the single byte at 0x1010,
    // while prg_blk gives the last byte itself. Those lines use eight digits for every version;
    // only the addresses after E, W and R change width.
    QCOMPARE(outcome.printed.out,
             "erase_area: 0x00001010-0x00001011\n\rMemory block 0 erasing: E " + address +
                 " 0%\n\nerase_blk: 0x00001010\n\rMemory is erased.                              "
                 "\nprg_area: 0x00001010-0x00001011\n\rMemory programming block 0: W " +
                 address +
                 " 0%\n\nprg_blk: 0x00001010-0x00001010\n\rMemory reading block 0:     R " +
                 address + " 0%\n\rMemory block 0 " + programmed + "\rMemory block 0 " + verified);
    QCOMPARE(outcome.printed.err, QByteArray());
    QCOMPARE(outcome.signalLog, (QStringList{"status 4 0", "status 2 0", "status 2 100"}));
}

void TestMcuProgram::withoutReadCommand()
{
    McuBench bench;
    FakeBootLoader fake;
    identified(fake, 0x02, false, false);
    place({"1010:01020304", "1050:05"});
    const Outcome outcome = programMemory(bench, fake);
    QCOMPARE(outcome.result, 0);
    // 0x1010 and 0x1050 share an erase window but lie in different write windows, hence one erase
    // and two writes, with no R between them.
    QCOMPARE(fake.log, (QStringList{"E 1010", "W 1010 4", "W 1050 1"}));
    // With read-back, printedLines() also sees "status 2 0"; here no progress status comes between
    // the erase and the final 100, although the percentage is still printed.
    QCOMPARE(outcome.signalLog, (QStringList{"status 4 0", "status 2 100"}));
    QVERIFY(!outcome.printed.out.contains("reading"));
    QVERIFY(!outcome.printed.out.contains("verified"));
    // The percentage counts bytes finished before this write: 4 of 5 is 80%.
    QVERIFY(outcome.printed.out.contains("\rMemory programming block 0: W 0x1050 80%\n"));
}

void TestMcuProgram::verification_data()
{
    QTest::addColumn<uint>("sdid");
    QTest::addColumn<uint>("flipped");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("errors");
    // MC9S08AC(8/16) reads back 0xFFBC..0xFFBE differently from what was written.
    QTest::newRow("difference inside the skip range") << 0x012u << 0xFFBDu << 0 << QByteArray();
    // The bytes start at 0xFFBC, so 0xFFBF holds the fourth, 0x04, and reads back with every bit
    // inverted as 0xFB.
    QTest::newRow("difference just after the skip range")
        << 0x012u << 0xFFBFu << -1
        << QByteArray("\nVerification failed at block 0, address 0xFFBF, image: [0x04], MCU: "
                      "[0xFB]\n");
    // Same address as in the first row, but another device ID: the skip range belongs to the part,
    // so the difference now counts.
    QTest::newRow("part without a skip range")
        << 0x016u << 0xFFBDu << -1
        << QByteArray("\nVerification failed at block 0, address 0xFFBD, image: [0x02], MCU: "
                      "[0xFD]\n");
}

void TestMcuProgram::verification()
{
    QFETCH(uint, sdid);
    QFETCH(uint, flipped);
    QFETCH(int, result);
    QFETCH(QByteArray, errors);
    McuBench bench;
    FakeBootLoader fake;
    // The default block ends at 0x1FFF, so this test needs one that reaches the addresses around
    // 0xFFBC.
    identified(fake, 0x02, true, true, sdid, 0xC000, 0xFFFF);
    fake.readBackFlipped = flipped;
    place({"FFBC:01020304"});
    const Outcome outcome = programMemory(bench, fake);
    QCOMPARE(outcome.result, result);
    QCOMPARE(outcome.printed.err, errors);
    // A verification failure is not retried.
    QCOMPARE(fake.log, (QStringList{"E FFBC", "W FFBC 4", "R FFBC 4"}));
}

// An erase or a write is called up to 100 times while the boot loader refuses it; a write
// segment has 10 attempts, each with its 100 calls, and its write and read-back failures use up
// the same attempts.
void TestMcuProgram::retries_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("commands"); // erase, write, read
    QTest::addColumn<QByteArray>("errors");
    // The message names the step that gave up last, which tells apart rows with the same result of
    // -1.
    const QByteArray notErased = "Can't erase block 0 at address 0x1010\n";
    const QByteArray notWritten = "Can't program block 0 at address 0x1010\n";
    const QByteArray notRead = "Can't read block 0 at address 0x1010\n";
    QTest::newRow("erase accepted at call 99")
        << "erase refused 98" << 0 << QList<int>{99, 1, 1} << QByteArray();
    QTest::newRow("erase accepted at call 100, the last")
        << "erase refused 99" << 0 << QList<int>{100, 1, 1} << QByteArray();
    QTest::newRow("erase refused 100 times")
        << "erase refused 100" << -1 << QList<int>{100, 0, 0} << notErased;
    QTest::newRow("write accepted at the first attempt's last call")
        << "write refused 99" << 0 << QList<int>{1, 100, 1} << QByteArray();
    // The first attempt uses all its 100 calls on refusals; call 101 is the first call of the
    // second attempt and is accepted.
    QTest::newRow("write refused 100 times: the second attempt goes on")
        << "write refused 100" << 0 << QList<int>{1, 101, 1} << QByteArray();
    // Nine attempts of 100 refusals and 99 more make 999, leaving call 1000 as the last one
    // possible.
    QTest::newRow("write accepted at the last attempt's last call")
        << "write refused 999" << 0 << QList<int>{1, 1000, 1} << QByteArray();
    QTest::newRow("write refused 1000 times")
        << "write refused 1000" << -1 << QList<int>{1, 1000, 0} << notWritten;
    // A garbled answer ends the attempt at once, unlike a refusal, which costs only one of its 100
    // calls. So 9 failures take 9 writes and the tenth succeeds.
    QTest::newRow("write failing 9 times")
        << "write garbled 9" << 0 << QList<int>{1, 10, 1} << QByteArray();
    QTest::newRow("write failing 10 times")
        << "write garbled 10" << -1 << QList<int>{1, 10, 0} << notWritten;
    QTest::newRow("write unanswered 9 times")
        << "write unanswered 9" << 0 << QList<int>{1, 10, 1} << QByteArray();
    QTest::newRow("write unanswered 10 times")
        << "write unanswered 10" << -1 << QList<int>{1, 10, 0} << notWritten;
    // A failed read-back repeats the write as well, so both counts rise together to 10.
    QTest::newRow("read-back failing 9 times")
        << "read garbled 9" << 0 << QList<int>{1, 10, 10} << QByteArray();
    QTest::newRow("read-back failing 10 times")
        << "read garbled 10" << -1 << QList<int>{1, 10, 10} << notRead;
    // The first five attempts fail at the write and never read; the next five write successfully
    // but fail at the read. That makes 10 writes and 5 reads, and the error is that of the last
    // failure.
    QTest::newRow("write and read-back failures share the attempts")
        << "write garbled 5, read garbled 5" << -1 << QList<int>{1, 10, 5} << notRead;
}

void TestMcuProgram::retries()
{
    QFETCH(QString, faults);
    QFETCH(int, result);
    QFETCH(QList<int>, commands);
    QFETCH(QByteArray, errors);
    McuBench bench;
    FakeBootLoader fake;
    identified(fake, 0x02, true, true);
    misbehave(fake, faults);
    place({"1010:01"});
    const Outcome outcome = programMemory(bench, fake);
    QCOMPARE(outcome.result, result);
    // The pattern is anchored to the start of the entry because addresses and lengths are
    // hexadecimal and may contain an E themselves.
    const auto count = [&](const char *letter) {
        return int(fake.log.filter(QRegularExpression(QStringLiteral("^") + letter)).size());
    };
    QCOMPARE((QList<int>{count("E"), count("W"), count("R")}), commands);
    QCOMPARE(outcome.printed.err, errors);
    // Holds in both directions: the line must appear when the erase gives up and must be absent in
    // all other rows.
    QCOMPARE(outcome.printed.out.contains("\rMemory is NOT erased.\n"),
             errors.startsWith("Can't erase"));
    QCOMPARE(fake.badRequestCrcs, 0);
}

// A write without a status waits for it through 11 empty reads, and the next attempt goes out
// at once: ten writes, each 11 reads after the one before, and the segment given up 11 reads
// after the last.
void TestMcuProgram::unansweredWrites()
{
    McuBench bench;
    FakeBootLoader fake;
    identified(fake, 0x02, true, true);
    fake.writesUnanswered = 10;
    place({"1010:01"});
    const Outcome outcome = programMemory(bench, fake);
    QCOMPARE(outcome.result, -1);
    QStringList commands{"E 1010"};
    for (int i = 0; i < 10; ++i)
        commands << "W 1010 1";
    QCOMPARE(fake.log, commands);
    // Entry 0 is the erase and entry 1 the first write, so the gaps between writes start at 2. The
    // fake's times in at run parallel to its log.
    for (int i = 2; i < fake.log.size(); ++i)
        QCOMPARE(bench.micros(fake.at[i]) - bench.micros(fake.at[i - 1]), 11 * kEmptyRead);
    // "W", two address bytes, the length, one data byte and the CRC.
    const qint64 writeBytes = 7 * kByte;
    // The fake notes a write once it has arrived, while the wait counts from its sending, so the
    // line time of the 7 bytes is already gone from the last wait. Between two writes this shift
    // cancels out and the full 11 reads remain.
    QCOMPARE(bench.micros() - bench.micros(fake.at.back()), 11 * kEmptyRead - writeBytes);
}

void TestMcuProgram::zeroBlockSize_data()
{
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QByteArray>("errors");
    // A size of 0 forms no window; nothing is sent for that step.
    QTest::newRow("erase block size 0")
        << true << QStringList{} << QByteArray("Can't erase block 0 at address 0x1010\n");
    QTest::newRow("write block size 0") << false << QStringList{"E 1010"}
                                        << QByteArray("Can't program block 0 at address 0x1010\n");
}

void TestMcuProgram::zeroBlockSize()
{
    QFETCH(bool, erase);
    QFETCH(QStringList, commands);
    QFETCH(QByteArray, errors);
    McuBench bench;
    FakeBootLoader fake;
    // The size is zeroed after this call, which sets both sizes to working values and would undo
    // an earlier change.
    identified(fake, 0x02, true, true);
    (erase ? MasterMotor::bootloaderInfo.eraseBlockSize
           : MasterMotor::bootloaderInfo.writeBlockSize)[0] = 0;
    place({"1010:01"});
    const Outcome outcome = programMemory(bench, fake);
    QCOMPARE(outcome.result, -1);
    QCOMPARE(fake.log, commands);
    QCOMPARE(outcome.printed.err, errors);
}

void TestMcuProgram::programMcu_data()
{
    QTest::addColumn<int>("imageBytes");
    QTest::addColumn<uint>("flipped");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("signalLog");
    QTest::addColumn<QByteArray>("errors");
    // 0x50 bytes make one full 0x40-byte window and a rest of 0x10. After the first, 64 of 80
    // bytes are done, hence "status 2 80". The flipped address 0xFFFFFFFF lies outside the flash,
    // so nothing reads back wrong.
    QTest::newRow("S08 image") << 0x50 << 0xFFFFFFFFu << false
                               << QStringList{"E 0", "W 0 40", "R 0 40", "W 40 10", "R 40 10", "Q"}
                               << QStringList{"status 4 0", "status 2 0", "status 2 80",
                                              "status 2 100"}
                               << QByteArray();
    // Nothing to program is a failure, found before anything is erased.
    QTest::newRow("empty image") << 0 << 0xFFFFFFFFu << true << QStringList{}
                                 << QStringList{"status 3 0"}
                                 << QByteArray("Program memory failed.\n");
    // The differing byte is in the second window, and both windows are written and read before the
    // failure is reported. The closing Q is then not sent. Each image byte equals its address, so
    // 0x41 holds 0x41 and reads back inverted as 0xBE.
    QTest::newRow("read-back differs")
        << 0x50 << 0x41u << true << QStringList{"E 0", "W 0 40", "R 0 40", "W 40 10", "R 40 10"}
        << QStringList{"status 4 0", "status 2 0", "status 2 80", "status 3 0"}
        << QByteArray("\nVerification failed at block 0, address 0x0041, image: [0x41], MCU: "
                      "[0xBE]\nProgram memory failed.\n");
}

void TestMcuProgram::programMcu()
{
    QFETCH(int, imageBytes);
    QFETCH(uint, flipped);
    QFETCH(bool, failed);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, signalLog);
    QFETCH(QByteArray, errors);
    McuBench bench;
    FakeBootLoader fake;
    fake.crc = true;
    fake.readBackFlipped = flipped;
    // S08 with read and CRC: flash 0x0000..0xFFAF in 0x200-byte erase and 0x40-byte
    // write blocks, vectors from 0xFFC0 moved to 0xFF80.
    InfoReply reply(0xC2);
    reply.field(0x10, 1).field(0x16, 1).field(1, 1).field(0, 2).field(0xFFB0, 2, 0xFFAF);
    reply.field(0xFF80, 2).field(0xFFC0, 2).field(0x200, 2).field(0x40, 2).text("S08 test");
    fake.identification = reply.withCrc();
    // Each byte gets its own address as value, so data written to the wrong place shows up in the
    // flash comparison. The sizes used stay below 0x100, where the values would start to repeat.
    QByteArray image(imageBytes, '\0');
    for (int i = 0; i < imageBytes; ++i)
        image[i] = char(i);

    SignalLog log(&bench.worker);
    fake.serveOn(bench.device);
    // Queued on the line before program_mcu() starts, so the boot loader's announcement is there
    // for it to find.
    bench.device.send({0xFC});
    bool result = false;
    const Printed printed = capturePrinted([&] {
        result = bench.worker.program_mcu(reinterpret_cast<const uint8_t *>(image.constData()),
                                          imageBytes);
    });
    // The closing command is on its way.
    bench.line.runUntil(bench.line.time() + std::chrono::milliseconds(1));
    // program_mcu() returns true on failure, whereas prg_memory() returns 0 for success and -1 for
    // failure.
    QCOMPARE(result, failed);
    QCOMPARE(fake.log, commands);
    QCOMPARE(fake.badRequestCrcs, 0);
    QCOMPARE(log.entries(), signalLog);
    QCOMPARE(printed.err, errors);
    // The first two fields of the reply, 0x10 and 0x16, are read together as 0x1016: the top digit
    // is revision 1 and the lower three are the ID 0x016.
    QVERIFY(printed.out.contains("System device ID: 0x016 [MC9S08JM(16-60)] rev. 1\n"));
    // The erase message must appear exactly in the rows that expect an erase command, so the empty
    // image must not print it.
    QCOMPARE(printed.out.contains("\rMemory is erased.  "), commands.contains("E 0"));
    if (!failed) {
        for (int i = 0; i < imageBytes; ++i)
            QCOMPARE(fake.flash[uint32_t(i)], uint8_t(i));
    }
}

// Runs without a GUI application. The moc output is included below because the Q_OBJECT class is
// declared in a source file rather than a header.
QTEST_GUILESS_MAIN(TestMcuProgram)
#include "tst_mcu_program.moc"
