#pragma once

#include <QString>
#include <QStringList>

// The lines of one port's reports, without the port that starts them: with several ports the
// lines of the ports interleave.
inline QStringList linesOf(const QString &err, const QString &port)
{
    QStringList own;
    for (const QString &line : err.split('\n'))
        if (line.startsWith(port + ": "))
            own << line.mid(port.size() + 2);
    return own;
}
