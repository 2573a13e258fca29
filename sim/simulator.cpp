#include "sim/simulator.h"

#include "sim/camera.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace camsim {

namespace {

int baud(speed_t speed)
{
    static const std::pair<speed_t, int> table[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto &entry : table) {
        if (entry.first == speed)
            return entry.second;
    }
    return 0;
}

std::runtime_error systemError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

void addChipOption(Options &options, const std::string &text)
{
    const auto dot = text.find('.'), equals = text.find('=');
    if (dot == std::string::npos || equals == std::string::npos || dot == 0 || equals < dot + 2)
        throw std::invalid_argument("bad chip option '" + text + "' (expected CHIP.NAME=VALUE)");
    options.chipOptions[text.substr(0, equals)] = text.substr(equals + 1);
}

class Simulator::Impl : public Port
{
public:
    explicit Impl(const Options &options) : camera(options, *this) {}

    ~Impl() { closeAll(); }

    // On Linux the master reports the terminal side's settings, so this is the tool's speed.
    int toolSpeed() const override
    {
        termios t{};
        if (tcgetattr(master, &t) != 0)
            return 0;
        const speed_t in = cfgetispeed(&t);
        return baud(in ? in : cfgetospeed(&t));
    }

    int toolSendSpeed() const
    {
        termios t{};
        return tcgetattr(master, &t) == 0 ? baud(cfgetospeed(&t)) : 0;
    }

    std::size_t write(const std::uint8_t *data, std::size_t size) override
    {
        const ssize_t n = ::write(master, data, size);
        return n > 0 ? std::size_t(n) : 0;
    }

    void open();
    void loop();
    void closeAll();

    mutable std::mutex mutex;
    Camera camera;
    std::string path;
    int master = -1;
    int hold = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    bool started = false;
};

void Simulator::Impl::open()
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        throw systemError("cannot open a pseudo-terminal");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        throw systemError("cannot set up the pseudo-terminal");
    path = name;

    // Held for the whole session: the master then never sees a hang-up when the tool closes
    // the port, and the settings below outlive each of the tool's opens.
    hold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold < 0)
        throw systemError("cannot open " + path);
    // Raw at once, or the line discipline would echo the camera's replies back to it.
    termios t{};
    tcgetattr(hold, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B9600);
    if (tcsetattr(hold, TCSANOW, &t) != 0)
        throw systemError("cannot set up " + path);

    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw systemError("cannot create a pipe");
}

namespace {
constexpr std::chrono::microseconds spinBeforeDue{200};
} // namespace

void Simulator::Impl::loop()
{
    // The default slack of 50 us would make every paced byte late by that much.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::uint8_t buffer[4096];
    std::optional<Router::Clock::time_point> next;
    bool blocked;
    {
        std::lock_guard<std::mutex> lock(mutex);
        next = camera.router().service();
        blocked = camera.router().outputBlocked();
    }
    for (;;) {
        pollfd fds[2] = {{master, short(POLLIN | (blocked ? POLLOUT : 0)), 0},
                         {wake[0], POLLIN, 0}};
        // To the nanosecond: a millisecond poll would add up to a millisecond to each of the
        // many short waits that line-speed pacing makes.
        // Sleeping right up to a due time would add the scheduler's wake-up delay to every
        // paced byte and busy time; the last stretch before it is spun through instead.
        timespec wait{};
        if (next) {
            const auto left = *next - Router::Clock::now() - spinBeforeDue;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::max(left, Router::Clock::duration{}))
                                .count();
            wait.tv_sec = time_t(ns / 1000000000);
            wait.tv_nsec = long(ns % 1000000000);
        }
        if (ppoll(fds, 2, next ? &wait : nullptr, nullptr) < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> lock(mutex);
            camera.trace().note(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (fds[0].revents & POLLIN) {
            // What fell due while this thread was held up happens before the bytes read now,
            // which are stamped now: a request's gap then runs out as the trace shows it.
            camera.router().service();
            // The speed is read just before each read, so that every byte carries the speed
            // the tool's side had when it arrived.
            for (;;) {
                const int speed = toolSendSpeed();
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                camera.router().receive(buffer, std::size_t(n), speed);
            }
        }
        next = camera.router().service();
        blocked = camera.router().outputBlocked();
    }
}

void Simulator::Impl::closeAll()
{
    for (int *fd : {&wake[0], &wake[1], &hold, &master}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

Simulator::Simulator(const Options &options) : d(std::make_unique<Impl>(options)) {}

Simulator::~Simulator()
{
    stop();
}

void Simulator::start()
{
    if (d->started)
        throw std::logic_error("the simulator has already been started");
    d->started = true;
    try {
        d->open();
        if (!d->camera.options().tracePath.empty())
            d->camera.trace().writeTo(d->camera.options().tracePath);
    } catch (...) {
        d->closeAll();
        throw;
    }
    d->camera.trace().setStart(Trace::Clock::now());
    d->camera.trace().note("camera on " + d->path);
    d->camera.router().followRoute();
    d->thread = std::thread(&Impl::loop, d.get());
}

void Simulator::stop()
{
    if (!d->thread.joinable())
        return;
    const char byte = 0;
    while (::write(d->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    d->thread.join();
    d->closeAll();
}

std::string Simulator::terminalPath() const
{
    return d->path;
}

Route Simulator::route() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->camera.router().route();
}

bool Simulator::settling() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->camera.router().settling();
}

std::vector<TraceEvent> Simulator::trace() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->camera.trace().events();
}

void Simulator::saveState(const std::string &dir) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->camera.saveState(dir);
}

std::mutex &Simulator::mutex() const
{
    return d->mutex;
}

std::vector<std::pair<Route, const Component *>> Simulator::chips() const
{
    return d->camera.chips();
}

} // namespace camsim
