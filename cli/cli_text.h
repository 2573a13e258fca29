#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

// Bytes from the camera made safe for a terminal and unambiguous for a script: control
// characters (C0, DEL and C1), bytes that are not valid UTF-8 and the backslash itself are
// written as \xNN; every other character passes unchanged.
QByteArray escapedForTerminal(const QByteArray &bytes);

// Why `text` cannot be written as a serial number (control characters, invalid UTF-8), or an
// empty string when it can.
QString serialTextProblem(const QByteArray &text);

// Writes `bytes` to `stream` and flushes it; false with the reason in `error` when the stream
// could not take them (a closed pipe, a full disk).
bool writeAll(std::FILE *stream, const QByteArray &bytes, QString &error);
inline bool writeStandardOutput(const QByteArray &bytes, QString &error)
{
    return writeAll(stdout, bytes, error);
}

// The bytes of the command-line argument that gave `option` the value `value` (the parser's
// text has been decoded, which would hide bytes that are not valid UTF-8); `value` encoded when
// no argument matches.
QByteArray rawOptionValue(int argc, char *argv[], const QString &option, const QString &value);
