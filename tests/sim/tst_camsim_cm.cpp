// The simulated camera module, reached through the main controller's route by a raw client:
// its boot ROM, the kept flash writer running on the emulated CPU, the flash device, faults
// and the state file.

#include "bench.h"
#include "sim/camera_module.h"
#include "sim/simulator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>

#include <numeric>
#include <tuple>

using camsim::Bytes;
using camsim::CmCpuState;
using camsim::CmFlash;
using camsim::CmRomPhase;
using camsim::Route;

// QTest::addColumn and QFETCH keep their values in a QVariant, which needs the phase known as a
// meta-type. The macro specialises a template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(camsim::CmRomPhase)

namespace {

constexpr std::uint32_t password = 0x4B5A3C2D; // the keys' default
// The lowest address the boot ROM takes a program at: a bootRom row has 0x200003FF, one byte
// lower, refused.
constexpr std::uint32_t loadAddress = 0x20000400;

// The bytes, closed by the checksum that makes them add up to 0.
Bytes closed(Bytes bytes, std::uint8_t error = 0)
{
    // Only the low eight bits of the sum count. The page FE E7 00 ... adds up to 0x1E5, so 1B
    // closes it; an `error` of 1 makes that 1C, and the total is off by one.
    const auto sum = std::uint8_t(std::accumulate(bytes.begin(), bytes.end(), 0u));
    bytes.push_back(std::uint8_t(-sum + error));
    return bytes;
}

// The word three times over, low byte first, then the checksum: 13 bytes in all. The default gives
// 2D 3C 5A 4B three times, which adds up to 0x32A, so D6 closes it.
Bytes passwordBytes(std::uint32_t word, std::uint8_t error = 0)
{
    Bytes bytes;
    for (int i = 0; i < 12; ++i)
        bytes.push_back(std::uint8_t(word >> (8 * (i % 4))));
    return closed(bytes, error);
}

// High byte first, unlike the password. The same seven bytes serve two receivers: the boot ROM
// reads the count as bytes to load, the flash writer as pages of the image. 0x20000400 with 256
// gives 20 00 04 00 01 00 DB.
Bytes addressCount(std::uint32_t address, std::uint16_t count, std::uint8_t error = 0)
{
    return closed({std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                   std::uint8_t(address >> 8), std::uint8_t(address), std::uint8_t(count >> 8),
                   std::uint8_t(count)},
                  error);
}

QString hexs(const Bytes &bytes)
{
    return hexOf(bytes);
}

// The program the flash writer's build keeps, padded to whole 256-byte pages as it is sent.
Bytes keptWriter()
{
    // A file that does not open gives no bytes. writer() checks for that by itself; elsewhere
    // boot() then sends a count of 0, which the boot ROM answers with 15.
    QFile file(FLASHWRITER_BOOT);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    Bytes bytes(data.begin(), data.end());
    // Rounds up to whole pages, filled with zeros: 300 bytes become 512, while 512 stay 512.
    bytes.resize((bytes.size() + 255) / 256 * 256, 0);
    return bytes;
}

// A program that branches to itself at once, in one page.
Bytes branchToItself()
{
    // The halfword 0xE7FE, low byte first: the Thumb branch whose target is its own address.
    Bytes program(256, 0);
    program[0] = 0xFE;
    program[1] = 0xE7;
    return program;
}

// n bytes of a pattern that differs from page to page.
Bytes image(std::size_t n)
{
    Bytes bytes(n);
    // i * 7 alone repeats every 256 bytes, so all pages would be alike and a page written to the
    // wrong place would pass. i / 256 shifts each page by one: pages 0, 1 and 2 begin with 00, 01
    // and 02.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = std::uint8_t(i * 7 + i / 256);
    return bytes;
}

// Pages count from 0 and `image` must hold the whole of page n: page 1 is bytes 256 to 511. With
// its checksum a page is 257 bytes.
Bytes page(const Bytes &image, std::size_t n, std::uint8_t error = 0)
{
    return closed(Bytes(image.begin() + std::ptrdiff_t(n * 256),
                        image.begin() + std::ptrdiff_t(n * 256 + 256)),
                  error);
}

// Waits until the simulator reports the route, so that what a test writes next goes to the boot
// ROM and not to the main controller.
bool enterCm(Bench &b)
{
    b.client->setSpeed(115200);
    b.client->frame(0x44, 0x7F);
    return b.waitForRoute(Route::CmBootRom);
}

// Sends bytes and checks the answer: "" none within 50 ms, "noise" bytes with none of the
// module's answers in them, otherwise exactly these bytes.
void exchange(Bench &b, const Bytes &bytes, const QString &expected, int ms = 2000)
{
    // The QCOMPARE and QVERIFY below return from this function only. A caller that must not go on
    // after a wrong answer has to ask QTest::currentTestFailed() itself.
    b.client->write(bytes);
    if (expected.isEmpty()) {
        QCOMPARE(hexs(b.client->read(50)), QString());
    } else if (expected == "noise") {
        Bytes got = b.client->readCount(4);
        // Also takes in what trails the first four bytes, so that a real answer sent after the
        // noise is found as well.
        const Bytes more = b.client->read(30);
        got.insert(got.end(), more.begin(), more.end());
        QVERIFY(got.size() >= 4);
        QVERIFY2(
            std::none_of(got.begin(), got.end(),
                         [](auto x) { return x == 0x86 || x == 0x10 || x == 0x06 || x == 0x15; }),
            qPrintable(hexs(got)));
    } else {
        const Bytes want = bytesOf(expected.toStdString());
        QCOMPARE(hexs(b.client->readCount(want.size(), ms)), expected);
    }
}

// The boot ROM's exchange, with the program started at its end.
void boot(Bench &b, const Bytes &program)
{
    // Ends boot() alone when it fails. The caller goes on, and finds out through
    // QTest::currentTestFailed() if it looks.
    QVERIFY(enterCm(b));
    exchange(b, {0x86}, "86");
    exchange(b, {0x10}, "10");
    exchange(b, passwordBytes(password), "10");
    exchange(b, addressCount(loadAddress, std::uint16_t(program.size())), "10");
    // The program's bytes get no answer of their own, so nothing is read here; the single checksum
    // byte sent after them is what brings the last 10.
    b.client->write(program);
    exchange(b, {closed(program).back()}, "10");
}

CmCpuState cpuState(Bench &b)
{
    return b.sim->inspect<camsim::CameraModule>(
        [](const camsim::CameraModule &cm) { return cm.cpuState(); });
}

// The CPU runs on after the module's last answer, so a test has to wait for the state it expects
// instead of reading it once.
bool waitForCpu(Bench &b, CmCpuState state)
{
    return b.waitFor([&] { return cpuState(b) == state; });
}

std::string stopReason(Bench &b)
{
    return b.sim->inspect<camsim::CameraModule>(
        [](const camsim::CameraModule &cm) { return cm.stopReason(); });
}

Bytes flashBytes(Bench &b)
{
    return b.sim->inspect<camsim::CameraModule>(
        [](const camsim::CameraModule &cm) { return cm.flash().array(); });
}

// Blocks first, then pages, one bit each with bit n for number n. After an update the pair is
// 0xFFFE, which is blocks 1 to 15, and 0xFF, which is pages 0 to 7.
std::pair<std::uint32_t, std::uint32_t> protection(Bench &b)
{
    return b.sim->inspect<camsim::CameraModule>([](const camsim::CameraModule &cm) {
        return std::make_pair(cm.flash().blockProtection(), cm.flash().pageProtection());
    });
}

camsim::Options withFaults(const QStringList &faults)
{
    camsim::Options options;
    for (const auto &fault : faults)
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    return options;
}

// A line with a clock of its own, in microseconds, that moves only to the next timer due.
class ClockedLine : public camsim::Line
{
public:
    void send(const camsim::Component &, const Bytes &bytes) override
    {
        // Stamped with the clock at the moment of sending, which is how feed() in
        // busyTimesInVirtualTime() learns when an answer came.
        sent.emplace_back(clockUs, bytes);
    }
    TimerId after(int ms, std::function<void()> fn) override
    {
        // Goes through the same queue as the microsecond timers, so both kinds run in one order.
        // The LL makes the product 64 bits wide.
        return afterMicroseconds(ms * 1000LL, std::move(fn));
    }
    TimerId afterMicroseconds(std::int64_t us, std::function<void()> fn) override
    {
        // The due time is absolute. Ids rise from 1, so 0 never names a timer, and a later timer
        // always has the higher id, which runAll() relies on for ties.
        timers_.push_back({clockUs + us, ++last_, std::move(fn)});
        return last_;
    }
    void cancel(TimerId id) override
    {
        // Cancelling a timer that has already run or was never set finds no match and changes
        // nothing.
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                     [id](const Pending &p) { return p.id == id; }),
                      timers_.end());
    }
    // Gives the time back as it was asked for, so the intervals a test measures are the caller's
    // own figures.
    int busy(int ms) const override { return ms; }
    std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(clockUs));
    }
    void note(const std::string &) override {}
    void tell(const camsim::Component &, Route, camsim::Event) override {}

    // Runs the timers in the order they fall due, until none is left.
    void runAll()
    {
        // Timers set by the functions run here are run too. It returns only when nothing is
        // pending, so a timer that kept setting itself again would hold it forever.
        while (!timers_.empty()) {
            const auto next = std::min_element(
                timers_.begin(), timers_.end(), [](const Pending &a, const Pending &b) {
                    // Two timers due at the same microsecond run in the order they were set.
                    return std::tie(a.due, a.id) < std::tie(b.due, b.id);
                });
            // Keeps the clock from running backwards should a timer be due before the present
            // time.
            clockUs = std::max(clockUs, next->due);
            // The function is moved out and its entry erased before the call, because it may
            // itself set or cancel timers. That changes the vector and would leave `next`
            // dangling.
            auto fn = std::move(next->fn);
            timers_.erase(next);
            fn();
        }
    }

    std::int64_t clockUs = 0;
    // The time in microseconds and the bytes of each send, oldest first; feed() empties it before
    // each step.
    std::vector<std::pair<std::int64_t, Bytes>> sent;

private:
    struct Pending {
        std::int64_t due;
        TimerId id;
        std::function<void()> fn;
    };
    std::vector<Pending> timers_;
    TimerId last_ = 0;
};

} // namespace

// Qt Test runs the private slots in the order declared, and each slot with a _data partner once
// per row of its table. Most tests build a Bench of their own and talk to the module over the
// line; flashCommands() drives a CmFlash alone and busyTimesInVirtualTime() a CameraModule alone,
// so neither depends on the rest of the simulator.
class TestCamsimCm : public QObject
{
    Q_OBJECT

private slots:
    void bootRom_data();
    void bootRom();
    void writer_data();
    void writer();
    void flashCommands_data();
    void flashCommands();
    void faults_data();
    void faults();
    void aSpinningProgramLeavesTheCameraServed();
    void protectionOption();
    void saveStateWritesTheFlash();
    void realtimeTakesTheFlashBusyTimes();
    void busyTimesInVirtualTime();
};

void TestCamsimCm::bootRom_data()
{
    QTest::addColumn<QList<QByteArray>>("sends"); // raw bytes, one write each
    QTest::addColumn<QStringList>("answers");     // "" for none
    QTest::addColumn<CmRomPhase>("phase");

    const auto raw = [](const Bytes &bytes) {
        // The length is passed along because the commands contain zero bytes, at which a plain C
        // string would end.
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
    };
    const QByteArray sync = raw({0x86}), transfer = raw({0x10}),
                     right = raw(passwordBytes(password)),
                     load = raw(addressCount(loadAddress, 256));
    const Bytes program = branchToItself();

    // The fifth answer is empty because the program is taken in silence; only the checksum after
    // it is answered.
    QTest::newRow("the whole exchange")
        << QList<QByteArray>{sync, transfer,     right,
                             load, raw(program), raw({closed(program).back()})}
        << QStringList{"86", "10", "10", "10", "", "10"} << CmRomPhase::Running;
    // A repeated sync is answered again and does no harm: the transfer command after it still
    // leads on to the password.
    QTest::newRow("noise and a transfer command before the sync are ignored")
        << QList<QByteArray>{transfer, raw({0x55}), sync, sync, transfer}
        << QStringList{"", "", "86", "86", "10"} << CmRomPhase::Password;
    // passwordBytes() works out a fitting checksum for the changed word too, so it is the word
    // that is refused here. Afterwards not even the sync is answered.
    QTest::newRow("wrong password, then deaf")
        << QList<QByteArray>{sync, transfer, raw(passwordBytes(password ^ 1)), load, sync}
        << QStringList{"86", "10", "15", "", ""} << CmRomPhase::Locked;
    QTest::newRow("password with a wrong checksum")
        << QList<QByteArray>{sync, transfer, raw(passwordBytes(password, 1))}
        << QStringList{"86", "10", "15"} << CmRomPhase::Locked;
    QTest::newRow("load command with a wrong checksum")
        << QList<QByteArray>{sync, transfer, right, raw(addressCount(loadAddress, 256, 1))}
        << QStringList{"86", "10", "10", "15"} << CmRomPhase::Locked;
    // One byte below loadAddress.
    QTest::newRow("load into the boot ROM's RAM")
        << QList<QByteArray>{sync, transfer, right, raw(addressCount(0x200003FF, 256))}
        << QStringList{"86", "10", "10", "15"} << CmRomPhase::Locked;
    // 256 bytes from 0x20007F01 reach up to 0x20008000; from 0x20007F00 they would end at
    // 0x20007FFF.
    QTest::newRow("load past the end of RAM")
        << QList<QByteArray>{sync, transfer, right, raw(addressCount(0x20007F01, 256))}
        << QStringList{"86", "10", "10", "15"} << CmRomPhase::Locked;
    QTest::newRow("load of nothing")
        << QList<QByteArray>{sync, transfer, right, raw(addressCount(loadAddress, 0))}
        << QStringList{"86", "10", "10", "15"} << CmRomPhase::Locked;
    // 1C instead of 1B. The load command itself was accepted, so the refusal comes only after all
    // the program's bytes are in.
    QTest::newRow("writer checksum wrong")
        << QList<QByteArray>{sync, transfer,     right,
                             load, raw(program), raw({std::uint8_t(closed(program).back() + 1)})}
        << QStringList{"86", "10", "10", "10", "", "15"} << CmRomPhase::Locked;
}

void TestCamsimCm::bootRom()
{
    QFETCH(QList<QByteArray>, sends);
    QFETCH(QStringList, answers);
    QFETCH(CmRomPhase, phase);

    Bench b;
    QVERIFY(enterCm(b));
    for (int i = 0; i < sends.size(); ++i) {
        exchange(b, Bytes(sends[i].begin(), sends[i].end()), answers[i]);
        // Without this check the remaining steps would run on after a failure, and the report
        // would not name the step that went wrong.
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QString("at step %1").arg(i)));
    }
    QCOMPARE(b.sim->inspect<camsim::CameraModule>(
                 [](const camsim::CameraModule &cm) { return cm.romPhase(); }),
             phase);
    if (phase == CmRomPhase::Running) {
        QVERIFY(waitForCpu(b, CmCpuState::Stopped));
        // 20000400 is loadAddress, so the program was entered at its first byte.
        QCOMPARE(QString::fromStdString(stopReason(b)), QString("branch to itself at 20000400"));
    }
}

void TestCamsimCm::writer_data()
{
    QTest::addColumn<QList<QByteArray>>("sends"); // the image command, then pages
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("pagesInFlash"); // of the image, from the start of the flash
    QTest::addColumn<bool>("protectedAfter");

    const auto raw = [](const Bytes &bytes) {
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
    };
    // writer() builds the same image again to compare the flash with, so the two sizes and the
    // pattern must stay in step.
    const Bytes data = image(3 * 256);

    QTest::newRow("a small image")
        << QList<QByteArray>{raw(addressCount(0x5E000000, 3)), raw(page(data, 0)),
                             raw(page(data, 1)), raw(page(data, 2))}
        << QStringList{"06", "06", "06", "06"} << 3 << true;
    // The address counts only for the checksum: the image lands at the flash's start.
    QTest::newRow("another address")
        << QList<QByteArray>{raw(addressCount(0x12345678, 1)), raw(page(data, 0))}
        << QStringList{"06", "06"} << 1 << true;
    // The command is dropped before anything is erased, so the flash still has the protection it
    // started with, and the page sent after it meets a writer that has stopped.
    QTest::newRow("image command with a wrong checksum: silence")
        << QList<QByteArray>{raw(addressCount(0x5E000000, 1, 1)), raw(page(data, 0))}
        << QStringList{"", ""} << 0 << true;
    // By the time of the bad page the protection is cleared and the chip erased. Page 0 stays
    // written, and the third page gets no answer because the writer has stopped.
    QTest::newRow("page with a wrong checksum: 15 and stop")
        << QList<QByteArray>{raw(addressCount(0x5E000000, 3)), raw(page(data, 0)),
                             raw(page(data, 1, 1)), raw(page(data, 2))}
        << QStringList{"06", "06", "15", ""} << 1 << false;
    // 4097 pages of 256 bytes are 1048832, one page more than the 1048576 the flash holds. The
    // refusal comes before the erase, so the protection is untouched.
    QTest::newRow("more pages than the flash holds")
        << QList<QByteArray>{raw(addressCount(0x5E000000, 4097)), raw(page(data, 0))}
        << QStringList{"15", ""} << 0 << true;
}

void TestCamsimCm::writer()
{
    QFETCH(QList<QByteArray>, sends);
    QFETCH(QStringList, answers);
    QFETCH(int, pagesInFlash);
    QFETCH(bool, protectedAfter);

    const Bytes writer = keptWriter();
    QVERIFY(!writer.empty());
    Bench b;
    // A failure inside boot() does not end this test by itself; the check after the first exchange
    // below catches it.
    boot(b, writer);
    for (int i = 0; i < sends.size(); ++i) {
        exchange(b, Bytes(sends[i].begin(), sends[i].end()), answers[i]);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QString("at step %1").arg(i)));
    }
    // Every path ends with the writer stopped for good, never with a fault.
    QVERIFY(waitForCpu(b, CmCpuState::Stopped));
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix and the address after it does not matter.
    QVERIFY2(stopReason(b).rfind("branch to itself", 0) == 0, stopReason(b).c_str());

    const Bytes flash = flashBytes(b);
    const Bytes data = image(3 * 256);
    const auto written = std::size_t(pagesInFlash) * 256;
    QCOMPARE(hexs(Bytes(flash.begin(), flash.begin() + std::ptrdiff_t(written))),
             hexs(Bytes(data.begin(), data.begin() + std::ptrdiff_t(written))));
    // Everything past the expected pages must still be erased, so a page written too far or in the
    // wrong place fails as well.
    QVERIFY(std::all_of(flash.begin() + std::ptrdiff_t(written), flash.end(),
                        [](auto x) { return x == 0xFF; }));
    // An update leaves pages 0-7 and blocks 1-15 protected; one that fails after the erase
    // leaves them clear.
    const auto expected = protectedAfter ? std::make_pair(0xFFFEu, 0xFFu) : std::make_pair(0u, 0u);
    QCOMPARE(protection(b), expected);
}

void TestCamsimCm::flashCommands_data()
{
    // Cycles as "OFFSET=VALUE" (32-bit stores) or "OFFSET=VALUE/SIZE", offsets from the flash's
    // base; every command started runs to its end at once.
    QTest::addColumn<QStringList>("cycles");
    QTest::addColumn<bool>("startProtected"); // as an update leaves it
    QTest::addColumn<int>("at");
    QTest::addColumn<QString>("bytes"); // 16 bytes from `at` afterwards
    QTest::addColumn<bool>("failed");   // ERR
    QTest::addColumn<uint>("blocks");
    QTest::addColumn<uint>("pages");

    // Each half of the flash has its own unlock addresses; those of the high half lie 0x80000
    // above those of the low half.
    const QStringList unlock{"5400=AA", "AA00=55"}, unlockHigh{"85400=AA", "8AA00=55"};
    const QStringList unprotect = unlock + QStringList{"5400=6A", "0=6A"};
    const QStringList erase = unlock + QStringList{"5400=80", "5400=AA", "AA00=55", "5400=10"};
    const auto program = [&](int unit, const QStringList &words, bool high = false) {
        QStringList cycles =
            (high ? unlockHigh : unlock) + QStringList{high ? "85400=A0" : "5400=A0"};
        // One store for each word, 4 bytes apart: unit 0x100 gives 100, 104, 108 and 10c. With the
        // two unlock cycles and the A0 before them, a program command is seven cycles.
        for (int i = 0; i < words.size(); ++i)
            cycles << QString::number(unit + 4 * i, 16) + "=" + words[i];
        return cycles;
    };
    // Stored low byte first, so 33221100 is read back as 00 11 22 33.
    const QStringList words{"33221100", "77665544", "BBAA9988", "FFEEDDCC"};
    const QString programmed = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
    const QString erased = "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF";

    QTest::newRow("program a unit")
        << program(0x100, words) << false << 0x100 << programmed << false << 0u << 0u;
    QTest::newRow("program the high half through its own addresses")
        << program(0x90010, words, true) << false << 0x90010 << programmed << false << 0u << 0u;
    QTest::newRow("the high half's addresses reach no unit of the low half")
        << program(0x100, words, true) << false << 0x100 << erased << false << 0u << 0u;
    QTest::newRow("a unit not 16-byte aligned is no command")
        << program(0x104, words) << false << 0x104 << erased << false << 0u << 0u;
    // Programming can only clear bits, so the flash ends up with old AND new: 0F0F0F0F and
    // FF00F0FF leave 0F00000F, which is 0F 00 00 0F in memory. The ones asked for over zeros set
    // the error.
    QTest::newRow("a 1 over a 0 fails; the zeros are written")
        << program(0x100, {"0F0F0F0F", "FFFFFFFF", "FFFFFFFF", "FFFFFFFF"}) +
               program(0x100, {"FF00F0FF", "00FFFFFF", "FFFFFFFF", "FFFFFFFF"})
        << false << 0x100 << "0F 00 00 0F FF FF FF 00 FF FF FF FF FF FF FF FF" << true << 0u << 0u;
    // Pages are 0x1000 bytes here, so this is page 3, one of the protected pages 0 to 7.
    QTest::newRow("a protected page is not written")
        << program(0x3000, words) << true << 0x3000 << erased << true << 0xFFFEu << 0xFFu;
    // Blocks are 0x8000 bytes, so 0x78000 begins block 15, the last one an update protects.
    QTest::newRow("a protected block is not written")
        << program(0x78000, words) << true << 0x78000 << erased << true << 0xFFFEu << 0xFFu;
    // 0x80000 / 0x8000 = 16, the first block past the protected ones.
    QTest::newRow("blocks 16 and up are not protected by an update")
        << program(0x80000, words, true) << true << 0x80000 << programmed << false << 0xFFFEu
        << 0xFFu;
    // The unit is programmed first, in a block that is not protected, so that its survival shows
    // that nothing at all was erased.
    QTest::newRow("chip erase refused while protected")
        << program(0x80000, words, true) + erase << true << 0x80000 << programmed << true << 0xFFFEu
        << 0xFFu;
    QTest::newRow("protect erase, then chip erase")
        << program(0x80000, words, true) + unprotect + erase << true << 0x80000 << erased << false
        << 0u << 0u;
    // Three commands, each with its own unlock. 0x3004 lies in page 3, 0x10000 / 0x8000 is block 2
    // and 0xF8000 / 0x8000 is block 31. Any address within the page or block selects it.
    QTest::newRow("protect program: a page of block 0, blocks in both halves")
        << unlock + QStringList{"5400=9A", "3004=9A"} + unlock +
               QStringList{"5400=9A", "10000=9A"} + unlockHigh + QStringList{"85400=9A", "F8000=9A"}
        << false << 0 << erased << false << ((1u << 2) | (1u << 31)) << (1u << 3);
    // mid(2) drops the program command's own unlock cycles. If the 00 had left the sequence open,
    // the A0 after it would be taken and the unit written.
    QTest::newRow("a wrong cycle ends the sequence")
        << unlock + QStringList{"5400=00"} + program(0x100, words).mid(2) << false << 0x100
        << erased << false << 0u << 0u;
    // The second AA is wrong as a second cycle but counts as the first of a new sequence, so the
    // 55 after it still fits.
    QTest::newRow("a cycle that ends a sequence may start the next")
        << QStringList{"5400=AA"} + program(0x100, words) << false << 0x100 << programmed << false
        << 0u << 0u;
    // mid(1) takes away the proper first cycle, so the command could work only if the byte store
    // counted.
    QTest::newRow("a byte store is no cycle")
        << QStringList{"5400=AA/1"} + program(0x100, words).mid(1) << false << 0x100 << erased
        << false << 0u << 0u;
    // mid(3) drops the plain unlock and A0 cycles, which the three stores with other upper bytes
    // replace.
    QTest::newRow("the command byte is the low byte")
        << QStringList{"5400=123456AA", "AA00=FFFFFF55", "5400=000000A0"} +
               program(0x100, words).mid(3)
        << false << 0x100 << programmed << false << 0u << 0u;
}

void TestCamsimCm::flashCommands()
{
    QFETCH(QStringList, cycles);
    QFETCH(bool, startProtected);
    QFETCH(int, at);
    QFETCH(QString, bytes);
    QFETCH(bool, failed);
    QFETCH(uint, blocks);
    QFETCH(uint, pages);

    CmFlash flash;
    if (startProtected)
        flash.protect(0xFFFE, 0xFF);
    for (const QString &cycle : cycles) {
        // "5400=AA/1" gives 5400, AA and 1; without a third part the store is 32 bits wide.
        const QStringList parts = cycle.split(QRegularExpression("[=/]"));
        const std::uint32_t offset = parts[0].toUInt(nullptr, 16),
                            value = parts[1].toUInt(nullptr, 16);
        const unsigned size = parts.size() > 2 ? parts[2].toUInt() : 4;
        // True means that this cycle started a command. The flash is then not ready until finish()
        // completes it, so the next cycle must wait for that.
        if (flash.write(offset, value, size)) {
            QCOMPARE(flash.status() & CmFlash::ready, 0u);
            flash.finish();
        }
    }
    QCOMPARE(hexs(Bytes(flash.array().begin() + at, flash.array().begin() + at + 16)), bytes);
    QCOMPARE(flash.status(), CmFlash::ready | (failed ? CmFlash::error : 0));
    QCOMPARE(flash.blockProtection(), blocks);
    QCOMPARE(flash.pageProtection(), pages);
    // read() must give the same bytes low byte first. The top byte is widened before the shift
    // because 0x80 and above would not fit a signed int.
    QCOMPARE(flash.read(std::uint32_t(at), 4),
             std::uint32_t(flash.array()[at]) | flash.array()[at + 1] << 8 |
                 flash.array()[at + 2] << 16 | std::uint32_t(flash.array()[at + 3]) << 24);
}

void TestCamsimCm::faults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("writer"); // boot the writer first
    QTest::addColumn<QList<QByteArray>>("sends");
    QTest::addColumn<QStringList>("answers");

    const auto raw = [](const Bytes &bytes) {
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
    };
    const QByteArray sync = raw({0x86}), transfer = raw({0x10});
    const Bytes data = image(2 * 256);

    // The count of 3 uses the fault up: the fourth sync is answered and the exchange goes on as
    // usual.
    QTest::newRow("a silent boot ROM, three times")
        << QStringList{"cm-sync:silent:3"} << false
        << QList<QByteArray>{sync, sync, sync, sync, transfer}
        << QStringList{"", "", "", "86", "10"};
    QTest::newRow("the password refused")
        << QStringList{"cm-password:refuse"} << false
        << QList<QByteArray>{sync, transfer, raw(passwordBytes(password)),
                             raw(addressCount(loadAddress, 256))}
        << QStringList{"86", "10", "15", ""};
    QTest::newRow("noise for the transfer command")
        << QStringList{"cm-transfer:noise"} << false << QList<QByteArray>{sync, transfer}
        << QStringList{"86", "noise"};
    // 300 ms is longer than the 50 ms an empty answer is waited for, so the password seems to get
    // none. The load command's answer queues behind the late one, and both arrive in order.
    QTest::newRow("a late password answer holds what follows")
        << QStringList{"cm-password:late=300"} << false
        << QList<QByteArray>{sync, transfer, raw(passwordBytes(password)),
                             raw(addressCount(loadAddress, 256))}
        << QStringList{"86", "10", "", "10 10"};
    // Unlike the writer's own 15 for a bad checksum, after which it stops, this one leaves the
    // writer taking pages, so page 1 is answered 06.
    QTest::newRow("the first page answered 15")
        << QStringList{"cm-page:refuse:1"} << true
        << QList<QByteArray>{raw(addressCount(0x5E000000, 2)), raw(page(data, 0)),
                             raw(page(data, 1))}
        << QStringList{"06", "15", "06"};
    // Only the answer is lost: the writer has taken the command, as the 06 for the page after it
    // shows.
    QTest::newRow("no answer to the image command")
        << QStringList{"cm-image:silent"} << true
        << QList<QByteArray>{raw(addressCount(0x5E000000, 1)), raw(page(data, 0))}
        << QStringList{"", "06"};
}

void TestCamsimCm::faults()
{
    QFETCH(QStringList, faults);
    QFETCH(bool, writer);
    QFETCH(QList<QByteArray>, sends);
    QFETCH(QStringList, answers);

    Bench b(withFaults(faults));
    // The faults on the image command and the pages can be met only with the writer running, so
    // those rows go through the boot ROM's exchange first.
    if (writer)
        boot(b, keptWriter());
    else
        QVERIFY(enterCm(b));
    for (int i = 0; i < sends.size(); ++i) {
        exchange(b, Bytes(sends[i].begin(), sends[i].end()), answers[i]);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable(QString("at step %1").arg(i)));
    }
}

void TestCamsimCm::aSpinningProgramLeavesTheCameraServed()
{
    Bench b;
    Bytes program(256, 0);
    // The halfwords 0xBF00 and 0xE7FD. With two instructions in the loop it is no branch to
    // itself, so the module never sees the program as stopped.
    const Bytes loop{0x00, 0xBF, 0xFD, 0xE7}; // nop; b back to the nop
    std::copy(loop.begin(), loop.end(), program.begin());
    boot(b, program);
    QCOMPARE(cpuState(b), CmCpuState::Running);

    // The module goes on running; the main controller still takes frames and answers.
    QVERIFY(b.frame(0x44, 0xBF));
    QVERIFY(b.frame(0x80, 0x80));
    QVERIFY(b.waitForRoute(Route::MainController));
    b.client->write("81 09 04 06 FF");
    QCOMPARE(hexOf(b.client->readReplies(1)), QString("90 50 02 FF"));
    // Checked again to show that neither leaving the route nor the traffic with the main
    // controller has stopped the program.
    QCOMPARE(cpuState(b), CmCpuState::Running);
}

void TestCamsimCm::protectionOption()
{
    camsim::Options options;
    camsim::addChipOption(options, "cm-rom.protection=none");
    Bench b(options);
    QCOMPARE(protection(b), std::make_pair(0u, 0u));

    camsim::Options bad;
    // Adding the option only records the value; it is building the simulator that refuses it.
    camsim::addChipOption(bad, "cm-rom.protection=some");
    QVERIFY_EXCEPTION_THROWN(camsim::Simulator{bad}, std::invalid_argument);
}

void TestCamsimCm::saveStateWritesTheFlash()
{
    Bench b;
    boot(b, keptWriter());
    const Bytes data = image(256);
    exchange(b, addressCount(0x5E000000, 1), "06");
    exchange(b, page(data, 0), "06");
    QVERIFY(waitForCpu(b, CmCpuState::Stopped));

    QTemporaryDir dir;
    b.sim->saveState(dir.path().toStdString());
    QFile file(dir.filePath("cm.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    QCOMPARE(saved.size(), 1024 * 1024);
    QCOMPARE(hexs(Bytes(saved.begin(), saved.begin() + 256)), hexs(data));
    // The erased rest is FF, and the page has an FF of its own at offset 73, where 73 * 7 = 511.
    // That makes 1048576 - 256 + 1 = 1048321.
    QCOMPARE(saved.count(char(0xFF)),
             1024 * 1024 - 256 + int(std::count(data.begin(), data.end(), 0xFF)));
}

void TestCamsimCm::realtimeTakesTheFlashBusyTimes()
{
    camsim::Options options;
    options.realtime = true;
    Bench b(options);
    boot(b, keptWriter());

    // The documented figures, not the simulator's constants, so that a changed time shows.
    const double byteTime = 10.0 / 115200;
    // In seconds: 10 ms, 2 s and 100 us for a unit of 16 bytes.
    const double protectErase = 0.010, chipErase = 2, unit = 0.0001;

    // The writer clears the protection and erases the chip before it answers: the image
    // command's seven bytes in, both erases, the answer's one byte out.
    double sent = b.seconds();
    // Needs more than the default 2000 ms of exchange(), since the erases alone take 2.01 s.
    exchange(b, addressCount(0x5E000000, 16), "06", 5000);
    QVERIFY2(sameTime(b.seconds() - sent, 8 * byteTime + protectErase + chipErase),
             qPrintable(QString::number(b.seconds() - sent)));

    // Each page: its 257 bytes and the answer on the line, and 16 units programmed.
    const Bytes data = image(16 * 256);
    for (std::size_t n = 0; n < 16; ++n) {
        // Taken anew for each page, so small differences do not add up over the sixteen.
        sent = b.seconds();
        exchange(b, page(data, n), "06");
        // 258 bytes take 22.4 ms at 115200 and the 16 units 1.6 ms, about 24 ms a page.
        QVERIFY2(sameTime(b.seconds() - sent, 258 * byteTime + 16 * unit),
                 qPrintable(QString("page %1: %2").arg(n).arg(b.seconds() - sent)));
    }
}

void TestCamsimCm::busyTimesInVirtualTime()
{
    // The module alone on a line whose clock moves only from one timer to the next, so the
    // times read here are exactly those the module asked for. The camera runs on that clock
    // too: its program's slices are then counted in blocks, where the host's clock would end
    // one early on a slow machine and put a slice's pause into the times.
    ClockedLine line;
    camsim::FaultPlan plan;
    camsim::Options options;
    options.realtime = true;
    // The lambda refers to `line`, which is declared ahead of the module and so outlives it.
    options.clock = [&line] { return line.now(); };
    const camsim::ChipType type = camsim::CameraModule::type();
    camsim::CameraModule cm(camsim::ChipSetup(line, plan, options, "cm-rom", type.options));
    // No simulator routes the line here, so the module is told by hand before its first byte.
    cm.routed();
    // Sends one step, lets the module run until no timer is left, and gives the microseconds from
    // the step to its answer. No answer, or more than one send, gives -1. The clock may end up
    // later than the answer, as work done after it counts too.
    const auto feed = [&](const Bytes &bytes) {
        line.sent.clear();
        const std::int64_t start = line.clockUs;
        cm.onBytes(bytes);
        line.runAll();
        return line.sent.size() == 1 ? line.sent[0].first - start : -1;
    };
    const Bytes writer = keptWriter();
    // The answers are not looked at here; a refused step would show in the check of the last
    // checksum below.
    for (const Bytes &step : {Bytes{0x86}, Bytes{0x10}, passwordBytes(password),
                              addressCount(loadAddress, std::uint16_t(writer.size())), writer})
        feed(step);
    QCOMPARE(feed({closed(writer).back()}), std::int64_t(0));
    QCOMPARE(cm.cpuState(), CmCpuState::WaitingInput);

    // Protect erase 10 ms and chip erase 2000 ms before the answer; 16 units of 100 us a page.
    QCOMPARE(feed(addressCount(0x5E000000, 2)), std::int64_t(10000 + 2000000));
    const Bytes data = image(2 * 256);
    QCOMPARE(feed(page(data, 0)), std::int64_t(16 * 100));
    // Kept because feed() reports only when the answer came. Page 1 is answered after 1600 us, but
    // the writer then protects 8 pages and 15 blocks, so the clock moves 1600 + 23000 = 24600 us
    // in all.
    const std::int64_t lastPage = line.clockUs;
    QCOMPARE(feed(page(data, 1)), std::int64_t(16 * 100));
    // Then pages 0-7 and blocks 1-15 protected, 1 ms each.
    QCOMPARE(line.clockUs - lastPage, std::int64_t(16 * 100 + 23 * 1000));
    QCOMPARE(cm.cpuState(), CmCpuState::Stopped);
    QCOMPARE(std::make_pair(cm.flash().blockProtection(), cm.flash().pageProtection()),
             std::make_pair(0xFFFEu, 0xFFu));
}

// Provides a main() with an event loop but no GUI, so the test runs without a display. The class
// is defined in a .cpp file, so its generated meta-object code has to be included below it.
QTEST_GUILESS_MAIN(TestCamsimCm)
#include "tst_camsim_cm.moc"
