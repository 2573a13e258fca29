// The simulated DSP, reached through the main controller's DSP route by a raw client.

#include "bench.h"
#include "sim/dsp.h"
#include "sim/options.h"
#include "sim/simulator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

using camsim::Bytes;
using camsim::Dsp;
using camsim::Route;

namespace {

// Frames are kept as hex text, two upper-case digits a byte with single spaces, because exchange()
// sends that text and compares it with what hexOf() makes of the answer. Another spacing or case
// would fail the comparison.
const QString poll = "81 01 04 AB CD FF", request = "81 01 04 99 AB FF";
// done and notDone are two replies each: the acknowledgement 90 41 FF, then the outcome. The other
// answers are a single reply. exchange() counts the FFs to know how many replies to wait for, so
// FF may stand here only as the end of a reply.
const QString done = "90 41 FF 90 51 FF", notDone = "90 41 FF 90 61 41 FF", ready = "90 50 01 FF",
              notReady = "90 50 00 FF", accepted = "90 51 01 FF", refused = "90 51 02 FF",
              syntaxError = "90 60 02 FF";

// Appends the low 16 bits of value as four bytes of four bits each, highest first: 1234 becomes 01
// 02 03 04. No such byte exceeds 0F, so FF can only be the end of a frame.
void addNibbles(Bytes &frame, unsigned value)
{
    for (int shift = 12; shift >= 0; shift -= 4)
        frame.push_back(std::uint8_t(value >> shift & 0x0F));
}

// A chunk frame as the tool sends it, with the sum spoiled by sumError.
Bytes chunkFrame(unsigned address, const Bytes &data, unsigned sumError = 0)
{
    Bytes frame;
    addNibbles(frame, address);
    // The sum covers the two address bytes and the data bytes as whole bytes, not their halves.
    // For A5 at 1234 it is 12 + 34 + A5 = EB, sent as 00 00 0E 0B.
    unsigned sum = (address >> 8) + (address & 0xFF);
    for (auto b : data) {
        frame.insert(frame.end(), {std::uint8_t(b >> 4), std::uint8_t(b & 0x0F)});
        sum += b;
    }
    // The exclusive or makes any nonzero sumError up to FFFF give a wrong sum, and 0 leave it
    // right. With 0100 a sum of 0083 goes out as 0183.
    addNibbles(frame, (sum ^ sumError) & 0xFFFF);
    frame.push_back(0xFF);
    return frame;
}

QString chunk(unsigned address, const Bytes &data, unsigned sumError = 0)
{
    return hexOf(chunkFrame(address, data, sumError));
}

// The check-word command for one half of w.
QString wordCommand(std::uint32_t w, bool high)
{
    // The sixth byte picks the half, 00 for the low and 01 for the high; the half itself follows
    // in four values. The low half of 14D11EF0 goes out as 01 0E 0F 00, the high half as 01 04 0D
    // 01.
    Bytes command{0x81, 0x01, 0x04, 0xAA, 0xEE, std::uint8_t(high)};
    addNibbles(command, high ? w >> 16 : w & 0xFFFF);
    command.push_back(0xFF);
    return hexOf(command);
}

// The DSP's program in tests: 24 448 bytes of a pattern that no chunk offset repeats.
Bytes program()
{
    Bytes bytes(Dsp::memorySize - Dsp::programStart);
    // k * 7 alone would repeat every 256 bytes; adding k >> 8 shifts each such block by one more.
    // Byte 0 is 00, byte 256 is 01, so a chunk stored 256 bytes off does not pass for the right
    // one. Changing the pattern means computing programWord and firstChunkWord anew.
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = std::uint8_t(k * 7 + (k >> 8));
    return bytes;
}

// zlib.crc32() of the whole program() and of its first 64 bytes followed by FF up to 5FFF: the
// rule the image generator follows, computed apart from the simulator.
constexpr std::uint32_t programWord = 0x14D11EF0, firstChunkWord = 0xCCEFC64C;
// The check word covers the program area even when it is blank, with FF for each byte, so an
// unwritten DSP has a definite word that it confirms like any other.
constexpr std::uint32_t blankWord = 0xF615A708; // nothing written

// first + count must not exceed bytes.size(), as the iterators are formed without a check. On
// memory() the index is the DSP address.
Bytes slice(const Bytes &bytes, std::size_t first, std::size_t count)
{
    return Bytes(bytes.begin() + std::ptrdiff_t(first),
                 bytes.begin() + std::ptrdiff_t(first + count));
}

// The shortest way there from the camera at rest: service mode, then the DSP enable.
bool enterDsp(Bench &b)
{
    // The client must be at 115200 before the first frame goes out. The && stops at the first step
    // that fails, so a test that wraps the call in QVERIFY ends before it talks to the wrong chip.
    b.client->setSpeed(115200);
    return b.frame(0x80, 0x80) && b.frame(0x42, 0xEF) && b.waitForRoute(Route::Dsp);
}

// Sends bytes and checks the answer: "" none within 50 ms, "noise" bytes from which no reply can
// be read and more than a 16-byte reply buffer takes, otherwise these bytes.
void exchange(Bench &b, const QString &bytes, const QString &expected)
{
    b.client->write(bytes.toLatin1().constData());
    if (expected.isEmpty()) {
        QCOMPARE(hexOf(b.client->read(50)), QString());
    } else if (expected == "noise") {
        // Waits for 15 bytes, then gathers what still comes within 30 ms, so that the tail of the
        // burst is checked too and does not turn up in the answer to the next write. As replies
        // run from 90 to FF, neither value may occur.
        Bytes got = b.client->readCount(15);
        const Bytes more = b.client->read(30);
        got.insert(got.end(), more.begin(), more.end());
        QVERIFY2(got.size() >= 15 && std::none_of(got.begin(), got.end(),
                                                  [](auto x) { return x == 0x90 || x == 0xFF; }),
                 qPrintable(hexOf(got)));
    } else {
        // One FF in the expected text stands for one reply, so done waits for two and accepted for
        // one.
        QCOMPARE(hexOf(b.client->readReplies(int(expected.count("FF")))), expected);
    }
}

// Each of `writes` answered as `replies` says.
void exchanges(Bench &b, const QStringList &writes, const QStringList &replies)
{
    // The lists run in step: replies needs an entry for each write, "" where no answer is due. An
    // answer is read in full before the next write goes out.
    for (int i = 0; i < writes.size(); ++i) {
        exchange(b, writes[i], replies[i]);
        // A failed QCOMPARE or QVERIFY2 returns only from exchange(), not from here. Without this
        // test the loop would go on writing after a failure, and the message would not tell which
        // write it was.
        if (QTest::currentTestFailed())
            QFAIL(qPrintable("at write " + QString::number(i) + ": " + writes[i]));
    }
}

// Returns a copy taken at the moment of the call; later exchanges do not change it, so a test has
// to ask again after each step it wants to look at.
camsim::DspState dspState(const Bench &b)
{
    return b.sim->inspect<Dsp>([](const Dsp &dsp) { return dsp.state(); });
}

// A copy of the whole memory, from address 0 and not from the start of the program area, so that
// memory(b)[0x0080] is the first program byte.
Bytes memory(const Bench &b)
{
    return b.sim->inspect<Dsp>([](const Dsp &dsp) { return dsp.memory(); });
}

// The faults are texts such as "dsp-ready:refuse:2": the place, what goes wrong there, and for how
// many times. A delay is given in milliseconds, as in "dsp-chunk:late=150".
camsim::Options withFaults(const QStringList &faults)
{
    camsim::Options options;
    for (const auto &fault : faults)
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    return options;
}

} // namespace

// Qt Test runs each slot, and one with a _data partner once for each row. Each run builds its own
// simulator, so memory, requests and fault counts do not carry over from one row to the next.
class TestCamsimDsp : public QObject
{
    Q_OBJECT

private slots:
    void legFramesLeadToTheDsp();
    void readinessTakesItsTime();
    void readyOption_data();
    void readyOption();
    void chunks_data();
    void chunks();
    void checkWord_data();
    void checkWord();
    void wholeProgramAndItsCheckWord();
    void faults_data();
    void faults();
    void realtimeTakesBusyTimes_data();
    void realtimeTakesBusyTimes();
    void saveStateWritesProgramMemory();
};

// Goes the longer way through five frames, where enterDsp() takes two, then leaves the DSP and
// comes back. The route is checked both by asking the simulator and by who answers the poll.
void TestCamsimDsp::legFramesLeadToTheDsp()
{
    Bench b;
    b.client->setSpeed(115200);
    int frames = 0;
    const std::uint8_t legFrames[][2] = {
        {0x80, 0x80}, {0x81, 0x21}, {0x42, 0xEF}, {0x44, 0xBF}, {0x44, 0xFF}};
    for (const auto &frame : legFrames) {
        b.client->frame(frame[0], frame[1]);
        // frames is the running total since the bench started, 5 after this loop, and not a count
        // for each step. Waiting for it makes sure that a frame has been taken before the next one
        // is sent.
        QVERIFY(b.waitForFrames(++frames));
    }
    QVERIFY(b.waitForRoute(Route::Dsp));
    // The readiness command, then the exposure and iris commands the leg sends the DSP.
    exchanges(b, {poll, "81 01 04 39 03 FF", "81 01 04 4B 00 00 00 00 FF", request},
              {done, done, done, ready});

    // The frame after the transfer leads the line back to the main controller, which knows no
    // DSP commands; the next DSP leg brings it back.
    b.client->frame(0x44, 0xBF);
    QVERIFY(b.waitForFrames(++frames));
    QCOMPARE(b.sim->route(), Route::MainController);
    exchange(b, poll, syntaxError);
    b.client->frame(0x44, 0xFF);
    QVERIFY(b.waitForFrames(++frames));
    QCOMPARE(b.sim->route(), Route::Dsp);
    exchange(b, poll, done);
}

// Pins the start-up delay to the microsecond: at 0.599999 s after routing the poll is still
// refused, at 0.600 s it is carried out. This works because exchanges take no simulated time
// unless the realtime option is on.
void TestCamsimDsp::readinessTakesItsTime()
{
    camsim::Options options;
    camsim::addChipOption(options, "dsp.ready-ms=600");
    Bench b(options);
    QVERIFY(enterDsp(b));
    // Not ready: the poll is acknowledged but not carried out, and no chunk is taken.
    exchanges(b, {poll, request, chunk(0x0080, {0x11})}, {notDone, notReady, refused});
    // Each time the line comes to the DSP it starts up again, ready 600 ms after the line came.
    for (int session = 1; session <= 2; ++session) {
        // The time is counted from when the line came to the DSP, as noted by the simulator, not
        // from the present moment. In the second round the last note is that of the new routing,
        // so the full 600 ms must pass again.
        const double routed = b.lastNoted("route dsp at 115200");
        b.pauseUntil(routed + 0.599999);
        exchange(b, poll, notDone);
        QVERIFY(!dspState(b).ready);
        b.pauseUntil(routed + 0.600);
        QVERIFY(dspState(b).ready);
        exchanges(b, {poll, request, chunk(0x0080, {0x11})}, {done, ready, accepted});
        if (session == 1) {
            QVERIFY(b.frame(0x44, 0xBF));
            QVERIFY(b.frame(0x44, 0xFF));
            // Two frames from enterDsp() and the two just sent.
            QCOMPARE(b.frames(), 4);
            QCOMPARE(b.sim->route(), Route::Dsp);
        }
    }
    QCOMPARE(memory(b)[0x0080], std::uint8_t(0x11));
}

void TestCamsimDsp::readyOption_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("0") << "0" << true;
    QTest::newRow("ten minutes") << "600000" << true;
    QTest::newRow("longer") << "600001" << false;
    QTest::newRow("negative") << "-1" << false;
    QTest::newRow("not a number") << "1s" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCamsimDsp::readyOption()
{
    QFETCH(QString, value);
    QFETCH(bool, valid);
    camsim::Options options;
    // Stands outside the exception check on purpose of the rows: an option's value is judged when
    // the Simulator is built, from 0 to 600000 ms, and a bad one must throw there and not here.
    camsim::addChipOption(options, "dsp.ready-ms=" + value.toStdString());
    if (valid)
        camsim::Simulator{options};
    else
        QVERIFY_EXCEPTION_THROWN(camsim::Simulator{options}, std::invalid_argument);
}

void TestCamsimDsp::chunks_data()
{
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<int>("address"); // where the memory is looked at afterwards
    QTest::addColumn<QString>("memory");

    const Bytes sixtyFour = slice(program(), 0, 64);
    const QString blank64 = hexOf(Bytes(64, 0xFF));
    QTest::newRow("a chunk stored") << QStringList{request, chunk(0x0080, sixtyFour)}
                                    << QStringList{ready, accepted} << 0x0080 << hexOf(sixtyFour);
    // Written out by hand, so it checks chunkFrame() as well as the DSP's reading of the format.
    // The look starts one byte early, at 1233, to show that both neighbours stay FF.
    QTest::newRow("the frame of one byte A5 for 1234")
        << QStringList{request, "01 02 03 04 0A 05 00 00 0E 0B FF"} << QStringList{ready, accepted}
        << 0x1233 << "FF A5 FF";
    // 5FC0 + 40 = 6000 in hex, so the last byte lands on 5FFF, the highest address allowed. The
    // row with 5FC1 is one byte too far.
    QTest::newRow("the last 64 bytes of the program area")
        << QStringList{request, chunk(0x5FC0, sixtyFour)} << QStringList{ready, accepted} << 0x5FC0
        << hexOf(sixtyFour);
    // The largest chunk taken. It fills 0100 to 017F, so the look at 017F shows its last byte and
    // the first one after it.
    QTest::newRow("a chunk of 128 bytes") << QStringList{request, chunk(0x0100, Bytes(128, 0x5A))}
                                          << QStringList{ready, accepted} << 0x017F << "5A FF";

    // The right sum is 80 + 01 + 02 = 0083 and 0183 is sent, so a comparison of the low byte alone
    // would let it pass.
    QTest::newRow("a wrong sum") << QStringList{request, chunk(0x0080, {0x01, 0x02}, 0x0100)}
                                 << QStringList{ready, refused} << 0x0080 << "FF FF";
    QTest::newRow("a value above 0F") << QStringList{request, "00 00 08 00 01 10 00 00 08 01 FF"}
                                      << QStringList{ready, refused} << 0x0080 << "FF";
    // The second byte would fall on 0080, inside the area, yet it stays FF too: a chunk is stored
    // whole or not at all.
    QTest::newRow("below the program area") << QStringList{request, chunk(0x007F, {0x01, 0x02})}
                                            << QStringList{ready, refused} << 0x007F << "FF FF";
    QTest::newRow("running past 5FFF") << QStringList{request, chunk(0x5FC1, sixtyFour)}
                                       << QStringList{ready, refused} << 0x5FC0 << blank64;
    QTest::newRow("no data") << QStringList{request, chunk(0x0080, {})}
                             << QStringList{ready, refused} << 0x0080 << "FF";
    // Taking off the four address values and the four of the sum leaves a single 01, half a byte.
    QTest::newRow("an odd count of values") << QStringList{request, "00 00 08 00 01 00 00 08 01 FF"}
                                            << QStringList{ready, refused} << 0x0080 << "FF";
    QTest::newRow("a chunk of 129 bytes") << QStringList{request, chunk(0x0100, Bytes(129, 0x5A))}
                                          << QStringList{ready, refused} << 0x0100 << "FF";

    QTest::newRow("a chunk without a request")
        << QStringList{chunk(0x0080, {0x01})} << QStringList{refused} << 0x0080 << "FF";
    QTest::newRow("one request, one chunk")
        << QStringList{request, chunk(0x0080, {0x01}), chunk(0x0081, {0x02})}
        << QStringList{ready, accepted, refused} << 0x0080 << "01 FF";
    // The second chunk is right in itself and is refused only because the first, with its spoiled
    // sum, has used up the request. A sender must ask again after each refusal.
    QTest::newRow("a refused chunk uses up its request")
        << QStringList{request, chunk(0x0080, {0x01}, 1), chunk(0x0080, {0x01})}
        << QStringList{ready, refused, refused} << 0x0080 << "FF";
    // mid(9) cuts the three bytes "00 00 08 " that the first write already carried, three
    // characters each. The stray 20 and 55 stand before a frame and are dropped, unlike the 10
    // inside a chunk above, which gets it refused.
    QTest::newRow("a chunk over two writes, noise before it")
        << QStringList{"20 " + request + " 55 00 00 08", chunk(0x0080, {0x3C}).mid(9)}
        << QStringList{ready, accepted} << 0x0080 << "3C";
    QTest::newRow("request and chunk in one write")
        << QStringList{request + " " + chunk(0x0080, {0x3C})} << QStringList{ready + " " + accepted}
        << 0x0080 << "3C";
}

void TestCamsimDsp::chunks()
{
    QFETCH(QStringList, writes);
    QFETCH(QStringList, replies);
    QFETCH(int, address);
    QFETCH(QString, memory);
    Bench b;
    QVERIFY(enterDsp(b));
    exchanges(b, writes, replies);
    // The :: is needed because the fetched column named memory hides the function.
    const Bytes held = ::memory(b);
    // The expected text tells how many bytes to compare: "FF A5 FF" has two spaces, so three
    // bytes. It must not be empty.
    const Bytes got = slice(held, std::size_t(address), std::size_t(memory.count(' ') + 1));
    QCOMPARE(hexOf(got), memory);
}

void TestCamsimDsp::checkWord_data()
{
    QTest::addColumn<bool>("writeChunk"); // the first 64 bytes of program() at 0080
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<bool>("lowHalf");
    QTest::addColumn<bool>("highHalf");

    QTest::newRow("right") << true
                           << QStringList{wordCommand(firstChunkWord, false),
                                          wordCommand(firstChunkWord, true)}
                           << QStringList{done, done} << true << true;
    QTest::newRow("over a blank memory")
        << false << QStringList{wordCommand(blankWord, false), wordCommand(blankWord, true)}
        << QStringList{done, done} << true << true;
    // One flipped bit, C64C to C64D, is enough for a refusal. The halves are judged apart: the
    // high half is still confirmed after the low one failed, and the next row shows the reverse.
    QTest::newRow("wrong low half") << true
                                    << QStringList{wordCommand(firstChunkWord ^ 0x0001, false),
                                                   wordCommand(firstChunkWord, true)}
                                    << QStringList{notDone, done} << false << true;
    QTest::newRow("wrong high half") << true
                                     << QStringList{wordCommand(firstChunkWord, false),
                                                    wordCommand(firstChunkWord ^ 0x80000000, true)}
                                     << QStringList{done, notDone} << true << false;
    // The word is taken from the memory as it stands, so the stored chunk makes the blank word's
    // A708 wrong. The high half stays false because it was not sent.
    QTest::newRow("the word of the blank memory after a chunk")
        << true << QStringList{wordCommand(blankWord, false)} << QStringList{notDone} << false
        << false;
    // Storing a chunk takes back both confirmations, since they were given for the memory as it
    // was before.
    QTest::newRow("a chunk after the check word asks for it again")
        << true
        << QStringList{wordCommand(firstChunkWord, false), wordCommand(firstChunkWord, true),
                       request, chunk(0x0100, {0x00})}
        << QStringList{done, done, ready, accepted} << false << false;
    // A malformed command gets a syntax error, a well-formed one with the wrong word gets notDone;
    // neither confirms a half.
    QTest::newRow("a value above 0F") << false << QStringList{"81 01 04 AA EE 00 10 00 00 00 FF"}
                                      << QStringList{syntaxError} << false << false;
    QTest::newRow("a half other than 00 and 01")
        << false << QStringList{"81 01 04 AA EE 02 00 00 00 00 FF"} << QStringList{syntaxError}
        << false << false;
}

void TestCamsimDsp::checkWord()
{
    QFETCH(bool, writeChunk);
    QFETCH(QStringList, writes);
    QFETCH(QStringList, replies);
    QFETCH(bool, lowHalf);
    QFETCH(bool, highHalf);
    Bench b;
    QVERIFY(enterDsp(b));
    // The chunk has to come before the check-word commands, both for the word to match and because
    // storing it would undo a confirmation.
    if (writeChunk)
        exchanges(b, {request, chunk(0x0080, slice(program(), 0, 64))}, {ready, accepted});
    exchanges(b, writes, replies);
    const camsim::DspState state = dspState(b);
    QCOMPARE(state.lowHalf, lowHalf);
    QCOMPARE(state.highHalf, highHalf);
}

void TestCamsimDsp::wholeProgramAndItsCheckWord()
{
    Bench b;
    QVERIFY(enterDsp(b));
    const Bytes image = program();
    // As the tool sends it: the first chunk on its own, then every chunk from the first.
    exchanges(b, {request, chunk(0x0080, slice(image, 0, 64))}, {ready, accepted});
    // 24 448 is 382 times 64, so the last slice is a full one, at offset 24 384 and address 5FC0,
    // and slice() stays within the image.
    for (std::size_t offset = 0; offset < image.size(); offset += 64) {
        exchanges(b,
                  {request, chunk(unsigned(Dsp::programStart + offset), slice(image, offset, 64))},
                  {ready, accepted});
    }
    // Compares the simulator's own calculation with the constant first, so that a wrong
    // calculation shows apart from a fault in the commands that follow.
    QCOMPARE(Dsp::checkWord(memory(b)), programWord);
    exchanges(b, {wordCommand(programWord, false), wordCommand(programWord, true)}, {done, done});
    const Bytes held = memory(b);
    QVERIFY(slice(held, Dsp::programStart, image.size()) == image);
    QVERIFY(slice(held, 0, Dsp::programStart) == Bytes(Dsp::programStart, 0xFF));
    const camsim::DspState state = dspState(b);
    QVERIFY(state.lowHalf && state.highHalf);
    // Counts chunks accepted, not addresses filled: 382 and the first one sent twice make 383.
    QCOMPARE(state.stored, image.size() / 64 + 1);
}

void TestCamsimDsp::faults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QStringList>("replies"); // "": none; "noise": no reply in it
    QTest::addColumn<int>("lateMs");          // when the first write's replies are all in
    QTest::addColumn<QString>("memory");      // at 0080

    const QString one = chunk(0x0080, {0x01});
    QTest::newRow("not ready for two polls")
        << QStringList{"dsp-ready:refuse:2"} << QStringList{poll, poll, poll}
        << QStringList{notDone, notDone, done} << 0 << "FF";
    QTest::newRow("readiness unanswered once")
        << QStringList{"dsp-ready:silent:1"} << QStringList{poll, poll} << QStringList{"", done}
        << 0 << "FF";
    QTest::newRow("readiness late") << QStringList{"dsp-ready:late=150"} << QStringList{poll}
                                    << QStringList{done} << 150 << "FF";
    // The fault hits only the request. The chunk after it is refused by the ordinary rule, as no
    // request was granted, and the second round goes through because the count of 1 is spent.
    QTest::newRow("not ready for a chunk once")
        << QStringList{"dsp-chunk-request:refuse:1"} << QStringList{request, one, request, one}
        << QStringList{notReady, refused, ready, accepted} << 0 << "01";
    // Each refusal costs a request, so every new try starts with one. The third finds the fault
    // used up.
    QTest::newRow("a chunk refused twice")
        << QStringList{"dsp-chunk:refuse:2"}
        << QStringList{request, one, request, one, request, one}
        << QStringList{ready, refused, ready, refused, ready, accepted} << 0 << "01";
    QTest::newRow("a chunk unanswered")
        << QStringList{"dsp-chunk:silent:1"} << QStringList{request, one, request, one}
        << QStringList{ready, "", ready, accepted} << 0 << "01";
    QTest::newRow("stray bytes after a chunk")
        << QStringList{"dsp-chunk:noise:1"} << QStringList{request, one, request, one}
        << QStringList{ready, "noise", ready, accepted} << 0 << "01";
    // The DSP holds what comes while it is late.
    QTest::newRow("a chunk late") << QStringList{"dsp-chunk:late=150"}
                                  << QStringList{request + " " + one + " " + request}
                                  << QStringList{ready + " " + accepted + " " + ready} << 150
                                  << "01";
    // The word is right both times, so the first refusal can come only from the fault.
    QTest::newRow("check word refused")
        << QStringList{"dsp-check-word:refuse:1"}
        << QStringList{wordCommand(blankWord, false), wordCommand(blankWord, false)}
        << QStringList{notDone, done} << 0 << "FF";
    QTest::newRow("check word noise")
        << QStringList{"dsp-check-word:noise"} << QStringList{wordCommand(blankWord, false)}
        << QStringList{"noise"} << 0 << "FF";
}

void TestCamsimDsp::faults()
{
    QFETCH(QStringList, faults);
    QFETCH(QStringList, writes);
    QFETCH(QStringList, replies);
    QFETCH(int, lateMs);
    QFETCH(QString, memory);
    Bench b(withFaults(faults));
    QVERIFY(enterDsp(b));
    const double sent = b.seconds();
    exchange(b, writes.first(), replies.first());
    // Silence and noise are left out because exchange() itself spends time listening for them, 50
    // ms or up to 30 ms, which would be counted as the DSP's delay.
    if (!replies.first().isEmpty() && replies.first() != "noise")
        QVERIFY2(sameTime(b.seconds() - sent, lateMs / 1000.0),
                 qPrintable(QString::number(b.seconds() - sent)));
    exchanges(b, writes.mid(1), replies.mid(1));
    QCOMPARE(hexOf(slice(::memory(b), Dsp::programStart, 1)), memory);
}

void TestCamsimDsp::realtimeTakesBusyTimes_data()
{
    QTest::addColumn<QString>("request"); // answered ready before the bytes; "" for none
    QTest::addColumn<QString>("bytes");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QList<double>>("at"); // seconds from the write to each reply's last byte

    // The README's figures, not the simulator's constants, so that a changed one shows: ten bits
    // a byte at 115200 each way, and the busy time, which runs from the last byte in.
    const double byte = 10.0 / 115200;
    const auto command = [&](const char *name, const QString &packet, double busy) {
        // The acknowledgement follows the last byte in at once; the busy time runs from that same
        // byte, not from the end of the acknowledgement. For the exposure's 6 bytes that is 9 byte
        // times, 0.78 ms, for the first reply and 20.78 ms for the second.
        const int in = packet.count(' ') + 1;
        QTest::newRow(name) << QString() << packet << QStringList{"90 41 FF", "90 51 FF"}
                            << QList<double>{(in + 3) * byte, in * byte + busy + 3 * byte};
    };
    command("exposure", "81 01 04 39 03 FF", 0.020);
    command("iris", "81 01 04 4B 00 00 00 00 FF", 0.200);
    const QString one = chunk(0x0080, {0x11});
    // 11 bytes in and 4 out take 15 byte times, 1.30 ms, and storing adds 1 ms, so the reply ends
    // at 2.30 ms. The refused chunk below ends at 1.30 ms.
    QTest::newRow("a chunk stored")
        << request << one << QStringList{accepted} << QList<double>{(11 + 4) * byte + 0.001};
    QTest::newRow("a chunk refused, never busy")
        << QString() << one << QStringList{refused} << QList<double>{(11 + 4) * byte};
}

void TestCamsimDsp::realtimeTakesBusyTimes()
{
    QFETCH(QString, request);
    QFETCH(QString, bytes);
    QFETCH(QStringList, replies);
    QFETCH(QList<double>, at);
    camsim::Options options;
    options.realtime = true;
    Bench b(options);
    QVERIFY(enterDsp(b));
    // The request is answered in full before the timed write, so its own time on the line does not
    // count in the figures.
    if (!request.isEmpty())
        exchange(b, request, ready);
    timedReplies(b, bytes, replies, at);
}

void TestCamsimDsp::saveStateWritesProgramMemory()
{
    // Declared first so that it is destroyed last, after the file in it has been closed.
    QTemporaryDir dir;
    Bench b;
    QVERIFY(enterDsp(b));
    exchanges(b, {request, chunk(0x1234, {0xA5, 0x5A})}, {ready, accepted});
    b.sim->saveState(dir.path().toStdString());
    QFile file(dir.filePath("dsp.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The file is the whole memory, 24 576 bytes with the part below the program area, and a
    // byte's offset is its address. The two different data bytes would show a swapped order.
    QByteArray expected(int(Dsp::memorySize), char(0xFF));
    expected[0x1234] = char(0xA5);
    expected[0x1235] = char(0x5A);
    QCOMPARE(bytes, expected);
}

QTEST_GUILESS_MAIN(TestCamsimDsp)
#include "tst_camsim_dsp.moc"
