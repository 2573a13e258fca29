/*
 * Simulates the DSP's side of its serial exchange: VISCA packets, and chunk frames in 4-bit values
 * that load a program into memory_. onBytes() queues input in held_, parse() cuts it into
 * messages, and packet() or chunk() answers, mostly by way of the fault plan. A chunk is stored
 * only after a granted chunk request, which needs the start-up timer to be idle; check words then
 * compare the halves of a CRC with the stored program. hold() makes the chip busy, and parse()
 * takes no further byte until that time is over.
 */
#include "sim/dsp.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace camsim {

namespace {

constexpr std::uint8_t header = 0x81; // from the tool to camera address 1
constexpr std::uint8_t end = 0xFF;
constexpr std::size_t maxPacket = 16; // VISCA's longest message
// A chunk frame: address, data and sum in 4-bit values, then FF.
constexpr std::size_t addressNibbles = 4, sumNibbles = 4;
// Counted without the closing FF. A data byte takes two values, so a frame with n data bytes has 4
// + 2n + 4 of them: 10 for a single byte.
constexpr std::size_t maxChunkNibbles = addressNibbles + 2 * Dsp::maxChunk + sumNibbles;

const Bytes ack{0x90, 0x41, 0xFF};
const Bytes completion{0x90, 0x51, 0xFF};
const Bytes notExecutable{0x90, 0x61, 0x41, 0xFF}; // in socket 1, after the ack
const Bytes lengthError{0x90, 0x60, 0x01, 0xFF};
const Bytes syntaxError{0x90, 0x60, 0x02, 0xFF};
// The chunk request's answer carries 50, as an inquiry's; a chunk's carries 51, as a command's
// completion.
const Bytes readyForChunk{0x90, 0x50, 0x01, 0xFF};
const Bytes notReadyForChunk{0x90, 0x50, 0x00, 0xFF};
const Bytes chunkAccepted{0x90, 0x51, 0x01, 0xFF};
const Bytes chunkRefused{0x90, 0x51, 0x02, 0xFF};

// The longest start-up time the ready-ms option takes: ten minutes.
constexpr int maxReadyMs = 600000;

bool startsWith(const Bytes &bytes, std::initializer_list<std::uint8_t> prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Also true for an empty range, so lengths need a check of their own.
bool nibbles(Bytes::const_iterator first, Bytes::const_iterator last)
{
    return std::all_of(first, last, [](std::uint8_t b) { return b <= 0x0F; });
}

// Four 4-bit values, most significant first.
unsigned word16(Bytes::const_iterator nibble)
{
    return unsigned(nibble[0]) << 12 | unsigned(nibble[1]) << 8 | unsigned(nibble[2]) << 4 |
           unsigned(nibble[3]);
}

std::string hex16(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return text;
}

// The limit of six characters keeps std::stoi() within int, so it has to come before the
// conversion. 600000 passes, 600001 fails the range test, and 0000005 is refused for its length
// alone.
int readyMs(const std::string &text)
{
    const bool digits =
        !text.empty() && text.size() <= 6 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(text) > maxReadyMs)
        throw std::invalid_argument("dsp.ready-ms: '" + text +
                                    "' is not a number of milliseconds from 0 to " +
                                    std::to_string(maxReadyMs));
    return std::stoi(text);
}

} // namespace

// The fault layer gets hold() as its means of delaying an answer, so a delayed answer occupies
// busy_ just as real work does.
Dsp::Dsp(const ChipSetup &setup)
    : line_(setup.line), readyMs_(readyMs(setup.option("ready-ms"))),
      faults_(setup.faults, setup.line, *this, {0x90, end},
              [this](int ms, std::function<void()> answer) { hold(ms, std::move(answer)); }),
      memory_(memorySize, 0xFF), startUp_(setup.line), busy_(setup.line)
{
    // Stray bytes after a chunk overrun a 16-byte reply buffer, as a real disturbance might.
    faults_.setNoiseLength(15, 20);
}

ChipType Dsp::type()
{
    return {Route::Dsp,
            exchanges(),
            {{"ready-ms", "ms from the line reaching the DSP until it answers as ready", "0"}},
            [](const ChipSetup &setup) { return std::make_unique<Dsp>(setup); }};
}

const std::vector<std::string> &Dsp::exchanges()
{
    // These must be the same strings that packet(), chunk() and checkWordHalf() pass to
    // exchange().
    static const std::vector<std::string> names{"dsp-ready", "dsp-chunk-request", "dsp-chunk",
                                                "dsp-check-word"};
    return names;
}

// Bytes below programStart do not count, and chunk() refuses to write there.
std::uint32_t Dsp::checkWord(const Bytes &memory)
{
    // CRC-32, reflected polynomial EDB88320, initial and final XOR FFFFFFFF.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = programStart; i < memorySize && i < memory.size(); ++i) {
        // For each bit, 0u - (crc & 1u) is all ones if the bit about to be shifted out is 1, else
        // zero, so the polynomial is applied only for a 1.
        crc ^= memory[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Cancelling busy_ also drops a chunk whose busy time is still running: it is neither stored nor
// answered. lowHalf_ and highHalf_ stay, because the program they speak for stays.
void Dsp::routed()
{
    // A new session: the program memory keeps what it holds.
    busy_.cancel();
    held_.clear();
    input_ = Input::Between;
    current_.clear();
    tooLong_ = false;
    granted_ = false;
    stored_ = 0;
    if (readyMs_ > 0)
        startUp_.start(readyMs_, [this] { note("ready"); });
    else
        startUp_.cancel();
}

void Dsp::saveState(const StateDir &dir) const
{
    dir.write("dsp.bin", memory_);
}

DspState Dsp::state() const
{
    // No flag records readiness. It is the absence of a pending start-up timer, so with ready-ms 0
    // the DSP is ready at once.
    return {!startUp_.pending(), granted_, lowHalf_, highHalf_, stored_};
}

std::size_t Dsp::onBytes(const Bytes &bytes)
{
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    parse();
    return bytes.size();
}

// Called for new bytes and again by hold() when a busy time ends. A message that makes the chip
// busy stops the loop, and the bytes behind it wait in held_. The reading state is in members, so
// a message may arrive split over several calls.
void Dsp::parse()
{
    std::size_t taken = 0;
    while (!busy_.pending() && taken < held_.size()) {
        const std::uint8_t b = held_[taken++];
        if (input_ == Input::Between) {
            // A header starts a VISCA packet and a 4-bit value a chunk frame; anything else
            // between them is line noise.
            if ((b & 0xF0) == 0x80)
                input_ = Input::Packet;
            else if (b <= 0x0F)
                input_ = Input::Chunk;
            else
                continue;
            current_.assign(1, b);
            tooLong_ = false;
            continue;
        }
        if (b != end) {
            // Skip to the end of what is too long for the DSP's buffers, and say so there.
            const std::size_t limit = input_ == Input::Packet ? maxPacket - 1 : maxChunkNibbles;
            // The FF is not counted: a packet keeps up to 15 bytes here and is 16 long with it.
            // Bytes beyond the limit are dropped one by one up to the FF, so that the tail of a
            // long message is not read as a new one.
            if (current_.size() < limit)
                current_.push_back(b);
            else
                tooLong_ = true;
            continue;
        }
        const Input kind = input_;
        input_ = Input::Between;
        // An overlong chunk frame is still passed on, since chunk() has to use up the grant and
        // answer with a refusal. It gets its frame without the FF, whereas packet() expects the FF
        // and cuts it off.
        if (kind == Input::Chunk) {
            chunk(current_);
        } else if (tooLong_) {
            if (current_[0] == header) {
                note("VISCA message longer than 16 bytes");
                send(lengthError);
            }
        } else {
            current_.push_back(b);
            packet(current_);
        }
    }
    held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(taken));
}

void Dsp::packet(const Bytes &packet)
{
    if (packet[0] != header) {
        note("VISCA packet not for address 1: ignored");
        return;
    }
    // A packet of just header and FF gives an empty body, which matches no command and ends as a
    // syntax error.
    const Bytes body(packet.begin() + 1, packet.end() - 1);
    if (body == Bytes{0x01, 0x04, 0xAB, 0xCD}) {
        exchange(
            "dsp-ready",
            [this] {
                send(ack);
                send(notExecutable);
            },
            [this] {
                send(ack);
                if (state().ready) {
                    send(completion);
                } else {
                    note("not ready yet");
                    send(notExecutable);
                }
            });
    } else if (body == Bytes{0x01, 0x04, 0x99, 0xAB}) {
        exchange(
            "dsp-chunk-request", [this] { send(notReadyForChunk); },
            [this] {
                // This replaces any earlier grant, so a request answered while the DSP is not
                // ready also withdraws one.
                granted_ = state().ready;
                send(granted_ ? readyForChunk : notReadyForChunk);
            });
    } else if (body.size() == 9 && startsWith(body, {0x01, 0x04, 0xAA, 0xEE}) && body[4] <= 1 &&
               nibbles(body.begin() + 5, body.end())) {
        checkWordHalf(body);
    } else if (body == Bytes{0x01, 0x04, 0x39, 0x03}) {
        // The exposure and iris commands of the DSP route are the DSP's to carry out.
        command(DspTiming::exposureMs)();
    } else if (body.size() == 7 && startsWith(body, {0x01, 0x04, 0x4B}) &&
               nibbles(body.begin() + 3, body.end())) {
        command(DspTiming::irisMs)();
    } else {
        note("unknown VISCA packet: syntax error");
        send(syntaxError);
    }
}

void Dsp::chunk(const Bytes &frame)
{
    // A chunk is taken only right after a chunk request answered ready.
    const bool granted = std::exchange(granted_, false), tooLong = tooLong_;
    // The answer may run after parse() has moved on to another message, so it holds copies of the
    // frame, the grant and the length flag.
    exchange(
        "dsp-chunk", [this] { send(chunkRefused); },
        [this, frame, granted, tooLong] {
            if (!granted) {
                refuseChunk("chunk without a granted request");
                return;
            }
            if (tooLong) {
                refuseChunk("chunk of more than " + std::to_string(maxChunk) + " bytes");
                return;
            }
            if (!nibbles(frame.begin(), frame.end())) {
                refuseChunk("chunk with a byte above 0F");
                return;
            }
            if (frame.size() % 2 || frame.size() < addressNibbles + 2 + sumNibbles) {
                refuseChunk("chunk frame of " + std::to_string(frame.size()) + " values");
                return;
            }
            // The size check above keeps this from going below one. The values 0 0 8 0, A B, 0 1 2
            // B give n = 1, address 0080 and data AB; the sum is 00 + 80 + AB = 012B, which
            // matches.
            const std::size_t n = (frame.size() - addressNibbles - sumNibbles) / 2;
            const unsigned address = word16(frame.begin());
            Bytes data(n);
            unsigned sum = (address >> 8) + (address & 0xFF);
            for (std::size_t i = 0; i < n; ++i) {
                data[i] = std::uint8_t(frame[addressNibbles + 2 * i] << 4 |
                                       frame[addressNibbles + 2 * i + 1]);
                sum += data[i];
            }
            const unsigned given = word16(frame.end() - sumNibbles);
            if ((sum & 0xFFFF) != given) {
                refuseChunk("chunk for " + hex16(address) + " with sum " + hex16(given) +
                            ", computed " + hex16(sum));
                return;
            }
            // address + n is one past the last byte, so a chunk ending exactly at memorySize still
            // fits.
            if (address < programStart || address + n > memorySize) {
                refuseChunk("chunk for " + hex16(address) + ", " + std::to_string(n) +
                            " bytes, outside the program area 0080 to 5FFF");
                return;
            }
            // Memory, counter and answer change together once the busy time is over; until then a
            // new session can still cancel the whole step.
            hold(line_.busy(DspTiming::chunkMs), [this, address, data] {
                std::copy(data.begin(), data.end(), memory_.begin() + std::ptrdiff_t(address));
                ++stored_;
                // A check word speaks for the program as it was when the word came.
                lowHalf_ = highHalf_ = false;
                send(chunkAccepted);
            });
        });
}

// packet() has made sure of nine bytes: a prefix of four, the half in body[4], and four 4-bit
// values. For a CRC of 1234ABCD, half 1 must carry 1234 and half 0 ABCD.
void Dsp::checkWordHalf(const Bytes &body)
{
    const bool high = body[4] == 1;
    const unsigned given = word16(body.begin() + 5);
    exchange(
        "dsp-check-word",
        [this] {
            send(ack);
            send(notExecutable);
        },
        [this, high, given] {
            const std::uint32_t word = checkWord(memory_);
            const unsigned expected = high ? word >> 16 : word & 0xFFFF;
            const std::string half = high ? "high" : "low";
            send(ack);
            if (given != expected) {
                note("check word " + half + " half " + hex16(given) + ", program gives " +
                     hex16(expected) + ": refused");
                (high ? highHalf_ : lowHalf_) = false;
                send(notExecutable);
                return;
            }
            note("check word " + half + " half " + hex16(given) + " matches");
            (high ? highHalf_ : lowHalf_) = true;
            send(completion);
        });
}

void Dsp::exchange(const char *name, std::function<void()> refuse, std::function<void()> answer)
{
    faults_.exchange(name, refuse, std::move(answer));
}

// Only builds the step; packet() calls it at once, without the fault plan. The ack leaves
// immediately and the completion after the busy time.
std::function<void()> Dsp::command(int busyMs)
{
    return [this, busyMs] {
        send(ack);
        hold(line_.busy(busyMs), [this] { send(completion); });
    };
}

// Without a delay fn runs inside the caller, whose own parse() loop then carries on. After a delay
// parse() has to be called here, or bytes queued meanwhile would wait for the next input. If fn
// calls hold() with a delay of its own, busy_ is pending again and that parse() takes nothing.
// There is one timer, so starting it while it is pending discards the earlier work.
void Dsp::hold(int ms, std::function<void()> fn)
{
    if (ms <= 0) {
        fn();
        return;
    }
    busy_.start(ms, [this, fn = std::move(fn)] {
        fn();
        parse();
    });
}

void Dsp::refuseChunk(const std::string &why)
{
    note(why + ": refused");
    send(chunkRefused);
}

} // namespace camsim
