#include "serial_port.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

struct serial_port {
    int fd;
};

namespace {

bool speedFor(int baudRate, speed_t &speed)
{
    static const struct {
        int rate;
        speed_t speed;
    } speeds[] = {
        {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const auto &s : speeds) {
        if (s.rate == baudRate) {
            speed = s.speed;
            return true;
        }
    }
    return false;
}

void pollFor(serial_port *port, short events, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p = {port->fd, events, 0};
    const auto ms = static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
    if (poll(&p, 1, ms) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // The device is gone and will report the same at once forever: sleep out the timeout
        // instead of letting the caller spin.
        std::this_thread::sleep_until(deadline);
    }
}

// Waits until the kernel's output queue is empty, at most `timeout`. tcdrain would wait without a
// bound for a line that flow control holds.
void drain(serial_port *port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (serial_port_output_queued(port) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A bare port name is a device under /dev (ttyUSB0); a name with a slash in it is a path and is
// taken as it is, relative to the working directory when it does not start with one.
std::string devicePath(const std::string &name)
{
    return name.find('/') != std::string::npos ? name : "/dev/" + name;
}

// On Linux a serial device belongs to a group (dialout, uucp) whose members may use it. When the
// device's group may read and write it, joining that group is the usual way in; other refusals
// have no remedy that fits every system, so none is given.
std::string permissionRemedy(int error, const std::string &device, const struct stat &st)
{
#ifdef __linux__
    const mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    if ((error != EACCES && error != EPERM) || st.st_gid == 0 ||
        (st.st_mode & groupReadWrite) != groupReadWrite)
        return {};
    group entry;
    group *found = nullptr;
    char buffer[4096];
    if (getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return {};
    const std::string name = found->gr_name;
    return "; add your user to the group '" + name + "' that owns " + device +
           " (sudo usermod -aG " + name + " $USER), then log in again";
#else
    (void)error;
    (void)device;
    (void)st;
    return {};
#endif
}

} // namespace

namespace {

// The descriptors of the ports open now, for serial_ports_release_for_exit, each stored plus one
// so that a zero slot is free. A job on several ports at once holds one each; a port beyond
// these keeps its hold when the process ends at once, as a crash would leave it.
constexpr int kTrackedPorts = 64;
std::atomic<int> openPorts[kTrackedPorts] = {};

void trackOpen(int fd)
{
    for (std::atomic<int> &slot : openPorts) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1))
            return;
    }
}

void trackClosed(int fd)
{
    for (std::atomic<int> &slot : openPorts) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0))
            return;
    }
}

} // namespace

serial_port *serial_port_open(const std::string &name, std::string &why)
{
    const std::string device = devicePath(name);
    // Opening some devices has side effects (a tape rewinds), so only character devices are
    // tried at all, and only terminals are kept.
    struct stat st;
    if (stat(device.c_str(), &st) != 0) {
        why = device + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        why = device + " is no serial port";
        return nullptr;
    }
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        why = device + ": " + std::strerror(error) + permissionRemedy(error, device, st);
        return nullptr;
    }
    // The lock refuses a second open by any program that locks too (this one included, even
    // as root); TIOCEXCL makes the kernel refuse every other unprivileged open.
    if (!isatty(fd)) {
        why = device + " is no serial port";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = device + (errno == EWOULDBLOCK ? std::string(" is in use by another program")
                                             : std::string(": ") + std::strerror(errno));
    } else if (ioctl(fd, TIOCEXCL) != 0) {
        why = device + ": " + std::strerror(errno);
    } else {
        trackOpen(fd);
        return new serial_port{fd};
    }
    close(fd);
    return nullptr;
}

void serial_port_close(serial_port *port)
{
    trackClosed(port->fd);
    ioctl(port->fd, TIOCNXCL);
    close(port->fd);
    delete port;
}

void serial_ports_release_for_exit()
{
    for (const std::atomic<int> &slot : openPorts) {
        const int stored = slot.load();
        if (stored > 0)
            ioctl(stored - 1, TIOCNXCL);
    }
}

bool serial_port_set_format(serial_port *port, int baudRate)
{
    speed_t speed;
    termios tio;
    if (!speedFor(baudRate, speed) || tcgetattr(port->fd, &tio) != 0)
        return false;
    // Raw mode clears software flow control and all byte translation, which binary frames
    // need; hardware flow control keeps whatever the port had.
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(port->fd, TCSANOW, &tio) != 0)
        return false;
    // tcsetattr succeeds when any one of the changes was made: check the ones that matter.
    termios set;
    return tcgetattr(port->fd, &set) == 0 && cfgetospeed(&set) == speed &&
           (set.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8;
}

void serial_port_purge(serial_port *port, unsigned what)
{
    // Nothing is ever in progress between calls on this one thread: the abort needs no action.
    const bool transmit = what & serial_purge_transmit;
    const bool receive = what & serial_purge_receive;
    if (transmit || receive)
        tcflush(port->fd, transmit && receive ? TCIOFLUSH : transmit ? TCOFLUSH : TCIFLUSH);
}

void serial_port_clear_dtr(serial_port *port)
{
    const int bits = TIOCM_DTR;
    ioctl(port->fd, TIOCMBIC, &bits);
}

int serial_port_input_queued(serial_port *port)
{
    int count = 0;
    return ioctl(port->fd, FIONREAD, &count) == 0 ? count : 0;
}

int serial_port_read(serial_port *port, unsigned char *buffer, int length)
{
    const ssize_t n = read(port->fd, buffer, static_cast<size_t>(length));
    if (n >= 0)
        return static_cast<int>(n);
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

int serial_port_write(serial_port *port, const unsigned char *data, unsigned length)
{
    const ssize_t n = write(port->fd, data, length);
    if (n >= 0)
        return static_cast<int>(n);
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

void serial_port_wait_input(serial_port *port, std::chrono::milliseconds timeout)
{
    pollFor(port, POLLIN, timeout);
}

void serial_port_wait_output(serial_port *port, std::chrono::milliseconds timeout)
{
    pollFor(port, POLLOUT, timeout);
}

bool serial_port_failed(serial_port *port)
{
    pollfd p = {port->fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

int serial_port_output_queued(serial_port *port)
{
    int count = 0;
    return ioctl(port->fd, TIOCOUTQ, &count) == 0 ? count : 0;
}

void serial_port_release_output(serial_port *port, std::chrono::milliseconds timeout)
{
    drain(port, timeout);
}

void serial_port_drain_output(serial_port *port, std::chrono::milliseconds timeout)
{
    drain(port, timeout);
}

void serial_port_wait_event(serial_port *port, std::chrono::milliseconds timeout)
{
    drain(port, timeout);
}
