#include "sim/simulator.h"

#include "sim/router.h"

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

std::string joined(const std::vector<std::string> &names)
{
    std::string list;
    for (const auto &name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

// What the options name must be something a chip declares.
void checkNames(const Options &options)
{
    std::vector<std::string> exchanges, chipOptions;
    std::map<std::string, std::vector<FaultMode>> spoils;
    bool controller = false;
    for (const auto &chip : options.chips) {
        controller = controller || chip.route == Route::MainController;
        exchanges.insert(exchanges.end(), chip.exchanges.begin(), chip.exchanges.end());
        spoils.insert(chip.spoils.begin(), chip.spoils.end());
        for (const auto &option : chip.options)
            chipOptions.push_back(std::string(chip.name()) + "." + option.name);
    }
    if (!controller)
        throw std::invalid_argument("the simulated camera needs its main controller");
    for (const auto &fault : options.faults) {
        if (std::find(exchanges.begin(), exchanges.end(), fault.exchange) == exchanges.end())
            throw std::invalid_argument("unknown exchange '" + fault.exchange +
                                        "' in fault; known: " + joined(exchanges));
        if (fault.mode != FaultMode::BadCrc && fault.mode != FaultMode::WrongByte)
            continue;
        const auto spoiled = spoils.find(fault.exchange);
        if (spoiled == spoils.end() || std::find(spoiled->second.begin(), spoiled->second.end(),
                                                 fault.mode) == spoiled->second.end())
            throw std::invalid_argument(std::string("the exchange '") + fault.exchange +
                                        "' has no answer that " + faultModeName(fault.mode) +
                                        " can spoil");
    }
    for (const auto &given : options.chipOptions) {
        if (std::find(chipOptions.begin(), chipOptions.end(), given.first) == chipOptions.end())
            throw std::invalid_argument(
                "unknown chip option '" + given.first +
                "'; known: " + (chipOptions.empty() ? std::string("none") : joined(chipOptions)));
    }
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
    explicit Impl(const Options &options)
        : options(options), trace(options.keepTrace), router(trace, *this, options.realtime)
    {
        for (const auto &fault : options.faults)
            faults.add(fault);
        for (const auto &type : options.chips) {
            chips.push_back(
                type.make(ChipSetup(router, faults, this->options, type.name(), type.options)));
            router.attach(type.route, *chips.back());
        }
    }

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

    const Options options;
    mutable std::mutex mutex;
    Trace trace;
    FaultPlan faults;
    Router router;
    std::vector<std::unique_ptr<Component>> chips; // after the router, which they use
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
        next = router.service();
        blocked = router.outputBlocked();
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
            trace.note(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (fds[0].revents & POLLIN) {
            // What fell due while this thread was held up happens before the bytes read now,
            // which are stamped now: a request's gap then runs out as the trace shows it.
            router.service();
            // The speed is read just before each read, so that every byte carries the speed
            // the tool's side had when it arrived.
            for (;;) {
                const int speed = toolSendSpeed();
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                router.receive(buffer, std::size_t(n), speed);
            }
        }
        next = router.service();
        blocked = router.outputBlocked();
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

Simulator::Simulator(const Options &options)
{
    checkNames(options);
    d = std::make_unique<Impl>(options);
}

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
        if (!d->options.tracePath.empty())
            d->trace.writeTo(d->options.tracePath);
    } catch (...) {
        d->closeAll();
        throw;
    }
    d->trace.setStart(Trace::Clock::now());
    d->trace.note("camera on " + d->path);
    d->router.followRoute();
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
    return d->router.route();
}

bool Simulator::settling() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->router.settling();
}

std::vector<TraceEvent> Simulator::trace() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->trace.events();
}

void Simulator::saveState(const std::string &dir) const
{
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw systemError("cannot create " + dir);
    std::lock_guard<std::mutex> lock(d->mutex);
    const StateDir state(dir);
    for (const auto &chip : d->chips)
        chip->saveState(state);
}

std::mutex &Simulator::mutex() const
{
    return d->mutex;
}

std::vector<std::pair<Route, const Component *>> Simulator::chips() const
{
    std::vector<std::pair<Route, const Component *>> chips;
    for (std::size_t i = 0; i < d->chips.size(); ++i)
        chips.emplace_back(d->options.chips[i].route, d->chips[i].get());
    return chips;
}

} // namespace camsim
