#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The far end of a pseudo-terminal, playing a scripted device for one test.
// The tool opens path(); the peer reads what the tool sends and answers.
class PtyPeer
{
public:
    struct Step {
        int delayMs; // pause before these bytes go out
        std::vector<uint8_t> bytes;
    };

    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    const std::string &path() const { return slavePath; }

    // Once `requestBytes` bytes have arrived from the tool, plays `steps` on a
    // thread of its own; everything received is kept for received().
    void answer(size_t requestBytes, std::vector<Step> steps);
    // Waits for the script to end and returns the bytes the tool sent.
    std::vector<uint8_t> received();
    // Reads whatever the tool sends for `ms` milliseconds, with arrival times.
    struct Chunk {
        std::chrono::steady_clock::time_point at;
        std::vector<uint8_t> bytes;
    };
    std::vector<Chunk> collect(int ms);
    void send(const std::vector<uint8_t> &bytes);
    // Plays a device on a thread of its own until stop(): `onData` sees all
    // bytes not yet consumed, answers through send() and returns how many it consumed.
    using Handler = std::function<size_t(const std::vector<uint8_t> &pending)>;
    void serve(Handler onData);
    void stop();
    // Line speed the tool has set on its side.
    int toolBaud() const;

private:
    // What the tool has sent, waiting at most timeoutMs for the first byte; empty if nothing.
    std::vector<uint8_t> readSome(int timeoutMs);

    int master = -1;
    int keepOpen = -1;
    std::string slavePath;
    std::thread script;
    std::atomic<bool> stopping{false};
    std::vector<uint8_t> got;
};

std::vector<uint8_t> hexBytes(const char *text);
