#pragma once

// What the end-to-end tests on the pseudo-terminal share beyond the camera fixture: checks of
// what the tool sent.

#include "camera_fixture.h"
#include "e2e_images.h"
#include "tests/support/closing_frames.h"

#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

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
