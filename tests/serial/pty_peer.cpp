#include "pty_peer.h"

#include <QTest>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

PtyPeer::PtyPeer()
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        qFatal("cannot make a pseudo-terminal: %s", strerror(errno));
    slavePath = ptsname(master);
    // Until the channel opens its side, the line would echo and wait for line ends: bytes sent
    // early must stay raw bytes.
    tcgetattr(master, &fresh);
    termios tio = fresh;
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
}

PtyPeer::~PtyPeer()
{
    disappear();
}

void PtyPeer::send(const QByteArray &bytes)
{
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master, bytes.constData() + done, bytes.size() - done);
        if (n > 0) {
            done += n;
        } else {
            pollfd p = {master, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0)
                qFatal("the peer cannot send");
        }
    }
}

QByteArray PtyPeer::receive(int quietMs)
{
    QByteArray got;
    pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, quietMs) > 0 && (p.revents & POLLIN)) {
        char chunk[4096];
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.append(chunk, n);
    }
    return got;
}

termios PtyPeer::settings() const
{
    // On a pseudo-terminal the master sees the settings of the channel's side.
    termios tio = {};
    tcgetattr(master, &tio);
    return tio;
}

void PtyPeer::cook()
{
    tcsetattr(master, TCSANOW, &fresh);
}

void PtyPeer::disappear()
{
    if (master >= 0)
        close(master);
    master = -1;
}

void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}
