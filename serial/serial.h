#pragma once

#include <QString>

class SerialChannel;

// The worker's one way to the camera. The port itself lives in a channel slot
// that the run owns and binds here before opening; unbound or closed, every
// operation gives its not-open result.
class Serial
{
public:
    void bindHandleSlot(SerialChannel *slot) { handleSlot = slot; }

    bool openPort(QString portName, int baudRate);
    bool setBaudRate(int baudRate);
    int closePort();
    int writeBytes(const unsigned char *data, unsigned length);
    int readBytes(unsigned char *buffer, int length);
    int purgeBuffers(int transmitMode, int receivePurge);

private:
    SerialChannel *handleSlot = nullptr;
};
