#pragma once

#include <cstddef>
#include <cstdint>

// The host's picture of the target memory: per area 4 MiB of data and 4 MiB of
// presence bytes at fixed offsets from the area's base. Areas 0..5 are the memory
// blocks, area 6 the vector area.
//
// The store is allocated zero-filled and data bytes are kept inverted, so that a
// page nobody wrote reads as erased (0xFF) and absent without ever being touched:
// only the pages an image reaches cost memory, and clearing rewrites only those.
class MemoryImage
{
public:
    static constexpr int kAreas = 7;
    static constexpr int kVectorArea = 6;
    static constexpr uint32_t kAreaBytes = 0x400000;

    enum Presence : uint8_t {
        Absent = 0,
        FromImage = 1,
        FromRedirection = 2,
    };

    MemoryImage();
    ~MemoryImage();
    MemoryImage(const MemoryImage &) = delete;
    MemoryImage &operator=(const MemoryImage &) = delete;

    // Every data byte to 0xFF, every presence byte to absent.
    void clear();

    uint8_t data(int area, uint32_t offset) const
    {
        return static_cast<uint8_t>(dataBytes(area)[offset] ^ 0xFF);
    }
    uint8_t presence(int area, uint32_t offset) const { return presenceBytes(area)[offset]; }
    void setData(int area, uint32_t offset, uint8_t value)
    {
        touch(area, offset);
        dataBytes(area)[offset] = static_cast<uint8_t>(value ^ 0xFF);
    }
    void setPresence(int area, uint32_t offset, uint8_t value)
    {
        touch(area, offset);
        presenceBytes(area)[offset] = value;
    }

    // Offsets of the first present byte and one past the last; false when none is present.
    bool presentRange(int area, uint32_t &first, uint32_t &end) const;

private:
    uint8_t *dataBytes(int area) const { return store + size_t(area) * 2 * kAreaBytes; }
    uint8_t *presenceBytes(int area) const { return dataBytes(area) + kAreaBytes; }
    void touch(int area, uint32_t offset)
    {
        if (offset < touchedBegin[area])
            touchedBegin[area] = offset;
        if (offset >= touchedEnd[area])
            touchedEnd[area] = offset + 1;
    }

    uint8_t *store = nullptr;
    // Outside [touchedBegin, touchedEnd) an area is still all zero.
    uint32_t touchedBegin[kAreas];
    uint32_t touchedEnd[kAreas];
};
