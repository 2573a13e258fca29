#pragma once

#include <QByteArray>
#include <QObject>
#include <QVector>

#include <utility>

class PtyPeer;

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

// The rules every implementation of the channel keeps, over pseudo-terminal peers.
class ChannelCases : public QObject
{
    Q_OBJECT

protected:
    virtual ChannelUnderTest &channel() = 0;
    // The port name under which the channel reaches this peer.
    virtual QByteArray portFor(PtyPeer &peer) = 0;
    // Names that open nothing, each with what it shows.
    virtual QVector<std::pair<const char *, QByteArray>> refusedNames() = 0;
    // Whether bytes a completed write accepted can still be lost to a transmit purge when the
    // peer reads late. Never on POSIX; a Win32 write has left the driver on a real port, but
    // under Wine it has only reached the kernel's queue, which the purge clears.
    virtual bool transmitPurgeLosesWrittenBytes() const = 0;

    bool openOn(PtyPeer &peer, int baudRate = 9600);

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
