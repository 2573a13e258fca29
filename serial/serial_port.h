#pragma once

#include <chrono>
#include <string>

// The few operating-system calls the channel needs, implemented once per platform
// (serial_posix.cpp, serial_w32.cpp). Results, time limits and the read loop live in the
// channel above, so that they are the same everywhere.
struct serial_port;

enum serial_purge : unsigned {
    serial_purge_abort = 1,    // cancel transfers in progress
    serial_purge_transmit = 2, // discard output not yet sent (only at open: see below)
    serial_purge_receive = 4,  // discard input not yet read
};

// The port a name stands for, opened for exclusive use; nullptr when it cannot be opened or is no
// serial port, with `why` set to the cause in the system's words and, where the platform knows
// one, the usual remedy (one line).
serial_port *serial_port_open(const std::string &name, std::string &why);
void serial_port_close(serial_port *port);

#ifndef _WIN32
// For a process about to end without closing its ports: lets go of the exclusive hold on every
// port open. A pseudo-terminal whose other side stays open keeps that hold after the
// process has gone, and would refuse every later unprivileged open. Windows frees a handle's
// exclusive use with the process.
void serial_ports_release_for_exit();
#endif

// 8 data bits, no parity, one stop bit at the given speed, bytes passed unchanged; the port's
// hardware handshake is kept.
bool serial_port_set_format(serial_port *port, int baudRate);

void serial_port_purge(serial_port *port, unsigned what);

// Lines without modem control refuse this; that is harmless, so nothing is reported.
void serial_port_clear_dtr(serial_port *port);

// Bytes waiting in the input queue (0 when unknown). Also clears a pending line error.
int serial_port_input_queued(serial_port *port);

// Bytes moved (possibly 0), or -1 when the system call failed. Reads ask only for queued
// bytes; a Win32 write may block for as long as the driver's write time-out allows.
int serial_port_read(serial_port *port, unsigned char *buffer, int length);
int serial_port_write(serial_port *port, const unsigned char *data, unsigned length);

// Wait at most `timeout` for input to arrive, or for room to write, in the system. On Win32 the
// wait for input reads the first byte that comes and holds it for the next read (queued and
// purged with the rest of the input), and a write waits for the driver itself, so there is no
// room to wait for. While a Win32 port is open its read time-outs are zero; close puts back the
// port's own.
void serial_port_wait_input(serial_port *port, std::chrono::milliseconds timeout);
void serial_port_wait_output(serial_port *port, std::chrono::milliseconds timeout);

// Whether the port has failed for good: an adapter pulled from its socket reports a hang-up or an
// error, and every later read and write fails.
bool serial_port_failed(serial_port *port);

// Bytes that completed writes have handed over and that have not left yet (0 when unknown).
int serial_port_output_queued(serial_port *port);

// A purge of pending output between writes. It must never drop bytes that a completed write
// accepted: a Win32 synchronous write has left the driver when it returns, so its queue is
// cleared; on POSIX a write has only reached the kernel's queue, so what is there is let go out,
// for at most `timeout`, instead of being discarded.
void serial_port_release_output(serial_port *port, std::chrono::milliseconds timeout);

// Waits until the output queue has been sent, at most `timeout`; never drops a byte. Before a
// change of speed, which a port applies to the bytes still queued.
void serial_port_drain_output(serial_port *port, std::chrono::milliseconds timeout);

// On Win32, waits for the first line event of the port's own event mask; on POSIX, until all
// output has been sent. Either way for at most `timeout` (a line held by flow control would
// otherwise never let it end).
void serial_port_wait_event(serial_port *port, std::chrono::milliseconds timeout);
