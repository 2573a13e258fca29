#pragma once

#include "line_device.h"

#include "engine/master_thread.h"
#include "serial/virtual_line.h"
#include "tests/support/worker.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

// A virtual line with a scripted device and the worker on it, with a boot loader that nothing
// has identified yet. The tests' times count from `start`, when the bench was made.
struct McuBench {
    McuBench() { MasterMotor::bootloaderInfo = BootloaderInfo{}; }

    VirtualLine line;
    LineDevice device{line};
    Worker worker{line};
    const VirtualLine::TimePoint start = line.time();

    // Microseconds on the line's clock from the start to `at`, or to now.
    qint64 micros(VirtualLine::TimePoint at) const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
    }
    qint64 micros() const { return micros(line.time()); }
    VirtualLine::TimePoint at(qint64 micros) const
    {
        return start + std::chrono::microseconds(micros);
    }
};

// Whole milliseconds in microseconds, for the tables of times.
constexpr qint64 ms(qint64 milliseconds)
{
    return milliseconds * 1000;
}

// A one-byte read that gets nothing waits its 501 ms and ends at the next whole millisecond after
// that: the reset hook, the calibration and the wait for a status are made of such reads.
constexpr qint64 kEmptyRead = ms(502);
constexpr qint64 kByte = kByteTime.count();

inline uint16_t crcOf(const Bytes &bytes)
{
    uint16_t crc = 0xFFFF;
    crc16_update_buf(crc, bytes.data(), bytes.size());
    return crc;
}

inline Bytes withCrc(Bytes bytes)
{
    const uint16_t crc = crcOf(bytes);
    bytes.push_back(uint8_t(crc >> 8));
    bytes.push_back(uint8_t(crc));
    return bytes;
}

// An identification reply as the boot loader sends it, with the CRC that covers
// "I" and the fields (S08 block ends: as stored, one below what is sent).
class InfoReply
{
public:
    explicit InfoReply(uint8_t first) : wire{first}, covered{'I', first} {}

    InfoReply &field(uint32_t value, int width) { return field(value, width, value); }
    InfoReply &field(uint32_t value, int width, uint32_t coveredValue)
    {
        for (int i = width - 1; i >= 0; --i) {
            wire.push_back(uint8_t(value >> (8 * i)));
            covered.push_back(uint8_t(coveredValue >> (8 * i)));
        }
        return *this;
    }
    InfoReply &text(const std::string &version)
    {
        wire.insert(wire.end(), version.begin(), version.end());
        wire.push_back(0);
        covered.insert(covered.end(), version.begin(), version.end());
        covered.push_back(0);
        return *this;
    }
    Bytes bytes() const { return wire; }
    Bytes withCrc(int16_t corruption = 0) const
    {
        Bytes out = wire;
        const uint16_t crc = uint16_t(crcOf(covered) + corruption);
        out.push_back(uint8_t(crc >> 8));
        out.push_back(uint8_t(crc));
        return out;
    }

private:
    Bytes wire;
    Bytes covered;
};

// A small boot loader on a scripted device: it takes the locking echo of its reset acknowledge,
// answers the first calibration pulse, then serves commands on a flash map at once. Each command
// it takes goes into its log with the time its last byte crossed.
class FakeBootLoader
{
public:
    int width = 2;
    bool crc = false;
    Bytes identification;
    std::map<uint32_t, uint8_t> flash;
    QStringList log;                       // "E 1000", "W 1010 33", "R 1010 33", "Q"
    std::vector<LineDevice::TimePoint> at; // when each command of the log came
    int badRequestCrcs = 0;                // requests whose CRC did not match
    int erasesRefused = 0;                 // erase commands still to answer with 0xFE
    int writesRefused = 0;                 // write commands still to answer with 0xFE
    int writesGarbled = 0;                 // write replies still to send with a wrong CRC
    int writesUnanswered = 0;              // write commands still to leave without a reply
    int readsGarbled = 0;                  // read replies still to send with a wrong CRC
    uint32_t readBackFlipped = 0xFFFFFFFF; // read back inverted here
    bool hooked = false;                   // the reset acknowledge has been echoed
    bool calibrated = false;               // a calibration pulse has been answered

    void serveOn(LineDevice &device)
    {
        device.serve([this, &device](const Bytes &pending) { return consume(device, pending); });
    }

    // Serves every complete command in `pending`; returns the bytes used.
    size_t consume(LineDevice &device, const Bytes &pending)
    {
        size_t used = 0;
        while (used < pending.size()) {
            const size_t n = handle(device, Bytes(pending.begin() + long(used), pending.end()));
            if (n == 0)
                break;
            used += n;
        }
        return used;
    }

private:
    // One count of a scripted misbehaviour used up; whether there was one.
    static bool take(int &count)
    {
        if (count <= 0)
            return false;
        --count;
        return true;
    }

    size_t handle(LineDevice &device, const Bytes &in)
    {
        if (!hooked) {
            hooked = true; // the echo of the reset acknowledge
            return 1;
        }
        if (!calibrated) {
            calibrated = in[0] == 0x00;
            if (calibrated)
                device.send({0xFC});
            return 1;
        }
        const size_t crcBytes = crc ? 2 : 0;
        const size_t head = 1 + size_t(width);
        uint32_t address = 0;
        for (int i = 0; i < width && 1 + size_t(i) < in.size(); ++i)
            address = (address << 8) | in[1 + i];
        const auto complete = [&](size_t length) { return in.size() >= length; };
        const auto taken = [&](const QString &entry, size_t length) {
            log << entry;
            at.push_back(device.now());
            if (crc) {
                const Bytes body(in.begin(), in.begin() + long(length - 2));
                const uint16_t sent = uint16_t(in[length - 2] << 8 | in[length - 1]);
                if (crcOf(body) != sent)
                    ++badRequestCrcs;
            }
            return length;
        };
        const auto status = [&](uint8_t value, bool garble) {
            Bytes reply{value};
            if (crc) {
                const uint16_t c = uint16_t(crcOf(reply) + (garble ? 1 : 0));
                reply.push_back(uint8_t(c >> 8));
                reply.push_back(uint8_t(c));
            }
            device.send(reply);
        };
        const QString where = QString::number(address, 16).toUpper();
        switch (in[0]) {
        case 'I':
            device.send(identification);
            return 1;
        case 'Q':
            if (!complete(1 + crcBytes))
                return 0;
            return taken("Q", 1 + crcBytes);
        case 'E':
            if (!complete(head + crcBytes))
                return 0;
            status(take(erasesRefused) ? 0xFE : 0xFC, false);
            return taken("E " + where, head + crcBytes);
        case 'W': {
            if (!complete(head + 1) || !complete(head + 1 + in[head] + crcBytes))
                return 0;
            const size_t length = in[head];
            for (size_t i = 0; i < length; ++i)
                flash[address + uint32_t(i)] = in[head + 1 + i];
            if (!take(writesUnanswered)) {
                const bool refused = take(writesRefused);
                status(refused ? 0xFE : 0xFC, !refused && take(writesGarbled));
            }
            return taken(QStringLiteral("W %1 %2").arg(where).arg(length, 0, 16),
                         head + 1 + length + crcBytes);
        }
        case 'R': {
            if (!complete(head + 1 + crcBytes))
                return 0;
            const size_t length = in[head];
            Bytes data;
            for (size_t i = 0; i < length; ++i) {
                const uint32_t a = address + uint32_t(i);
                const auto it = flash.find(a);
                const uint8_t value = it == flash.end() ? 0xFF : it->second;
                data.push_back(a == readBackFlipped ? uint8_t(~value) : value);
            }
            Bytes reply = crc ? withCrc(data) : data;
            if (crc && take(readsGarbled))
                reply.back() ^= 1;
            device.send(reply);
            return taken(QStringLiteral("R %1 %2").arg(where).arg(length, 0, 16),
                         head + 1 + crcBytes);
        }
        default:
            log << QStringLiteral("? %1").arg(in[0], 2, 16, QChar('0'));
            at.push_back(device.now());
            return 1;
        }
    }
};
