#include "serial.h"

#include "channel.h"

#include <chrono>

void Serial::throwIfStopped() const
{
    if (stopHonoured && stopAsked.load())
        throw JobInterrupted();
}

bool Serial::openPort(QString portName, int baudRate)
{
    return handleSlot && handleSlot->open(portName.toStdString(), baudRate);
}

bool Serial::setBaudRate(int baudRate)
{
    throwIfStopped();
    return handleSlot && handleSlot->setBaudRate(baudRate);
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
    return handleSlot ? handleSlot->write(data, length) : -1;
}

int Serial::readBytes(unsigned char *buffer, int length)
{
    throwIfStopped();
    return handleSlot ? handleSlot->read(buffer, length) : 0;
}

int Serial::purgeBuffers(int transmitMode, int receivePurge)
{
    throwIfStopped();
    if (handleSlot)
        handleSlot->purge(transmitMode, receivePurge);
    return 0;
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
