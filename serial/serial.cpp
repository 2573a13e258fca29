/*
 * Puts two checks around the exchanges on the bound channel: a stop is looked for before the
 * channel is touched, a lost port after it. Either one leaves by an exception, and only while
 * stops are honoured. Opening, closing and pausing skip both.
 */
#include "serial.h"

#include "channel.h"

#include <chrono>

void Serial::throwIfStopped() const
{
    if (stopHonoured && stopAsked.load())
        throw JobInterrupted();
}

void Serial::throwIfLost() const
{
    if (stopHonoured && handleSlot && handleSlot->lost())
        throw PortLost();
}

bool Serial::openPort(QString portName, int baudRate)
{
    overdueSends = 0;
    return handleSlot && handleSlot->open(portName.toStdString(), baudRate);
}

bool Serial::setBaudRate(int baudRate)
{
    throwIfStopped();
    const bool set = handleSlot && handleSlot->setBaudRate(baudRate);
    throwIfLost();
    return set;
}

int Serial::closePort()
{
    if (handleSlot)
        handleSlot->close();
    return 1;
}

int Serial::writeBytes(const unsigned char *data, unsigned length)
{
    throwIfStopped();
    const int written = handleSlot ? handleSlot->write(data, length) : -1;
    // Checked after the write, so a port that fails during this very call throws instead of
    // returning -1.
    throwIfLost();
    return written;
}

int Serial::readBytes(unsigned char *buffer, int length)
{
    throwIfStopped();
    const int count = handleSlot ? handleSlot->read(buffer, length) : 0;
    throwIfLost();
    return count;
}

int Serial::purgeBuffers(int transmitMode, int receivePurge)
{
    throwIfStopped();
    if (handleSlot)
        handleSlot->purge(transmitMode, receivePurge);
    throwIfLost();
    return 0;
}

void Serial::discardLateAnswers()
{
    throwIfStopped();
    if (overdueSends == 0)
        return;
    // answerOverdue sets the count to 2, so two sends discard and a third returns above.
    --overdueSends;
    if (handleSlot)
        handleSlot->discardLate();
    throwIfLost();
}

SerialPlatform::TimePoint Serial::now() const
{
    return linePlatform->now();
}

void Serial::pause(int ms)
{
    if (ms > 0)
        linePlatform->sleepUntil(linePlatform->now() + std::chrono::milliseconds(ms));
}
