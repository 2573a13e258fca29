#pragma once

#include "tests/support/pty_peer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

// A camera module as the tool sees it on the line: a boot ROM that takes the
// writer, then a writer that takes the image command and the pages. Bytes
// before the first 0x86 (control frames, VISCA) are ignored. Each answer can be
// replaced by another byte or by silence, to play the failures.
class ScriptedModule
{
public:
    static constexpr int kSilent = -1;

    int syncAnswer = 0x86;   // to the attempts before echoFromAttempt
    int echoFromAttempt = 1; // the first attempt (from 1) that is echoed
    int transferAnswer = 0x10;
    int loadAnswer = 0x10;
    int writerSumAnswer = 0x10;
    int imageAnswer = 0x06;
    int faultPage = -1; // the page answered with pageFault instead of 0x06
    int pageFault = kSilent;

    // What arrived, for the test to check after PtyPeer::stop().
    std::vector<std::chrono::steady_clock::time_point> syncTimes;
    std::vector<uint8_t> password, loadCommand, writerStream, imageCommand;
    int writerSum = -1;
    std::vector<std::vector<uint8_t>> pages;

    void serve(PtyPeer &peer)
    {
        peer.serve(
            [this, &peer](const std::vector<uint8_t> &pending) { return take(peer, pending); });
    }

private:
    enum Stage { Sync, Transfer, Password, Load, Writer, WriterSum, Image, Pages, Dead };

    size_t take(PtyPeer &peer, const std::vector<uint8_t> &pending)
    {
        size_t used = 0;
        while (used < pending.size()) {
            const size_t n = step(peer, pending.data() + used, pending.size() - used);
            if (n == 0)
                break;
            used += n;
        }
        return used;
    }

    void reply(PtyPeer &peer, int answer)
    {
        if (answer != kSilent)
            peer.send({uint8_t(answer)});
    }

    // Takes one unit (a byte or a whole frame) when it is complete and answers it;
    // returns the bytes taken, 0 while the unit is incomplete.
    size_t step(PtyPeer &peer, const uint8_t *data, size_t size)
    {
        switch (stage) {
        case Sync:
            if (data[0] == 0x86) {
                syncTimes.push_back(std::chrono::steady_clock::now());
                const bool echo = int(syncTimes.size()) >= echoFromAttempt;
                reply(peer, echo ? 0x86 : syncAnswer);
                if (echo)
                    stage = Transfer;
            }
            return 1;
        case Transfer:
            reply(peer, transferAnswer);
            stage = transferAnswer == 0x10 ? Password : Dead;
            return 1;
        case Password:
            return frame(peer, data, size, 13, password, 0x10, Load);
        case Load:
            return frame(peer, data, size, 7, loadCommand, loadAnswer,
                         loadAnswer == 0x10 ? Writer : Dead);
        case Writer: {
            const size_t total = size_t(loadCommand[4]) << 8 | loadCommand[5];
            const size_t n = std::min(size, total - writerStream.size());
            writerStream.insert(writerStream.end(), data, data + n);
            if (writerStream.size() == total)
                stage = WriterSum;
            return n;
        }
        case WriterSum:
            writerSum = data[0];
            reply(peer, writerSumAnswer);
            stage = writerSumAnswer == 0x10 ? Image : Dead;
            return 1;
        case Image:
            return frame(peer, data, size, 7, imageCommand, imageAnswer,
                         imageAnswer == 0x06 ? Pages : Dead);
        case Pages: {
            std::vector<uint8_t> page;
            const size_t n = frame(peer, data, size, 257, page, 0x06, Pages, false);
            if (n == 0)
                return 0;
            const bool fault = int(pages.size()) == faultPage;
            pages.push_back(page);
            reply(peer, fault ? pageFault : 0x06);
            if (fault)
                stage = Dead;
            return n;
        }
        case Dead:
            return size;
        }
        return size;
    }

    size_t frame(PtyPeer &peer, const uint8_t *data, size_t size, size_t length,
                 std::vector<uint8_t> &into, int answer, Stage next, bool answerNow = true)
    {
        if (size < length)
            return 0;
        into.assign(data, data + length);
        if (answerNow)
            reply(peer, answer);
        stage = next;
        return length;
    }

    Stage stage = Sync;
};
