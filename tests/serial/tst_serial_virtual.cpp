// The channel on the virtual line that the protocol tests run on, held to the same rules as on the
// system's ports, in the line's exact time: the far end is a device on the line, and a hang-up is
// an adapter pulled out, whose port fails every read and write.
#include "channel_cases.h"
#include "serial/channel.h"
#include "serial/diagnostics.h"
#include "serial/virtual_line.h"
#include "tests/support/virtual_peer.h"

#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

VirtualPeer::Bytes bytesOf(const QByteArray &data)
{
    return VirtualPeer::Bytes(data.begin(), data.end());
}

double msBetween(VirtualLine::TimePoint from, VirtualLine::TimePoint to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs `call` with this thread's diagnostics going to memory, and gives back what it printed.
template <typename Call> QByteArray capturingDiagnostics(Call call)
{
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *memory = open_memstream(&text, &size);
    if (!memory)
        qFatal("no memory stream");
    setThreadDiagnosticStreams(memory, nullptr);
    call();
    setThreadDiagnosticStreams(nullptr, nullptr);
    std::fclose(memory);
    const QByteArray printed(text, static_cast<int>(size));
    std::free(text);
    return printed;
}

class VirtualFarEnd final : public LinePeer
{
public:
    explicit VirtualFarEnd(std::shared_ptr<VirtualPeer> device) : device(std::move(device)) {}

    QByteArray name() const override { return QByteArray::fromStdString(device->port()); }
    bool exactTime() const override { return true; }
    void send(const QByteArray &bytes) override { device->send(bytesOf(bytes)); }
    void settle() override { device->settle(); }
    QByteArray receive() override
    {
        device->settle();
        const VirtualPeer::Bytes all = device->received();
        const QByteArray fresh(reinterpret_cast<const char *>(all.data()) + seen,
                               static_cast<int>(all.size() - seen));
        seen = all.size();
        return fresh;
    }
    // The line carries ten bits a byte: eight data bits between a start and a stop bit.
    Format format() const override { return {device->toolBaud(), "8N1"}; }
    bool play(const Schedule &schedule) override
    {
        for (const Chunk &c : schedule)
            lastDue = device->sendIn(c.atMs, bytesOf(c.bytes));
        return true;
    }
    void disappear() override
    {
        // The channel takes bytes within 10 ms of their coming, even while it gathers more.
        constexpr int kTakenWithinMs = 20;
        const VirtualLine::TimePoint now = device->time();
        const int afterMs = lastDue > now ? int(msBetween(now, lastDue)) + kTakenWithinMs : 0;
        device->disappear(afterMs, VirtualLine::Unplug::Fails);
    }

private:
    std::shared_ptr<VirtualPeer> device;
    std::size_t seen = 0;
    VirtualLine::TimePoint lastDue{};
};

// A channel on the line of the latest far end. Each far end has a line of its own, so the channel
// moves to the new one; it keeps the line it is on, which the case's far end may outlive.
class VirtualChannel : public ChannelUnderTest
{
public:
    void moveTo(std::shared_ptr<VirtualPeer> device)
    {
        channel.reset();
        far = std::move(device);
        channel = std::make_unique<SerialChannel>(far->line());
    }

    void renew() override { channel = std::make_unique<SerialChannel>(far->line()); }
    bool open(const QByteArray &name, int baudRate) override
    {
        bool ok = false;
        printed = capturingDiagnostics([&] { ok = channel->open(name.toStdString(), baudRate); });
        return ok;
    }
    bool setBaudRate(int baudRate) override { return channel->setBaudRate(baudRate); }
    int close() override { return channel->close(); }
    int write(const QByteArray &data) override
    {
        return channel->write(reinterpret_cast<const unsigned char *>(data.constData()),
                              static_cast<unsigned>(data.size()));
    }
    // The read runs in finishRead, on this thread: until then the line's time stands still, so a
    // schedule that the far end plans meanwhile is timed from the read's start.
    void startRead(int length) override
    {
        readLength = length;
        readStart = far->time();
    }
    Read finishRead() override
    {
        QByteArray buffer(readLength, '\0');
        const int n = channel->read(reinterpret_cast<unsigned char *>(buffer.data()), readLength);
        return {buffer.left(n), msBetween(readStart, far->time())};
    }
    int purge(int transmitMode, int receivePurge) override
    {
        return channel->purge(transmitMode, receivePurge);
    }

private:
    std::shared_ptr<VirtualPeer> far = std::make_shared<VirtualPeer>();
    std::unique_ptr<SerialChannel> channel = std::make_unique<SerialChannel>(far->line());
    int readLength = 0;
    VirtualLine::TimePoint readStart{};
};

} // namespace

class VirtualChannelTest : public ChannelCases
{
    Q_OBJECT

protected:
    ChannelUnderTest &channel() override { return onLine; }
    std::unique_ptr<LinePeer> newPeer() override
    {
        auto device = std::make_shared<VirtualPeer>();
        onLine.moveTo(device);
        return std::make_unique<VirtualFarEnd>(device);
    }
    QByteArray portFor(LinePeer &peer) override { return peer.name(); }
    bool transmitPurgeLosesWrittenBytes() const override { return false; }
    QVector<std::pair<const char *, QByteArray>> refusedNames() override
    {
        return {
            {"a port the line does not have", "ttyUSB0"},
            {"an empty name", ""},
        };
    }

private:
    VirtualChannel onLine;
};

QTEST_GUILESS_MAIN(VirtualChannelTest)
#include "tst_serial_virtual.moc"
