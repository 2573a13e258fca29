#pragma once

// What every end-to-end test shares, whichever camera it runs on: images, their files, the
// simulated camera's settings, and bytes as text.

#include "sim/simulator.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <vector>

// `size` pseudo-random bytes; the seed tells images apart.
inline QByteArray makeImage(int size, uint32_t seed)
{
    QByteArray image(size, Qt::Uninitialized);
    uint32_t x = seed;
    for (char &c : image) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return image;
}

// The file `name` in `dir` with these bytes; a test that cannot write it cannot go on.
inline QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

inline QString writeFile(const QTemporaryDir &dir, const QString &name,
                         const std::vector<uint8_t> &bytes)
{
    return writeFile(
        dir, name,
        QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())));
}

// "AA AA 80 80"
inline QString hex(const std::vector<uint8_t> &bytes)
{
    QStringList out;
    for (uint8_t b : bytes)
        out << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return out.join(QLatin1Char(' '));
}

// A camera with these faults and chip options, separated by blanks: "dsp.ready-ms=3000" is an
// option (a '=' before any ':'), "dsp-chunk:refuse:3" a fault.
inline camsim::Options cameraWith(const QString &settings)
{
    camsim::Options options;
    for (const QString &s : settings.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const int colon = s.indexOf(QLatin1Char(':'));
        const int equals = s.indexOf(QLatin1Char('='));
        if (colon < 0 || (equals >= 0 && equals < colon))
            camsim::addChipOption(options, s.toStdString());
        else
            options.faults.push_back(camsim::parseFault(s.toStdString()));
    }
    return options;
}
