#include "serial_port.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <windows.h>

// Waiting happens in the system, with a time limit: the handle is opened for overlapped use, and
// a wait for input is a read of one byte that WaitForSingleObject bounds and CancelIoEx ends. The
// byte it takes is held here until the channel reads it. WaitCommEvent does not serve: EV_RXCHAR
// would change the event mask, and Wine polls the line for it every millisecond and ends it
// without an event where the modem lines cannot be read (a pseudo-terminal). The read time-outs are
// the one driver setting this changes: while the port is open they are zero, so that a read waits
// until its bytes have come; the port's own are put back at close. Its write time-outs are kept: a
// write still ends as they allow.
struct serial_port {
    HANDLE handle;
    HANDLE done; // manual-reset; signals the end of the one operation in progress
    bool timeoutsChanged;
    COMMTIMEOUTS openingTimeouts;
    bool held;
    unsigned char heldByte;
};

namespace {

// The digits after the first three characters (the letters COM); anything else gives 0.
int portNumber(const std::string &name)
{
    if (name.size() <= 3)
        return 0;
    const char *tail = name.c_str() + 3;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(tail, &end, 10);
    if (end == tail || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return 0;
    return static_cast<int>(n);
}

// The system's own text for an error code, on one line.
std::string systemMessage(DWORD error)
{
    char text[256];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "system error " + std::to_string(error) : message;
}

// A fresh OVERLAPPED for the next operation; only one is ever in progress.
OVERLAPPED overlappedFor(serial_port *port)
{
    OVERLAPPED o = {};
    o.hEvent = port->done;
    ResetEvent(port->done);
    return o;
}

// Finishes an operation that `started` began on `o`: waits for it in the system for at most
// `timeoutMs`, else cancels it and waits for the cancel, so that nothing is left in progress
// that refers to the caller's buffers. Whether it succeeded, with the bytes it moved.
bool finish(serial_port *port, OVERLAPPED &o, BOOL started, DWORD timeoutMs, DWORD &moved)
{
    moved = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    if (!started && WaitForSingleObject(o.hEvent, timeoutMs) != WAIT_OBJECT_0)
        CancelIoEx(port->handle, &o);
    return GetOverlappedResult(port->handle, &o, &moved, TRUE) != 0;
}

DWORD waitMs(std::chrono::milliseconds timeout)
{
    return static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
}

} // namespace

serial_port *serial_port_open(const std::string &name, std::string &why)
{
    wchar_t path[32];
    std::swprintf(path, 32, L"\\\\.\\COM%d", portNumber(name));
    const HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    const HANDLE done =
        handle == INVALID_HANDLE_VALUE ? nullptr : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!done) {
        const DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        why = "COM" + std::to_string(portNumber(name)) + ": " + systemMessage(error);
        return nullptr;
    }
    serial_port *port = new serial_port{handle, done, false, {}, false, 0};
    if (GetCommTimeouts(handle, &port->openingTimeouts)) {
        COMMTIMEOUTS waiting = port->openingTimeouts;
        waiting.ReadIntervalTimeout = 0;
        waiting.ReadTotalTimeoutMultiplier = 0;
        waiting.ReadTotalTimeoutConstant = 0;
        port->timeoutsChanged = SetCommTimeouts(handle, &waiting) != 0;
    }
    return port;
}

void serial_port_close(serial_port *port)
{
    if (port->timeoutsChanged)
        SetCommTimeouts(port->handle, &port->openingTimeouts);
    CloseHandle(port->handle);
    CloseHandle(port->done);
    delete port;
}

bool serial_port_set_format(serial_port *port, int baudRate)
{
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port->handle, &dcb))
        return false;
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    return SetCommState(port->handle, &dcb) != 0;
}

void serial_port_purge(serial_port *port, unsigned what)
{
    DWORD flags = 0;
    if (what & serial_purge_abort)
        flags |= PURGE_TXABORT | PURGE_RXABORT;
    if (what & serial_purge_transmit)
        flags |= PURGE_TXCLEAR;
    if (what & serial_purge_receive) {
        flags |= PURGE_RXCLEAR;
        port->held = false;
    }
    PurgeComm(port->handle, flags);
}

void serial_port_clear_dtr(serial_port *port)
{
    EscapeCommFunction(port->handle, CLRDTR);
}

int serial_port_input_queued(serial_port *port)
{
    DWORD errors = 0;
    COMSTAT stat = {};
    const int queued =
        ClearCommError(port->handle, &errors, &stat) ? static_cast<int>(stat.cbInQue) : 0;
    return queued + (port->held ? 1 : 0);
}

// The bytes asked for are queued (the held byte first), so the read ends at once.
int serial_port_read(serial_port *port, unsigned char *buffer, int length)
{
    int got = 0;
    if (port->held && length > 0) {
        buffer[got++] = port->heldByte;
        port->held = false;
    }
    if (got == length)
        return got;
    OVERLAPPED o = overlappedFor(port);
    DWORD moved = 0;
    const BOOL started =
        ReadFile(port->handle, buffer + got, static_cast<DWORD>(length - got), nullptr, &o);
    if (!finish(port, o, started, INFINITE, moved))
        return got > 0 ? got : -1;
    return got + static_cast<int>(moved);
}

// As a synchronous write: it ends when the driver has taken the bytes, or when its write
// time-out runs out with fewer taken.
int serial_port_write(serial_port *port, const unsigned char *data, unsigned length)
{
    OVERLAPPED o = overlappedFor(port);
    DWORD put = 0;
    const BOOL started = WriteFile(port->handle, data, length, nullptr, &o);
    return finish(port, o, started, INFINITE, put) ? static_cast<int>(put) : -1;
}

void serial_port_wait_input(serial_port *port, std::chrono::milliseconds timeout)
{
    if (port->held)
        return;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    OVERLAPPED o = overlappedFor(port);
    DWORD got = 0;
    const BOOL started = ReadFile(port->handle, &port->heldByte, 1, nullptr, &o);
    port->held = finish(port, o, started, waitMs(timeout), got) && got == 1;
    if (!port->held) {
        // A port that fails the read at once (its device gone) would do so forever: sleep out
        // the time instead of letting the caller spin.
        std::this_thread::sleep_until(deadline);
    }
}

// The write itself waits in the system, for as long as the driver's write time-out allows.
void serial_port_wait_output(serial_port *, std::chrono::milliseconds) {}

// A device that has gone (a USB adapter pulled out) fails every call on its handle.
bool serial_port_failed(serial_port *port)
{
    DWORD errors = 0;
    COMSTAT stat = {};
    return !ClearCommError(port->handle, &errors, &stat);
}

int serial_port_output_queued(serial_port *port)
{
    DWORD errors = 0;
    COMSTAT stat = {};
    return ClearCommError(port->handle, &errors, &stat) ? static_cast<int>(stat.cbOutQue) : 0;
}

void serial_port_release_output(serial_port *port, std::chrono::milliseconds)
{
    PurgeComm(port->handle, PURGE_TXCLEAR);
}

// The driver reports what it still has to send; a millisecond's sleep between looks costs no
// core, and output is queued here only for the line time of a command or two.
void serial_port_drain_output(serial_port *port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (serial_port_output_queued(port) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The port's own event mask, which the channel leaves as it was, now with a time limit.
void serial_port_wait_event(serial_port *port, std::chrono::milliseconds timeout)
{
    OVERLAPPED o = overlappedFor(port);
    DWORD events = 0;
    DWORD moved = 0;
    const BOOL started = WaitCommEvent(port->handle, &events, &o);
    finish(port, o, started, waitMs(timeout), moved);
}
