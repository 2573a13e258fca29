#pragma once

#include "tests/support/pty_peer.h"
#include "tests/support/virtual_peer.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// A camera module as the tool sees it on the line: a boot ROM that takes the
// writer, then a writer that takes the image command and the pages. Bytes
// before the first 0x86 (control frames, VISCA) are ignored. Each answer can be
// replaced by another byte or by silence, to play the failures, and on a virtual
// line it can come late.
class ScriptedModule
{
public:
    static constexpr int kSilent = -1;
    // What the module takes next.
    enum Stage { Sync, Transfer, Password, Load, Writer, WriterSum, Image, Pages, Dead };

    int syncAnswer = 0x86;   // to the attempts before echoFromAttempt
    int echoFromAttempt = 1; // the first attempt (from 1) that is echoed
    int transferAnswer = 0x10;
    int loadAnswer = 0x10;
    int writerSumAnswer = 0x10;
    int imageAnswer = 0x06;
    int faultPage = -1; // the page answered with pageFault instead of 0x06
    int pageFault = kSilent;
    // On a virtual line: how long after the tool began to send what it answers each answer of a
    // stage reaches the tool. Unlisted stages answer at once.
    std::map<Stage, int> lateMs;

    // What arrived, for the test to check once the tool is done with the line.
    int syncAttempts = 0;
    std::vector<uint8_t> password, loadCommand, writerStream, imageCommand;
    int writerSum = -1;
    std::vector<std::vector<uint8_t>> pages;

    void serve(VirtualPeer &peer)
    {
        answer = [this, &peer](uint8_t byte) {
            const auto late = lateMs.find(stage);
            peer.play({{late == lateMs.end() ? 0 : late->second, {byte}}});
        };
        peer.serve([this](const std::vector<uint8_t> &pending) { return take(pending); });
    }
    // On a pseudo-terminal, for a test that runs the tool in a process of its own; the answers
    // go at once.
    void serve(PtyPeer &peer)
    {
        answer = [&peer](uint8_t byte) { peer.send({byte}); };
        peer.serve([this](const std::vector<uint8_t> &pending) { return take(pending); });
    }

private:
    size_t take(const std::vector<uint8_t> &pending)
    {
        size_t used = 0;
        while (used < pending.size()) {
            const size_t n = step(pending.data() + used, pending.size() - used);
            if (n == 0)
                break;
            used += n;
        }
        return used;
    }

    // Answers in the stage the answered unit belongs to.
    void reply(int byte)
    {
        if (byte != kSilent)
            answer(uint8_t(byte));
    }

    // Takes one unit (a byte or a whole frame) when it is complete and answers it;
    // returns the bytes taken, 0 while the unit is incomplete.
    size_t step(const uint8_t *data, size_t size)
    {
        switch (stage) {
        case Sync:
            if (data[0] == 0x86) {
                ++syncAttempts;
                const bool echo = syncAttempts >= echoFromAttempt;
                reply(echo ? 0x86 : syncAnswer);
                if (echo)
                    stage = Transfer;
            }
            return 1;
        case Transfer:
            reply(transferAnswer);
            stage = transferAnswer == 0x10 ? Password : Dead;
            return 1;
        case Password:
            return frame(data, size, 13, password, 0x10, Load);
        case Load:
            return frame(data, size, 7, loadCommand, loadAnswer,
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
            reply(writerSumAnswer);
            stage = writerSumAnswer == 0x10 ? Image : Dead;
            return 1;
        case Image:
            return frame(data, size, 7, imageCommand, imageAnswer,
                         imageAnswer == 0x06 ? Pages : Dead);
        case Pages: {
            std::vector<uint8_t> page;
            const size_t n = frame(data, size, 257, page, 0x06, Pages, false);
            if (n == 0)
                return 0;
            const bool fault = int(pages.size()) == faultPage;
            pages.push_back(page);
            reply(fault ? pageFault : 0x06);
            if (fault)
                stage = Dead;
            return n;
        }
        case Dead:
            return size;
        }
        return size;
    }

    size_t frame(const uint8_t *data, size_t size, size_t length, std::vector<uint8_t> &into,
                 int answerByte, Stage next, bool answerNow = true)
    {
        if (size < length)
            return 0;
        into.assign(data, data + length);
        if (answerNow)
            reply(answerByte);
        stage = next;
        return length;
    }

    Stage stage = Sync;
    std::function<void(uint8_t byte)> answer;
};
