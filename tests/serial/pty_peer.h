#pragma once

#include <QByteArray>

#include <termios.h>

// The far end of a pseudo-terminal: stands in for the camera on the other side of the line.
// The channel under test opens path(); the peer keeps the master side.
class PtyPeer
{
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    QByteArray path() const { return slavePath; }
    void send(const QByteArray &bytes);
    // Everything that arrives until the line has been quiet for quietMs.
    QByteArray receive(int quietMs = 150);
    // The line settings the channel's side has (speed, character format).
    termios settings() const;
    // Gives the line back the settings a new terminal has (echo, line editing, newline
    // translation), which a channel must undo when it opens.
    void cook();
    // The peer hangs up, as a camera or adapter that is unplugged.
    void disappear();

private:
    int master = -1;
    QByteArray slavePath;
    termios fresh = {};
};

// Lets bytes the peer sent reach the channel's input queue.
void settle();
