#pragma once

#include "tests/support/hex_bytes.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

// The far end of a pseudo-terminal, standing in for the camera or an adapter in one test.
// The code under test opens path(); the peer keeps the master side, reads what is sent and
// answers: scripted (answer), as a small device on a thread of its own (serve), or step by
// step from the test (send, receive, collect).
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
    // Whole unless the other side stops taking bytes for a second.
    void send(const std::vector<uint8_t> &bytes);
    void send(const QByteArray &bytes);
    // Everything that arrives until the line has been quiet for quietMs.
    QByteArray receive(int quietMs = 150);
    // Plays a device on a thread of its own until stop(): `onData` sees all
    // bytes not yet consumed, answers through send() and returns how many it consumed.
    using Handler = std::function<size_t(const std::vector<uint8_t> &pending)>;
    void serve(Handler onData);
    void stop();

    // Line speed the tool has set on its side.
    int toolBaud() const;
    // The line settings the tool's side has (speed, character format).
    termios settings() const;
    // Gives the line back the settings a new terminal has (echo, line editing, newline
    // translation), which a channel must undo when it opens.
    void cook();
    // The peer hangs up, as a camera or adapter that is unplugged.
    void disappear();
    // Waits until the bytes sent since the last settle() are in the tool's input queue: the
    // terminal passes them on later, so a purge right after send() could miss them.
    void settle();
    // Waits until the tool has read everything sent so far, for a peer that hangs up after
    // bytes the tool must still get: the hang-up discards what it has not read.
    void awaitTaken();

private:
    // What the tool has sent, waiting at most timeoutMs for the first byte; empty if nothing.
    std::vector<uint8_t> readSome(int timeoutMs);
    bool sendRaw(const char *data, size_t length);

    int master = -1;
    int keepOpen = -1;
    std::string slavePath;
    termios fresh = {};
    std::thread script;
    std::atomic<bool> stopping{false};
    std::vector<uint8_t> got;
    std::atomic<size_t> unsettled{0};
};
