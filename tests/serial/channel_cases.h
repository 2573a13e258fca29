#pragma once

#include <QByteArray>
#include <QObject>
#include <QVector>

#include <memory>
#include <utility>

// A serial channel driven by a test: in this process, or inside a Win32 build under Wine.
class ChannelUnderTest
{
public:
    struct Read {
        QByteArray bytes; // as many as the read returned
        double ms;        // how long the call took
    };

    virtual ~ChannelUnderTest() = default;
    // Starts over with a channel that has never been opened.
    virtual void renew() = 0;
    virtual bool open(const QByteArray &name, int baudRate) = 0;
    virtual bool setBaudRate(int baudRate) = 0;
    virtual int close() = 0;
    virtual int write(const QByteArray &data) = 0;
    // Returns once the read has begun, so that a schedule timed from here is never early.
    virtual void startRead(int length) = 0;
    virtual Read finishRead() = 0;
    virtual int purge(int transmitMode, int receivePurge) = 0;

    Read read(int length)
    {
        startRead(length);
        return finishRead();
    }

    // What the channel printed on standard output during the last open.
    QByteArray printed;
};

// Bytes the peer sends at a time after a read starts (negative: before it starts).
struct Chunk {
    int atMs;
    QByteArray bytes;
};
using Schedule = QVector<Chunk>;

// The far end of the line that the channel under test is on, with the clock that times it: a
// pseudo-terminal in real time, or a device on a virtual line in the line's own time.
class LinePeer
{
public:
    // What the channel set on its side of the line.
    struct Format {
        int baudRate;     // 0 for a speed the peer does not know
        QByteArray frame; // data bits, parity and stop bits, as "8N1"
    };

    virtual ~LinePeer() = default;
    // Where the channel reaches the peer: a terminal's path, or the virtual line's port.
    virtual QByteArray name() const = 0;
    // Whether the peer's clock is exact, as a virtual line's: no load makes a read look longer or
    // a schedule slip, so one attempt shows what a read does, to the millisecond.
    virtual bool exactTime() const = 0;
    // Bytes towards the channel, leaving now.
    virtual void send(const QByteArray &bytes) = 0;
    // Waits until the bytes sent so far are in the channel's input queue, where a purge finds them.
    virtual void settle() = 0;
    // What the channel sent since the last call, once the line has gone quiet.
    virtual QByteArray receive() = 0;
    virtual Format format() const = 0;
    // Sends each chunk at its time from now, the start of a read (none is negative). False when
    // the peer could not keep the times: the read then proves nothing.
    virtual bool play(const Schedule &schedule) = 0;
    // Hangs up, as an adapter pulled out, once the channel has taken what was sent (a hang-up
    // discards what it has not read): from then the port fails every read and write.
    virtual void disappear() = 0;
};

// A far end on a pseudo-terminal of its own.
std::unique_ptr<LinePeer> newPtyPeer();

// The rules every implementation of the channel keeps, whatever its far end.
class ChannelCases : public QObject
{
    Q_OBJECT

protected:
    virtual ChannelUnderTest &channel() = 0;
    // A far end that the channel can reach, on a line of its own.
    virtual std::unique_ptr<LinePeer> newPeer() = 0;
    // The port name under which the channel reaches this peer.
    virtual QByteArray portFor(LinePeer &peer) = 0;
    // Names that open nothing, each with what it shows.
    virtual QVector<std::pair<const char *, QByteArray>> refusedNames() = 0;
    // Whether bytes a completed write accepted can still be lost to a transmit purge when the
    // peer reads late. Never on POSIX; a Win32 write has left the driver on a real port, but
    // under Wine it has only reached the kernel's queue, which the purge clears.
    virtual bool transmitPurgeLosesWrittenBytes() const = 0;

    bool openOn(LinePeer &peer, int baudRate = 9600);

private slots:
    void cleanup();

    void notOpen_data();
    void notOpen();
    void refusedOpen_data();
    void refusedOpen();
    void openSetsFormatAndEmptiesInput();
    void readRules_data();
    void readRules();
    void writeRules_data();
    void writeRules();
    void purgeModes_data();
    void purgeModes();
    void setBaudRateKeepsInput();
    void peerDisappears_data();
    void peerDisappears();
};
