#pragma once

// What the end-to-end tests share beyond the camera fixture: images, their files, and checks of
// what the tool sent.

#include "camera_fixture.h"
#include "tests/support/closing_frames.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// A camera with these faults, separated by blanks.
inline camsim::Options withFaults(const QString &faults)
{
    camsim::Options options;
    for (const QString &fault : faults.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    return options;
}

// "AA AA 80 80"
inline QString hex(const std::vector<uint8_t> &bytes)
{
    QStringList out;
    for (uint8_t b : bytes)
        out << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return out.join(QLatin1Char(' '));
}

inline bool startsWith(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &head)
{
    return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// How often `frame` occurs in all the tool sent.
inline int timesSent(const CameraFixture &camera, const std::vector<uint8_t> &frame)
{
    const std::vector<uint8_t> all = camera.sentBytes();
    int count = 0;
    for (auto at = all.begin();
         (at = std::search(at, all.end(), frame.begin(), frame.end())) != all.end(); ++at)
        ++count;
    return count;
}

// The run's six closing frames must follow every outcome.
inline void verifyClosingFrames(const CameraFixture &camera)
{
    QVERIFY(camera.closingFramesTaken());
    const auto sent = camera.sent();
    const size_t count = std::size(kClosingFrames);
    QVERIFY(sent.size() >= count);
    for (size_t i = 0; i < count; ++i)
        QCOMPARE(hex(sent[sent.size() - count + i].bytes), QString(kClosingFrames[i]));
}
