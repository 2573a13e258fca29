// The channel with its POSIX port layer, in this process, over pseudo-terminals.
#include "channel_cases.h"
#include "serial/channel.h"
#include "tests/support/pty_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `call` with standard output going to a pipe, and gives back what it printed.
template <typename Call> QByteArray capturingStdout(Call call)
{
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        qFatal("no pipe");
    const int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    call();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    QByteArray text;
    char chunk[256];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, n);
    close(fds[0]);
    return text;
}

// A line that flow control holds cannot be made with a pseudo-terminal, whose output never
// waits. This test program stands in for the system's two calls that report and wait for
// pending output: for the terminal named in `heldLine` they say that 100 bytes stay queued,
// and waiting for them would last (almost) forever.
std::atomic<const char *> heldLine{nullptr};
constexpr int kHeldBytes = 100;

bool isHeld(int fd)
{
    const char *held = heldLine;
    if (!held)
        return false;
    char link[256];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    return n > 0 && std::string(link, size_t(n)) == held;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == TIOCOUTQ && isHeld(fd)) {
        *static_cast<int *>(argument) = kHeldBytes;
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto system = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return system(fd, request, argument);
}

extern "C" int tcdrain(int fd)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (isHeld(fd) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    using Drain = int (*)(int);
    static const auto system = reinterpret_cast<Drain>(dlsym(RTLD_NEXT, "tcdrain"));
    return system(fd);
}

namespace {

class LocalChannel : public ChannelUnderTest
{
public:
    void renew() override { channel = std::make_unique<SerialChannel>(); }
    bool open(const QByteArray &name, int baudRate) override
    {
        bool ok = false;
        printed = capturingStdout([&] { ok = channel->open(name.toStdString(), baudRate); });
        return ok;
    }
    bool setBaudRate(int baudRate) override { return channel->setBaudRate(baudRate); }
    int close() override { return channel->close(); }
    int write(const QByteArray &data) override
    {
        return channel->write(reinterpret_cast<const unsigned char *>(data.constData()),
                              static_cast<unsigned>(data.size()));
    }
    void startRead(int length) override
    {
        std::promise<void> begun;
        std::future<void> begunNow = begun.get_future();
        pending =
            std::async(std::launch::async, [this, length, begun = std::move(begun)]() mutable {
                QByteArray buffer(length, '\0');
                const auto start = Clock::now();
                begun.set_value();
                const int n =
                    channel->read(reinterpret_cast<unsigned char *>(buffer.data()), length);
                return Read{buffer.left(n), msSince(start)};
            });
        begunNow.wait();
    }
    Read finishRead() override { return pending.get(); }
    int purge(int transmitMode, int receivePurge) override
    {
        return channel->purge(transmitMode, receivePurge);
    }

    SerialChannel &raw() { return *channel; }

private:
    std::unique_ptr<SerialChannel> channel = std::make_unique<SerialChannel>();
    std::future<Read> pending;
};

} // namespace

class PosixChannelTest : public ChannelCases
{
    Q_OBJECT

protected:
    ChannelUnderTest &channel() override { return local; }
    std::unique_ptr<LinePeer> newPeer() override { return newPtyPeer(); }
    QByteArray portFor(LinePeer &peer) override { return peer.name(); }
    bool transmitPurgeLosesWrittenBytes() const override { return false; }
    QVector<std::pair<const char *, QByteArray>> refusedNames() override
    {
        return {
            {"a character device that is no terminal", "/dev/null"},
            {"a plain file", QCoreApplication::applicationFilePath().toLocal8Bit()},
            {"a directory", "/tmp"},
            {"a missing device", "/dev/ttyNoSuchPort"},
            {"an empty name", ""},
        };
    }

private slots:
    void openMakesLineRaw();
    void namesUnderDev();
    void secondOpenRefused();
    void refusedOpenSaysWhy_data();
    void refusedOpenSaysWhy();
    void refusedSpeedClosesPort();
    void stalledWriteEndsAtItsLimit();
    void heldLineEndsOutputWaitAtItsLimit_data();
    void heldLineEndsOutputWaitAtItsLimit();

private:
    LocalChannel local;
};

void PosixChannelTest::openMakesLineRaw()
{
    // A terminal starts out echoing, editing lines and translating line ends and flow-control
    // bytes; binary frames need none of that.
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte.append(static_cast<char>(i));
    PtyPeer peer;
    peer.cook();
    QVERIFY(local.open(QByteArray::fromStdString(peer.path()), 9600));
    QCOMPARE(local.write(everyByte), 256);
    QCOMPARE(peer.receive(), everyByte);
    peer.send(everyByte);
    QCOMPARE(local.read(256).bytes, everyByte);
}

void PosixChannelTest::namesUnderDev()
{
    // A bare name, as the port list gives it ("ttyUSB0"), is a device under /dev; a name with a
    // slash is a path, relative to the working directory unless it starts with one.
    PtyPeer peer;
    const QByteArray path = QByteArray::fromStdString(peer.path());
    QVERIFY(path.startsWith("/dev/"));
    QTemporaryDir work;
    QVERIFY(QDir(work.path()).mkdir("ports"));
    QVERIFY(QFile::link(QString::fromLocal8Bit(path), work.filePath("ports/camera")));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    const bool opened = local.open("ports/camera", 9600);
    QDir::setCurrent(before);
    QVERIFY(opened);
    QCOMPARE(local.write("hi"), 2);
    QCOMPARE(peer.receive(), QByteArray("hi"));
    local.close();
    QVERIFY(!local.open(path.mid(5), 9600));
    QCOMPARE(QByteArray::fromStdString(local.raw().openError()),
             path.mid(5) + ": No such file or directory");
}

void PosixChannelTest::secondOpenRefused()
{
    PtyPeer peer;
    QVERIFY(local.open(QByteArray::fromStdString(peer.path()), 9600));

    SerialChannel second;
    QVERIFY(!second.open(peer.path(), 9600));
    QCOMPARE(second.openError(), peer.path() + " is in use by another program");

    // Another program, without privileges, is refused by the kernel itself.
    chmod(peer.path().c_str(), 0666);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(2);
        const int fd = ::open(peer.path().c_str(), O_RDWR | O_NOCTTY);
        _exit(fd < 0 && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "another program opened the port");

    // Closing gives the port back.
    local.close();
    QVERIFY(second.open(peer.path(), 9600));
    QCOMPARE(second.openError(), std::string());
}

// What a front end shows after "cannot open serial port!". A refused permission is the
// command line's test (it needs another user).
void PosixChannelTest::refusedOpenSaysWhy_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("why");
    const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    QTest::newRow("no terminal") << QByteArray("/dev/null")
                                 << QByteArray("/dev/null is no serial port");
    QTest::newRow("a plain file") << program << program + " is no serial port";
    QTest::newRow("a missing device")
        << QByteArray("ttyNoSuchPort")
        << QByteArray("/dev/ttyNoSuchPort: No such file or directory");
    QTest::newRow("a missing relative path")
        << QByteArray("ports/ttyNoSuchPort")
        << QByteArray("ports/ttyNoSuchPort: No such file or directory");
}

void PosixChannelTest::refusedOpenSaysWhy()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, why);
    QVERIFY(!local.open(name, 9600));
    QCOMPARE(QByteArray::fromStdString(local.raw().openError()), why);
}

void PosixChannelTest::refusedSpeedClosesPort()
{
    PtyPeer peer;
    QVERIFY(!local.open(QByteArray::fromStdString(peer.path()), 12345));
    QCOMPARE(local.printed, QByteArray());
    QCOMPARE(local.raw().openError(),
             peer.path() +
                 ": the port does not take 12345 baud, 8 data bits, no parity, one stop bit");
    QVERIFY(!local.raw().isOpen());
    QVERIFY(local.open(QByteArray::fromStdString(peer.path()), 9600));
    QVERIFY(!local.setBaudRate(12345));
    QCOMPARE(local.write("ok"), 2);
    QCOMPARE(peer.receive(), QByteArray("ok"));
}

void PosixChannelTest::stalledWriteEndsAtItsLimit()
{
    // The peer never reads: once the line's buffers are full, a one-byte write gets nowhere
    // and must give up after 12 + 1000 ms with nothing written.
    PtyPeer peer;
    QVERIFY(local.open(QByteArray::fromStdString(peer.path()), 115200));
    const unsigned char byte = 'x';
    for (int i = 0; i < 1000000; ++i) {
        const auto start = Clock::now();
        const int n = local.raw().write(&byte, 1);
        if (n == 1)
            continue;
        const double ms = msSince(start);
        QCOMPARE(n, 0);
        QVERIFY2(ms >= 1012.0 && ms <= 1500.0, qPrintable(QString("took %1 ms").arg(ms)));
        return;
    }
    QFAIL("the line never filled up");
}

void PosixChannelTest::heldLineEndsOutputWaitAtItsLimit_data()
{
    QTest::addColumn<int>("transmitMode");
    QTest::newRow("output purge") << 1;
    QTest::newRow("wait for the output") << 2;
}

// Output that cannot leave is waited for like a write of that many bytes, 12 ms each plus
// 1000 ms, and then the purge goes on.
void PosixChannelTest::heldLineEndsOutputWaitAtItsLimit()
{
    QFETCH(int, transmitMode);
    PtyPeer peer;
    QVERIFY(local.open(QByteArray::fromStdString(peer.path()), 115200));
    peer.send("in");
    peer.settle();
    heldLine = peer.path().c_str();
    const auto start = Clock::now();
    QCOMPARE(local.purge(transmitMode, 1), 0);
    const double ms = msSince(start);
    heldLine = nullptr;
    const double limit = 12.0 * kHeldBytes + 1000;
    QVERIFY2(ms >= limit && ms < limit + 500, qPrintable(QString("took %1 ms").arg(ms)));
    QCOMPARE(local.read(2).bytes, QByteArray());
}

QTEST_GUILESS_MAIN(PosixChannelTest)
#include "tst_serial_posix.moc"
