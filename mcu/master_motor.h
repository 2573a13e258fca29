#pragma once

#include "engine/gui_message.h"
#include "mcu/memory_image.h"
#include "serial/serial.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// CRC-16 of every boot-loader exchange: polynomial 0x1021, no reflection, start
// 0xFFFF, computed byte by byte; wider values go most significant byte first.
void crc16_update(uint16_t &crc, uint8_t byte);
void crc16_update16(uint16_t &crc, uint32_t value);
void crc16_update24(uint16_t &crc, uint32_t value);
void crc16_update32(uint16_t &crc, uint32_t value);
void crc16_update_buf(uint16_t &crc, const uint8_t *bytes, size_t count);

// What the boot loader reported about itself and the target's memory map.
struct BootloaderInfo {
    bool readSupported = false;
    int protocolVersion = 0;
    bool crcActive = false;
    // Entry 6 is the vector area.
    uint32_t blockStart[7] = {};
    uint32_t blockEnd[7] = {}; // inclusive
    uint32_t eraseBlockSize[6] = {};
    uint32_t writeBlockSize[6] = {};
    uint32_t newVectorTable = 0;
    // For ColdFire the size of the original table, which starts at address 0.
    uint32_t originalVectorTable = 0;
    uint8_t bootloaderData[8] = {};
    char versionString[40] = {};
    uint32_t blockCount = 0;
    uint32_t sdid = 0;
    int revision = 0;
    int kinetisSeries = 0;
    int kinetisFamily = 0;
    int kinetisSubfamily = 0;
    int sramCode = 0;
    int packageCode = 0;
};

// One known part: the protocol version that belongs to it and the addresses that
// read back differently from what was written.
struct DeviceEntry {
    uint32_t sdid;
    uint16_t protocolVersion;
    const char *name;
    uint32_t skipStart; // 0xFFFFFFFF: nothing skipped
    uint32_t skipEnd;
};

// CRC accumulator of the exchange in progress and the last CRC read from the line.
struct LinkState {
    uint16_t crc = 0xFFFF;
    uint32_t receivedCrc = 0;
};

// Boot-loader client for the main and the motor microcontroller. Its state belongs to the thread
// that runs the programming: each worker runs on a thread of its own, so workers on several
// ports at once never share a link, an identification or a memory image.
class MasterMotor : public virtual Serial, public virtual GUI_Message
{
public:
    static thread_local BootloaderInfo bootloaderInfo;
    static thread_local LinkState linkState;
    static thread_local MemoryImage memoryImage;

    // What an identification record holds whatever the target: its first byte and the zero that
    // ends the version string. The rest of it describes the target's memory.
    static constexpr int kLeastIdentificationBytes = 2;

    // Programs the target that is restarting into its boot loader; true on failure.
    bool program_mcu(const uint8_t *image, int length);
    // Reads back what program_mcu would program and compares, without erasing or writing;
    // true on failure, a difference among them.
    bool verify_mcu(const uint8_t *image, int length);

    // Link.
    int read_be16(uint32_t &destination);
    int read_be24(uint32_t &destination);
    int read_be32(uint32_t &destination);
    int write_be16(uint32_t value);
    int write_be24(uint32_t value);
    int write_be32(uint32_t value);
    int read_version_string();
    int hook_reset();
    int calibrate_speed();
    int close_link();
    // Replies of the erase and write commands (1, -1, -2, -3) and of the read command
    // (length, -1, -2).
    int wait_ack();
    int read_reply(uint8_t *buffer, int length);

    // Identification. read_identification reads the boot loader's answer to the command that
    // read_mcu_info sends: the record, the version string and, with CRC, its CRC.
    int read_mcu_info();
    int read_identification();
    void print_mcu_info();
    static const char *protocol_name(int code);
    static const DeviceEntry &find_device(uint32_t sdid);
    static const char *device_description(char separator);
    static void kinetis_description(char *text, size_t size, char separator);
    static const char *sram_name();
    static const char *package_name();

    // Memory image.
    static void clear_image();
    static int find_block(uint32_t address);
    static bool in_vector_area(uint32_t address);
    static int load_image(const uint8_t *bytes, int length);
    static int redirect_vectors(uint32_t originalTable, uint32_t newTable);
    static bool used_range(int block, uint32_t &first, uint32_t &end);

    // Erase, program and verify.
    int erase_blk(uint32_t address);
    int prg_blk(uint32_t address, int length);
    int read_blk(uint32_t address, int length, uint8_t *buffer);
    int erase_area(int block, uint32_t from, uint32_t to);
    int erase_memory();
    int prg_area(int block, uint32_t from, uint32_t to);
    int prg_memory();
    // What prg_memory programs, read back and compared; the target's flash is left as it is.
    int verify_area(int block, uint32_t from, uint32_t to);
    int verify_memory();

    // Address field width and printed hex digits of the reported protocol version.
    static int address_bytes();
    static int address_digits();

private:
    // One write window's share of the image: from its first to one past its last present byte,
    // at `offset` in its area; `percent` of the area's present bytes come before it.
    struct Segment {
        uint32_t address;
        int length;
        uint32_t offset;
        long percent;
    };
    // How a step names what it could not do to a block.
    struct StepWords {
        const char *verb;
        const char *failed;
        const char *differs;
    };
    static const StepWords kProgramming;
    static const StepWords kReading;

    // Up to the loaded image with its vectors moved: the steps programming and verifying share.
    bool identify_and_load(const uint8_t *image, int length);
    // After programming or verifying with `result`: closes the link, or reports the failure with
    // `failedLine`; true on failure.
    bool end_run(int result, const char *failedLine);
    // False, with the step line, when the image leaves nothing for any memory block.
    bool image_has_data();
    // A segment that could not be written or read back after all its attempts: the lines that
    // say so; -1.
    int cannot(const StepWords &step, int block, uint32_t address);
    // The segments that programming [from, to) of `block` writes, in address order; false when
    // the range or the block's write size does not allow any.
    bool area_segments(int block, uint32_t from, uint32_t to, const StepWords &step,
                       std::vector<Segment> &segments);
    // Compares a segment read back with the image, outside the device's skip range; false, with
    // the lines that name the first difference, when they differ.
    bool segment_matches(int block, const Segment &segment, const uint8_t *readBack,
                         const StepWords &step);
    int read_be(uint32_t &destination, int width);
    int write_be(uint32_t value, int width);
    // One identification field, fed to the CRC as received.
    bool read_field(uint32_t &destination, int width);
    int read_blocks_s08(int width);
    int send_command(char letter, uint32_t address, const uint8_t *tail, int tailLength);
    // The step line of a failure at one address of a memory block.
    void failedAt(const QString &what, int block, uint32_t address);
};
