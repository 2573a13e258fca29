#include "channel.h"

#include <cstdio>

// The platform layer is not built yet: no port can be opened.
SerialChannel::~SerialChannel() = default;

bool SerialChannel::open(const std::string &, int)
{
    std::printf("Comport cannot open!!");
    std::fflush(stdout);
    return false;
}

bool SerialChannel::setBaudRate(int) { return false; }
int SerialChannel::close() { return 1; }
int SerialChannel::write(const unsigned char *, unsigned) { return -1; }
int SerialChannel::read(unsigned char *, int) { return 0; }
int SerialChannel::purge(int, int) { return 0; }
