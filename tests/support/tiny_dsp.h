#pragma once

#include "tests/support/virtual_peer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// The camera's main controller with its DSP, played on a VirtualPeer for one test.
// It sorts what the tool sends into control frames, VISCA packets and chunk
// frames, keeps every chunk whose sum holds in a 64 KiB program memory, and
// answers as the test says. Read its record once the tool is done with the line.
class TinyDsp
{
public:
    using Bytes = std::vector<uint8_t>;
    using TimePoint = VirtualPeer::TimePoint;
    enum Kind { Control, Visca, Chunk, Answer };
    struct Message {
        Kind kind;
        Bytes bytes;
        // The tool's: when it began to leave the tool; an answer's: when it had reached the tool.
        TimePoint at;
    };
    // An answer as VirtualPeer::play takes it, timed from the message it answers. Plain bytes
    // go at once; none is silence.
    struct Reply {
        Reply(Bytes bytes = {})
        {
            if (!bytes.empty())
                steps.push_back({0, std::move(bytes)});
        }
        Reply(std::vector<VirtualPeer::Step> timed) : steps(std::move(timed)) {}
        std::vector<VirtualPeer::Step> steps;
    };

    static Bytes chunkRequest() { return hexBytes("81 01 04 99 AB FF"); }
    static Bytes readyPoll() { return hexBytes("81 01 04 AB CD FF"); }
    static Bytes ackAndCompletion() { return hexBytes("90 41 FF 90 51 FF"); }

    // An image file: the header adding up to `headerSum`, a program that differs
    // from chunk to chunk and the check word 0x12345678. The default size is the
    // least that holds the check word.
    static Bytes image(int headerSum = 731, int size = 31951)
    {
        Bytes image(size_t(size), 0);
        for (size_t i = 0; i < 12 && i < image.size() && headerSum > 0; ++i) {
            image[i] = uint8_t(headerSum < 255 ? headerSum : 255);
            headerSum -= image[i];
        }
        for (size_t i = 132; i < 24580 && i < image.size(); ++i)
            image[i] = uint8_t(i * 7 + i / 256);
        if (size >= 31951) {
            const Bytes word = hexBytes("78 56 34 12");
            std::copy(word.begin(), word.end(), image.begin() + 31947);
        }
        return image;
    }

    // The answer to a VISCA packet; n counts the earlier packets with the same bytes.
    // By default a chunk request is granted and every other packet acknowledged and completed.
    std::function<Reply(const Bytes &packet, int n)> viscaAnswer = [](const Bytes &packet, int) {
        return packet == chunkRequest() ? hexBytes("90 51 01 FF") : ackAndCompletion();
    };
    // The answer to the n-th chunk frame, from 0; by default it is accepted.
    std::function<Reply(const Bytes &frame, int n)> chunkAnswer = [](const Bytes &, int) {
        return hexBytes("90 51 01 FF");
    };

    std::vector<Message> messages;
    std::array<uint8_t, 65536> memory{};
    int badFrames = 0;

    void serve(VirtualPeer &peer)
    {
        peer.serve([this, &peer](const Bytes &pending) { return take(peer, pending); });
    }

    // The messages of one kind, bytes only.
    std::vector<Bytes> sent(Kind kind) const
    {
        std::vector<Bytes> out;
        for (const Message &m : messages)
            if (m.kind == kind)
                out.push_back(m.bytes);
        return out;
    }
    // Everything the tool sent, in order.
    std::vector<Bytes> wire() const
    {
        std::vector<Bytes> out;
        for (const Message &m : messages)
            if (m.kind != Answer)
                out.push_back(m.bytes);
        return out;
    }

private:
    size_t take(VirtualPeer &peer, const Bytes &pending)
    {
        size_t used = 0;
        while (used < pending.size()) {
            size_t end = used;
            Kind kind = Control;
            if (pending[used] == 0xAA) {
                end = used + 4;
                if (end > pending.size())
                    break;
            } else {
                while (end < pending.size() && pending[end] != 0xFF)
                    ++end;
                if (end == pending.size())
                    break;
                ++end;
                kind = pending[used] & 0x80 ? Visca : Chunk;
            }
            const Bytes message(pending.begin() + long(used), pending.begin() + long(end));
            used = end;
            messages.push_back({kind, message, peer.runStart()});
            Reply reply;
            if (kind == Visca)
                reply = viscaAnswer(message, viscaCounts[message]++);
            else if (kind == Chunk)
                reply = chunkAnswer(message, chunks++);
            if (kind == Chunk)
                store(message);
            const std::vector<TimePoint> at = peer.play(reply.steps);
            for (size_t i = 0; i < at.size(); ++i)
                if (!reply.steps[i].bytes.empty())
                    messages.push_back({Answer, reply.steps[i].bytes, at[i]});
        }
        return used;
    }

    // Decodes a chunk frame: address, data and sum in 4-bit values.
    void store(const Bytes &frame)
    {
        if (frame.size() < 9 || frame.size() % 2 == 0) {
            ++badFrames;
            return;
        }
        for (size_t i = 0; i + 1 < frame.size(); ++i)
            if (frame[i] > 0x0F) {
                ++badFrames;
                return;
            }
        auto word = [&](size_t at) {
            return uint16_t(frame[at] << 12 | frame[at + 1] << 8 | frame[at + 2] << 4 |
                            frame[at + 3]);
        };
        const uint16_t address = word(0);
        const size_t n = (frame.size() - 9) / 2;
        Bytes data(n);
        unsigned sum = (address >> 8) + (address & 0xFF);
        for (size_t i = 0; i < n; ++i) {
            data[i] = uint8_t(frame[4 + 2 * i] << 4 | frame[5 + 2 * i]);
            sum += data[i];
        }
        if (word(4 + 2 * n) != uint16_t(sum)) {
            ++badFrames;
            return;
        }
        for (size_t i = 0; i < n; ++i)
            memory[(address + i) & 0xFFFF] = data[i];
    }

    std::map<Bytes, int> viscaCounts;
    int chunks = 0;
};
