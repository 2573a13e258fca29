#include "serial_port.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <windows.h>

struct serial_port {
    HANDLE handle;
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

} // namespace

serial_port *serial_port_open(const std::string &name, std::string &why)
{
    wchar_t path[32];
    std::swprintf(path, 32, L"\\\\.\\COM%d", portNumber(name));
    const HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        why = "COM" + std::to_string(portNumber(name)) + ": " + systemMessage(error);
        return nullptr;
    }
    return new serial_port{handle};
}

void serial_port_close(serial_port *port)
{
    CloseHandle(port->handle);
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
    if (what & serial_purge_receive)
        flags |= PURGE_RXCLEAR;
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
    return ClearCommError(port->handle, &errors, &stat) ? static_cast<int>(stat.cbInQue) : 0;
}

int serial_port_read(serial_port *port, unsigned char *buffer, int length)
{
    DWORD got = 0;
    if (!ReadFile(port->handle, buffer, static_cast<DWORD>(length), &got, nullptr))
        return -1;
    return static_cast<int>(got);
}

int serial_port_write(serial_port *port, const unsigned char *data, unsigned length)
{
    DWORD put = 0;
    if (!WriteFile(port->handle, data, length, &put, nullptr))
        return -1;
    return static_cast<int>(put);
}

// The channel leaves the driver's event mask and time-outs as it found them, so there is no
// event to wait on: the caller polls the queue.
void serial_port_wait_input(serial_port *, std::chrono::milliseconds) {}

// WriteFile itself blocks for as long as the driver's write time-out allows.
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

void serial_port_wait_event(serial_port *port, std::chrono::milliseconds)
{
    DWORD mask = 0;
    WaitCommEvent(port->handle, &mask, nullptr);
}
