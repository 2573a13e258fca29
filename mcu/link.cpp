// The boot-loader link: CRC, big-endian fields, catching the boot loader after a
// reset, clock calibration, the replies of the commands and the closing command.
#include "mcu/boot_loader_limits.h"
#include "mcu/master_motor.h"
#include "serial/diagnostics.h"

#include <cstdio>

using namespace BootLoaderLimits;

namespace {

// Exchanges bytes with a target's boot loader over the inherited serial calls, from the first
// acknowledge after a reset to the closing command. hook_reset comes first, since its echo brings
// the boot loader into its command loop; calibrate_speed then sends pulses until the target
// acknowledges. After that, send_command puts a request on the line, and wait_ack or read_reply
// takes the answer. bootloaderInfo.crcActive decides whether a checksum follows each request and
// answer, and linkState.crc is the one accumulator they share, so a request and its answer must
// not overlap.
constexpr uint8_t kAck = 0xFC;

// Reset acknowledges the hook takes: a run of set bits that reaches bit 7. Boot
// loaders whose clock is still untrimmed deliver 0xFC with its low bits smeared.
constexpr uint8_t kResetAcks[] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

bool isResetAck(uint8_t byte)
{
    for (uint8_t ack : kResetAcks) {
        if (byte == ack)
            return true;
    }
    return false;
}

} // namespace

// Static and per thread: all MasterMotor objects used on one thread see the same copy, while
// another thread starts with a fresh one. Code moved to a different thread loses the crcActive
// setting and the running CRC.
thread_local BootloaderInfo MasterMotor::bootloaderInfo;
thread_local LinkState MasterMotor::linkState;

// Folds one byte in with a few shifts instead of eight single-bit steps. From 0xFFFF with byte
// 0x51, x is 0xAE, then 0xA4, and the result is 0xFF00 ^ 0xA4 ^ 0x1480 ^ 0x4000 = 0xAB24. The
// casts cut off the bits that integer promotion would keep above bit 15.
void crc16_update(uint16_t &crc, uint8_t byte)
{
    uint16_t x = static_cast<uint16_t>((crc >> 8) ^ byte);
    x = static_cast<uint16_t>(x ^ (x >> 4));
    crc = static_cast<uint16_t>((crc << 8) ^ x ^ (x << 5) ^ (x << 12));
}

void crc16_update16(uint16_t &crc, uint32_t value)
{
    crc16_update(crc, static_cast<uint8_t>(value >> 8));
    crc16_update(crc, static_cast<uint8_t>(value));
}

void crc16_update24(uint16_t &crc, uint32_t value)
{
    crc16_update(crc, static_cast<uint8_t>(value >> 16));
    crc16_update16(crc, value);
}

// Feeds the top byte and leaves the rest to the narrower helpers, whose casts drop the bytes
// already fed. 0x12345678 goes in as 12, 34, 56, 78.
void crc16_update32(uint16_t &crc, uint32_t value)
{
    crc16_update(crc, static_cast<uint8_t>(value >> 24));
    crc16_update24(crc, value);
}

void crc16_update_buf(uint16_t &crc, const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        crc16_update(crc, bytes[i]);
}

// Returns width on success, 0 when too few bytes came and the negative result of readBytes on an
// error. The destination changes only on success, so callers must check for a positive result
// before using it. Width may be at most 4, the size of the local array.
int MasterMotor::read_be(uint32_t &destination, int width)
{
    uint8_t bytes[4];
    const int got = readBytes(bytes, width);
    if (got != width)
        return got < 0 ? got : 0;
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    destination = value;
    return got;
}

int MasterMotor::read_be16(uint32_t &destination)
{
    return read_be(destination, 2);
}

int MasterMotor::read_be24(uint32_t &destination)
{
    return read_be(destination, 3);
}

int MasterMotor::read_be32(uint32_t &destination)
{
    return read_be(destination, 4);
}

// Sends the lowest width bytes of the value, highest first: with width 3, 0x00123456 shifts by 16,
// 8 and 0 and goes out as 12 34 56. Higher bits are dropped silently. A short write gives 0, an
// error -1.
int MasterMotor::write_be(uint32_t value, int width)
{
    uint8_t bytes[4];
    for (int i = 0; i < width; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    const int sent = writeBytes(bytes, static_cast<unsigned>(width));
    if (sent < 0)
        return -1;
    return sent == width ? sent : 0;
}

int MasterMotor::write_be16(uint32_t value)
{
    return write_be(value, 2);
}

int MasterMotor::write_be24(uint32_t value)
{
    return write_be(value, 3);
}

int MasterMotor::write_be32(uint32_t value)
{
    return write_be(value, 4);
}

// Continues the CRC already in linkState.crc instead of restarting it, because the string is part
// of a longer record.
int MasterMotor::read_version_string()
{
    char *text = bootloaderInfo.versionString;
    const size_t kept = sizeof bootloaderInfo.versionString - 1;
    for (size_t count = 0;; ++count) {
        // A target that never sends the end would otherwise hold the link as long as it talks.
        if (count > size_t(kMaxVersionStringBytes)) {
            std::fprintf(diagnosticErrorStream(),
                         "Version string longer than %d bytes: not a boot loader's.\n",
                         kMaxVersionStringBytes);
            return -1;
        }
        uint8_t byte = 0;
        if (readBytes(&byte, 1) != 1)
            return -1;
        if (bootloaderInfo.crcActive)
            crc16_update(linkState.crc, byte);
        // Text past the first 39 characters is still read and counted in the CRC, but not stored.
        // The last array element is never written here, so a cut string relies on its initial zero
        // as the end.
        if (count < kept)
            text[count] = static_cast<char>(byte);
        if (byte == 0)
            return 0;
    }
}

int MasterMotor::hook_reset()
{
    int countdown = kResetHookSeconds;
    std::fprintf(diagnosticStream(), "Waiting for HC(S)08 reset ACK (timeout: %ds)...\n",
                 countdown);
    std::fflush(diagnosticStream());
    // Whole seconds on a monotonic clock: setting the system clock must not end the wait.
    LineTimer clock(*this);
    qint64 second = 0;
    for (;;) {
        uint8_t byte = 0;
        const int got = readBytes(&byte, 1);
        if (got < 0) {
            std::fprintf(diagnosticStream(), "\n");
            std::fprintf(diagnosticErrorStream(), "Error receiving reset ACK.\n");
            return -1;
        }
        if (got > 0) {
            std::fprintf(diagnosticStream(), "received 0x%02x ", byte);
            if (isResetAck(byte)) {
                std::fprintf(diagnosticStream(), byte == kAck ? "(good).\n" : "(off-key).\n");
                std::fflush(diagnosticStream());
                // The echo locks the boot loader into its command loop.
                if (writeBytes(&byte, 1) < 1) {
                    std::fprintf(diagnosticErrorStream(), "Error sending locking ACK.\n");
                    return -1;
                }
                purgeBuffers(2, 1);
                return 1;
            }
            std::fprintf(diagnosticStream(), "(ignoring).\n");
            std::fflush(diagnosticStream());
        }
        // A read that returns nothing falls through to here, so the countdown advances during
        // silence as well as while ignored bytes arrive.
        const qint64 now = clock.elapsed() / 1000;
        if (now > second) {
            --countdown;
            std::fprintf(diagnosticStream(),
                         "\rWaiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: %ds)...",
                         countdown);
            std::fflush(diagnosticStream());
            second = now;
        }
        if (countdown <= 0) {
            std::fprintf(diagnosticStream(), "\n");
            std::fflush(diagnosticStream());
            std::fprintf(diagnosticErrorStream(), "Error receiving reset ACK - TIMEOUT.\n");
            return -1;
        }
    }
}

// Listens before each pulse, so a target that already acknowledges gets none. Returns 1 once
// calibrated, -1 otherwise.
int MasterMotor::calibrate_speed()
{
    int pulses = 0;
    uint8_t byte = 0;
    LineTimer clock(*this);
    int got = readBytes(&byte, 1);
    for (;;) {
        if (got < 0) {
            if (pulses > 0)
                std::fprintf(diagnosticStream(), "\n");
            std::fflush(diagnosticStream());
            std::fprintf(diagnosticErrorStream(), "Error receiving calibrate ACK.\n");
            return -1;
        }
        if (got > 0) {
            if (pulses > 0)
                std::fprintf(diagnosticStream(), "\n");
            std::fflush(diagnosticStream());
            // Only the exact value counts here, unlike in hook_reset: a smeared acknowledge means
            // the clock is still off.
            if (byte == kAck)
                return 1;
            std::fprintf(diagnosticErrorStream(),
                         "Wrong calibrate response (0x%02x, must be 0x%02x). Target is not "
                         "calibrated.\n",
                         byte, kAck);
        } else {
            // A zero byte is nine bit-times low: the pulse the target trims its clock on.
            const uint8_t pulse = 0x00;
            if (writeBytes(&pulse, 1) < 0) {
                if (pulses > 0)
                    std::fprintf(diagnosticStream(), "\n");
                std::fflush(diagnosticStream());
                std::fprintf(diagnosticErrorStream(), "Can't send trim pulse.\n");
                return -1;
            }
            ++pulses;
            std::fprintf(diagnosticStream(), "\rCalibration break pulse sent. Count: %d ", pulses);
            std::fflush(diagnosticStream());
            // Tested after the count goes up, so the pulse that exceeds the limit has already been
            // sent.
            if (pulses > kMaxCalibrationPulses) {
                std::fprintf(diagnosticErrorStream(),
                             "\nThe maximum attemps reached to try calibrate clocks. Try again "
                             "with diffrent baudrate settings.\n");
                return -1;
            }
        }
        // A target that keeps answering with the wrong byte gets no more pulses, and would
        // otherwise hold the link for as long as it talks.
        if (clock.elapsed() >= kCalibrationLimitMs) {
            std::fprintf(diagnosticErrorStream(),
                         "\nClock calibration not acknowledged within %d s.\n",
                         kCalibrationLimitMs / 1000);
            return -1;
        }
        got = readBytes(&byte, 1);
    }
}

// Returns 1 for an acknowledge, -1 when the answer is missing or incomplete, -2 for a CRC mismatch
// and -3 for another status byte.
int MasterMotor::wait_ack()
{
    uint8_t status = 0;
    int got = 0;
    // Only an empty read is repeated; a byte or an error ends the loop at once.
    for (int read = 0; read < kAckReads && got == 0; ++read)
        got = readBytes(&status, 1);
    if (got != 1) {
        answerOverdue();
        return -1;
    }
    if (bootloaderInfo.crcActive) {
        if (read_be16(linkState.receivedCrc) <= 0) {
            answerOverdue();
            return -1;
        }
        // The accumulator still holds the CRC of the request, so it restarts for the answer. For
        // status 0xFC the expected CRC is 0xCF63.
        linkState.crc = 0xFFFF;
        crc16_update(linkState.crc, status);
        // Checked before the status, so that a byte damaged on the line is reported as -2 and not
        // mistaken for a refusal by the target.
        if (linkState.crc != linkState.receivedCrc)
            return -2;
    }
    return status == kAck ? 1 : -3;
}

// The data comes without a status byte. The buffer is filled before the CRC is checked, so after
// -2 it holds data that must not be used.
int MasterMotor::read_reply(uint8_t *buffer, int length)
{
    if (readBytes(buffer, length) != length) {
        answerOverdue();
        return -1;
    }
    if (bootloaderInfo.crcActive) {
        if (read_be16(linkState.receivedCrc) <= 0) {
            answerOverdue();
            return -1;
        }
        linkState.crc = 0xFFFF;
        crc16_update_buf(linkState.crc, buffer, static_cast<size_t>(length));
        if (linkState.crc != linkState.receivedCrc)
            return -2;
    }
    return length;
}

// Returns 0 once everything is sent, which says nothing about the target's answer; the caller
// still has to collect that. The tail may be null when tailLength is 0, but the length must not be
// negative, since the CRC loop takes it as a size_t.
int MasterMotor::send_command(char letter, uint32_t address, const uint8_t *tail, int tailLength)
{
    const int width = address_bytes();
    // A reply that came after its wait gave up must not answer this command.
    discardLateAnswers();
    purgeBuffers(1, 1);
    const uint8_t command = static_cast<uint8_t>(letter);
    if (writeBytes(&command, 1) != 1 || write_be(address, width) != width)
        return -1;
    if (tailLength > 0 && writeBytes(tail, static_cast<unsigned>(tailLength)) != tailLength)
        return -1;
    if (bootloaderInfo.crcActive) {
        linkState.crc = 0xFFFF;
        crc16_update(linkState.crc, command);
        // Repeats the byte order of write_be, because the CRC must cover the bytes as they went
        // out: for width 2, address 0x1234 gives 12, then 34.
        for (int i = width - 1; i >= 0; --i)
            crc16_update(linkState.crc, static_cast<uint8_t>(address >> (8 * i)));
        crc16_update_buf(linkState.crc, tail, static_cast<size_t>(tailLength));
        if (write_be16(linkState.crc) <= 0)
            return -1;
    }
    return 0;
}

// Does not wait for an answer: 0 means only that the bytes were handed over.
int MasterMotor::close_link()
{
    purgeBuffers(1, 1);
    const uint8_t command = 'Q';
    if (!bootloaderInfo.crcActive)
        return writeBytes(&command, 1) == 1 ? 0 : -1;
    // The CRC of the lone "Q".
    linkState.crc = 0xAB24;
    const bool sent = writeBytes(&command, 1) == 1;
    return sent && write_be16(linkState.crc) > 0 ? 0 : -1;
}
