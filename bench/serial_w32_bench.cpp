// What waiting for the camera costs with the Win32 channel, built with mingw-w64 (the test
// driver, tests/serial/w32/driver.cpp) and run under Wine in a private prefix whose COM1 leads
// to a pseudo-terminal of this program:
//  - CPU time over wall time during one-byte reads on a silent line, as the driver's process
//    counts it (Wine's threads in it included), and what the prefix's wineserver used meanwhile;
//  - the time from a peer's byte to the read that returns it (median, 99th percentile, max).
//    Wine's performance counter is the host's CLOCK_MONOTONIC_RAW, which is checked first; the
//    driver writes each byte back, and the round trip is printed as well, beside that of a
//    native echo on another pseudo-terminal: the floor of this machine.
// Usage: serial_w32_bench [idle seconds] [bytes]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "serial_w32_bench: %s\n", what.c_str());
    std::exit(1);
}

long long rawNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// The driver under Wine, spoken to through its line protocol.
class Driver
{
public:
    Driver()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            fail("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execlp("wine", "wine", W32_DRIVER, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toDriver = fdopen(in[1], "w");
        fromDriver = fdopen(out[0], "r");
    }
    ~Driver()
    {
        fclose(toDriver);
        fclose(fromDriver);
        waitpid(pid, nullptr, 0);
    }

    void send(const std::string &command)
    {
        std::fprintf(toDriver, "%s\n", command.c_str());
        std::fflush(toDriver);
    }
    std::string line()
    {
        std::string text;
        for (int c; (c = std::fgetc(fromDriver)) != '\n';) {
            if (c == EOF)
                fail("the driver ended");
            if (c != '\r')
                text += static_cast<char>(c);
        }
        return text;
    }
    // The result after "=> ".
    std::string reply()
    {
        for (;;) {
            const std::string text = line();
            const size_t at = text.find("=> ");
            if (at != std::string::npos)
                return text.substr(at + 3);
        }
    }
    std::string call(const std::string &command)
    {
        send(command);
        return reply();
    }

private:
    pid_t pid;
    FILE *toDriver;
    FILE *fromDriver;
};

// A pseudo-terminal in raw mode; its master side is the peer.
int rawPty()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        fail(std::string("pseudo-terminal: ") + std::strerror(errno));
    termios tio;
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    return master;
}

void point(const std::string &link, const std::string &target)
{
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0)
        fail("cannot point " + link + " at " + target);
}

// CPU seconds of this prefix's wineserver (wineserver or wineserver64; 0 when there is none).
double wineserverSeconds()
{
    DIR *proc = opendir("/proc");
    double seconds = 0;
    const std::string mine = std::string("WINEPREFIX=") + WINE_PREFIX;
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm.rfind("wineserver", 0) != 0)
            continue;
        std::ifstream environ(dir + "/environ");
        bool ours = false;
        for (std::string var; std::getline(environ, var, '\0');)
            ours |= var == mine;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14)
                ticks += std::stoll(field);
        }
        if (ours)
            seconds += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (proc)
        closedir(proc);
    return seconds;
}

double at(std::vector<double> sorted, double q)
{
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

void printFigures(const char *what, const std::vector<double> &ms)
{
    std::printf("%s, %zu bytes: median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(),
                at(ms, 0.5), at(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

void idle(Driver &driver, double seconds)
{
    const double serverBefore = wineserverSeconds();
    std::istringstream figures(driver.call("idle " + std::to_string(seconds)));
    const double serverCpu = wineserverSeconds() - serverBefore;
    int reads = 0;
    double wall = 0, cpu = 0;
    figures >> reads >> wall >> cpu;
    std::printf("idle one-byte reads: %d reads in %.2f s wall, %.4f s CPU = %.3f %% of one core; "
                "wineserver meanwhile %.3f %%\n",
                reads, wall, cpu, 100.0 * cpu / wall, 100.0 * serverCpu / wall);
}

// Whether the driver's counter reads the host's CLOCK_MONOTONIC_RAW: its reading must fall
// between ours before and after asking.
bool sameClock(Driver &driver)
{
    for (int i = 0; i < 3; ++i) {
        const long long before = rawNs();
        const long long counter = std::stoll(driver.call("clock"));
        if (counter < before || counter > rawNs())
            return false;
    }
    return true;
}

// Sends `bytes` bytes to the echoSide side of `master`, each a few milliseconds after the echo of
// the previous one, so that the reader is waiting in the line when it arrives, as it waits for a
// reply. The times each byte went, and its round trips in milliseconds.
std::vector<double> echoes(int master, int bytes, std::vector<long long> &sentAt)
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pauseUs(1000, 4000);
    std::vector<double> roundTrips;
    for (int i = 0; i < bytes; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        const unsigned char byte = static_cast<unsigned char>(i);
        sentAt.push_back(rawNs());
        unsigned char back = 0;
        pollfd p = {master, POLLIN, 0};
        if (write(master, &byte, 1) != 1 || poll(&p, 1, 5000) != 1 || read(master, &back, 1) != 1)
            fail("no echo of byte " + std::to_string(i));
        roundTrips.push_back(static_cast<double>(rawNs() - sentAt.back()) / 1e6);
    }
    return roundTrips;
}

void latency(Driver &driver, int master, int bytes, bool oneWay)
{
    driver.send("echo " + std::to_string(bytes));
    while (driver.line() != "echoing") {
    }
    std::vector<long long> sentAt;
    const std::vector<double> roundTrips = echoes(master, bytes, sentAt);
    std::istringstream readAt(driver.reply());
    std::vector<double> latencies;
    for (long long ns; readAt >> ns;)
        latencies.push_back(static_cast<double>(ns - sentAt[latencies.size()]) / 1e6);
    if (oneWay)
        printFigures("channel under Wine, byte to read returning", latencies);
    printFigures("channel under Wine, byte to its echo (round trip)", roundTrips);
}

// The same round trips with a native echo of poll(), read() and write() on another
// pseudo-terminal: the floor that this machine's scheduler and terminal layer set.
void bareLatency(int bytes)
{
    const int master = rawPty();
    const int echoSide = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    std::thread echo([&] {
        unsigned char byte;
        for (int i = 0; i < bytes;) {
            pollfd p = {echoSide, POLLIN, 0};
            if (poll(&p, 1, 501) > 0 && read(echoSide, &byte, 1) == 1 &&
                write(echoSide, &byte, 1) == 1)
                ++i;
        }
    });
    std::vector<long long> sentAt;
    printFigures("bare poll, read and write on this host, round trip",
                 echoes(master, bytes, sentAt));
    echo.join();
    close(echoSide);
    close(master);
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int bytes = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (seconds <= 0 || bytes <= 0)
        fail("usage: serial_w32_bench [idle seconds] [bytes]");

    setenv("WINEPREFIX", WINE_PREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=", 1);
    if (std::system("sh '" PREFIX_SCRIPT "' '" WINE_PREFIX "' '" PORT_LINKS "'") != 0)
        fail("cannot make the Wine prefix " WINE_PREFIX);
    const int master = rawPty();
    const std::string com1 = std::string(PORT_LINKS) + "/com1";
    point(com1, ptsname(master));
    {
        Driver driver;
        if (driver.call("open 115200 COM1") != "1")
            fail("the driver cannot open COM1: " + driver.call("why"));
        idle(driver, seconds);
        const bool oneWay = sameClock(driver);
        if (!oneWay)
            std::printf("Wine's performance counter is not this host's CLOCK_MONOTONIC_RAW: "
                        "only the round trip is measured\n");
        latency(driver, master, bytes, oneWay);
        driver.call("close");
    }
    bareLatency(bytes);
    point(com1, "/dev/null");
    return 0;
}
