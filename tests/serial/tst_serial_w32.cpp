// The channel with its Win32 port layer, built with mingw-w64 and run under Wine in a private
// prefix whose COM1 and COM12 lead to symlinks that this test points at its pseudo-terminals.
#include "channel_cases.h"
#include "tests/support/pty_peer.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// Runs the driver under Wine and speaks its line protocol (see w32/driver.cpp).
class WineChannel : public ChannelUnderTest
{
public:
    void start()
    {
        driver.start("wine", {W32_DRIVER});
        if (!driver.waitForStarted())
            qFatal("cannot start wine");
    }
    void stop()
    {
        driver.closeWriteChannel();
        if (!driver.waitForFinished(10000))
            driver.kill();
    }

    void renew() override { call("new"); }
    bool open(const QByteArray &name, int baudRate) override
    {
        return call("open " + QByteArray::number(baudRate) + " " + name, &printed) == "1";
    }
    bool setBaudRate(int baudRate) override
    {
        return call("rate " + QByteArray::number(baudRate)) == "1";
    }
    int close() override { return call("close").toInt(); }
    QByteArray openError() { return call("why"); }
    // The driver's process CPU time so far, Wine's threads in it included.
    double cpuMs() { return call("cpu").toDouble(); }
    int write(const QByteArray &data) override
    {
        return call("write " + (data.isEmpty() ? QByteArray("-") : data.toHex())).toInt();
    }
    void startRead(int length) override
    {
        send("read " + QByteArray::number(length));
        while (nextLine() != "reading") {
        }
    }
    Read finishRead() override
    {
        const QList<QByteArray> parts = reply().split(' ');
        return {QByteArray::fromHex(parts.value(0) == "-" ? "" : parts.value(0)),
                parts.value(1).toDouble()};
    }
    int purge(int transmitMode, int receivePurge) override
    {
        return call("purge " + QByteArray::number(transmitMode) + " " +
                    QByteArray::number(receivePurge))
            .toInt();
    }

private:
    void send(const QByteArray &command)
    {
        driver.write(command + "\n");
        driver.waitForBytesWritten();
    }
    QByteArray nextLine()
    {
        while (!driver.canReadLine()) {
            if (!driver.waitForReadyRead(30000))
                qFatal("the Win32 driver does not answer: %s",
                       driver.readAllStandardError().constData());
        }
        return driver.readLine().replace("\r", "").replace("\n", "");
    }
    // The result after "=> "; what the channel printed before it goes to `printedOut`.
    QByteArray reply(QByteArray *printedOut = nullptr)
    {
        QByteArray text;
        for (;;) {
            const QByteArray line = nextLine();
            const int at = line.indexOf("=> ");
            if (at < 0) {
                text += line + "\n";
                continue;
            }
            if (printedOut)
                *printedOut = text + line.left(at);
            return line.mid(at + 3);
        }
    }
    QByteArray call(const QByteArray &command, QByteArray *printedOut = nullptr)
    {
        send(command);
        return reply(printedOut);
    }

    QProcess driver;
};

// Re-points one of the port symlinks; Wine follows it at each open.
void point(const char *port, const QByteArray &target)
{
    const QByteArray link = QByteArray(PORT_LINKS) + "/" + port;
    const QByteArray fresh = link + ".new";
    unlink(fresh.constData());
    if (symlink(target.constData(), fresh.constData()) != 0 ||
        rename(fresh.constData(), link.constData()) != 0)
        qFatal("cannot point %s at %s", link.constData(), target.constData());
}

} // namespace

class W32ChannelTest : public ChannelCases
{
    Q_OBJECT

protected:
    ChannelUnderTest &channel() override { return wine; }
    std::unique_ptr<LinePeer> newPeer() override { return newPtyPeer(); }
    QByteArray portFor(LinePeer &peer) override
    {
        point("com1", peer.name());
        return "COM1";
    }
    bool transmitPurgeLosesWrittenBytes() const override { return true; }
    QVector<std::pair<const char *, QByteArray>> refusedNames() override
    {
        return {
            {"a tail that is no number: port 0", "COMx"},
            {"no tail: port 0", "COM"},
        };
    }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void portNumberFromName_data();
    void portNumberFromName();
    void refusedOpenSaysWhy();
    void quietReadWaitsInTheSystem_data();
    void quietReadWaitsInTheSystem();

private:
    WineChannel wine;
};

void W32ChannelTest::initTestCase()
{
    qputenv("WINEPREFIX", WINE_PREFIX);
    qputenv("WINEDEBUG", "-all");
    qputenv("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=");
    QProcess setup;
    setup.setProcessChannelMode(QProcess::ForwardedChannels);
    setup.start("sh", {PREFIX_SCRIPT, WINE_PREFIX, PORT_LINKS});
    QVERIFY(setup.waitForFinished(300000));
    QCOMPARE(setup.exitCode(), 0);
    wine.start();
}

void W32ChannelTest::cleanupTestCase()
{
    // Nothing is left pointing at a terminal that is about to go away.
    point("com1", "/dev/null");
    point("com12", "/dev/null");
    wine.stop();
}

void W32ChannelTest::portNumberFromName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("onPort12");
    QTest::newRow("COM1") << QByteArray("COM1") << false;
    QTest::newRow("COM12") << QByteArray("COM12") << true;
    QTest::newRow("COM012") << QByteArray("COM012") << true;
}

void W32ChannelTest::portNumberFromName()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, onPort12);
    PtyPeer port1, port12;
    point("com1", QByteArray::fromStdString(port1.path()));
    point("com12", QByteArray::fromStdString(port12.path()));
    QVERIFY(wine.open(name, 9600));
    QCOMPARE(wine.write("n"), 1);
    QCOMPARE(port12.receive(), QByteArray(onPort12 ? "n" : ""));
    QCOMPARE(port1.receive(50), QByteArray(onPort12 ? "" : "n"));
}

// The system's words follow the port's name, on one line, without Windows' closing full stop.
void W32ChannelTest::refusedOpenSaysWhy()
{
    QVERIFY(!wine.open("COMx", 9600));
    const QByteArray why = wine.openError();
    QVERIFY2(why.startsWith("COM0: ") && why.size() > 6 && !why.endsWith('.') &&
                 !why.contains("system error"),
             why.constData());

    const auto peer = newPeer();
    QVERIFY(wine.open(portFor(*peer), 9600));
    QCOMPARE(wine.openError(), QByteArray("-"));
}

void W32ChannelTest::quietReadWaitsInTheSystem_data()
{
    QTest::addColumn<bool>("peerGone");
    QTest::newRow("a silent peer") << false;
    QTest::newRow("a peer that has gone: the port fails every read") << true;
}

// A quiet read waits in the system: the driver's process uses a small share of a core meanwhile.
// Polling the port takes about all of it, less only what other programs take away; the bound
// leaves room for a loaded machine, and the best of a few reads counts.
void W32ChannelTest::quietReadWaitsInTheSystem()
{
    QFETCH(bool, peerGone);
    constexpr double kMostShare = 0.25;
    const auto peer = newPeer();
    QVERIFY(openOn(*peer));
    if (peerGone)
        peer->disappear();
    double least = 1;
    for (int attempt = 0; attempt < 3 && least >= kMostShare; ++attempt) {
        const double cpuBefore = wine.cpuMs();
        QVERIFY(cpuBefore >= 0);
        const ChannelUnderTest::Read r = wine.read(1);
        const double cpu = wine.cpuMs() - cpuBefore;
        QCOMPARE(r.bytes, QByteArray());
        least = std::min(least, cpu / r.ms);
    }
    QVERIFY2(least < kMostShare,
             qPrintable(QString("a quiet read used %1 % of a core").arg(100 * least)));
}

QTEST_GUILESS_MAIN(W32ChannelTest)
#include "tst_serial_w32.moc"
