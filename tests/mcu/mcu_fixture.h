#pragma once

#include "engine/master_thread.h"
#include "tests/support/pty_peer.h"
#include "tests/support/worker.h"

#include <QStringList>

#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The shared worker, starting from a boot loader that nothing has identified yet.
class McuWorker : public Worker
{
public:
    explicit McuWorker(const std::string &port) : Worker(port)
    {
        MasterMotor::bootloaderInfo = BootloaderInfo{};
    }
};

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

// A small boot loader played by the peer: it takes the locking echo of its reset
// acknowledge, answers the first calibration pulse, then serves commands on a flash
// map. Read its record only after the peer has stopped.
class FakeBootLoader
{
public:
    int width = 2;
    bool crc = false;
    Bytes identification;
    std::map<uint32_t, uint8_t> flash;
    QStringList log;                       // "E 1000", "W 1010 33", "R 1010 33", "Q"
    int badRequestCrcs = 0;                // requests whose CRC did not match
    int erasesRefused = 0;                 // erase commands still to answer with 0xFE
    int writesGarbled = 0;                 // write replies still to send with a wrong CRC
    int readsGarbled = 0;                  // read replies still to send with a wrong CRC
    uint32_t readBackFlipped = 0xFFFFFFFF; // read back inverted here
    bool hooked = false;                   // the reset acknowledge has been echoed
    bool calibrated = false;               // a calibration pulse has been answered

    void serveOn(PtyPeer &peer)
    {
        peer.serve([this, &peer](const Bytes &pending) { return consume(peer, pending); });
    }

    // Serves every complete command in `pending`; returns the bytes used.
    size_t consume(PtyPeer &peer, const Bytes &pending)
    {
        size_t used = 0;
        while (used < pending.size()) {
            const size_t n = handle(peer, Bytes(pending.begin() + long(used), pending.end()));
            if (n == 0)
                break;
            used += n;
        }
        return used;
    }

private:
    size_t handle(PtyPeer &peer, const Bytes &in)
    {
        if (!hooked) {
            hooked = true; // the echo of the reset acknowledge
            return 1;
        }
        if (!calibrated) {
            calibrated = in[0] == 0x00;
            if (calibrated)
                peer.send({0xFC});
            return 1;
        }
        const size_t crcBytes = crc ? 2 : 0;
        const size_t head = 1 + size_t(width);
        uint32_t address = 0;
        for (int i = 0; i < width && 1 + size_t(i) < in.size(); ++i)
            address = (address << 8) | in[1 + i];
        const auto complete = [&](size_t length) { return in.size() >= length; };
        const auto checked = [&](size_t length) {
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
            peer.send(reply);
        };
        const QString at = QString::number(address, 16).toUpper();
        switch (in[0]) {
        case 'I':
            peer.send(identification);
            return 1;
        case 'Q':
            if (!complete(1 + crcBytes))
                return 0;
            log << "Q";
            return checked(1 + crcBytes);
        case 'E':
            if (!complete(head + crcBytes))
                return 0;
            log << "E " + at;
            status(erasesRefused > 0 ? 0xFE : 0xFC, false);
            erasesRefused = std::max(0, erasesRefused - 1);
            return checked(head + crcBytes);
        case 'W': {
            if (!complete(head + 1) || !complete(head + 1 + in[head] + crcBytes))
                return 0;
            const size_t length = in[head];
            log << QStringLiteral("W %1 %2").arg(at).arg(length, 0, 16);
            for (size_t i = 0; i < length; ++i)
                flash[address + uint32_t(i)] = in[head + 1 + i];
            status(0xFC, writesGarbled > 0);
            writesGarbled = std::max(0, writesGarbled - 1);
            return checked(head + 1 + length + crcBytes);
        }
        case 'R': {
            if (!complete(head + 1 + crcBytes))
                return 0;
            const size_t length = in[head];
            log << QStringLiteral("R %1 %2").arg(at).arg(length, 0, 16);
            Bytes data;
            for (size_t i = 0; i < length; ++i) {
                const uint32_t a = address + uint32_t(i);
                const auto it = flash.find(a);
                const uint8_t value = it == flash.end() ? 0xFF : it->second;
                data.push_back(a == readBackFlipped ? uint8_t(~value) : value);
            }
            Bytes reply = crc ? withCrc(data) : data;
            if (crc && readsGarbled > 0) {
                reply.back() ^= 1;
                --readsGarbled;
            }
            peer.send(reply);
            return checked(head + 1 + crcBytes);
        }
        default:
            log << QStringLiteral("? %1").arg(in[0], 2, 16, QChar('0'));
            return 1;
        }
    }
};
