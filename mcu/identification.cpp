// Identification: the identification command, the device table, the Kinetis
// identification register, and the report of what the boot loader said.
#include "mcu/boot_loader_limits.h"
#include "mcu/master_motor.h"
#include "serial/diagnostics.h"

#include <QThread>

#include <cstdio>
#include <cstring>

namespace {

// Asks the boot loader who it is and turns the reply into bootloaderInfo, which the erase, write
// and read code relies on afterwards. read_mcu_info sends the request, and read_identification
// takes the first byte, chooses a reply layout by its protocol number, and checks the CRC if the
// target uses one. Nearly all fields pass through read_field, which keeps linkState.crc up to
// date, so the reading order is also the CRC order. The tables translate codes into names, for
// print_mcu_info and for warnings, and supply address widths and the ranges left out of
// comparison.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint8_t kIdentify = 'I';

// One row per protocol number the first reply byte can carry. addressBytes and addressDigits are
// independent: protocol 0x08 has 4 address bytes but prints with 4 digits. The digits are a
// minimum width, so a longer address is still printed in full.
struct Protocol {
    int code;
    const char *name;
    int addressBytes;
    int addressDigits; // of printed addresses
};

const Protocol kProtocols[] = {
    {0x01, "HC08", 2, 4},     {0x02, "S08", 2, 4},       {0x03, "large HC08", 2, 4},
    {0x04, "ColdFire", 4, 8}, {0x06, "long S08", 3, 6},  {0x08, "Kinetis_Obsolete", 4, 4},
    {0x09, "Kinetis", 4, 8},  {0x0A, "large S08", 3, 6},
};

// Gives null for a number without a row, for instance 0x05. The three callers each replace it with
// a default.
const Protocol *findProtocol(int code)
{
    for (const Protocol &protocol : kProtocols) {
        if (protocol.code == code)
            return &protocol;
    }
    return nullptr;
}

// Searched in order: the first row with the SDID wins.
const DeviceEntry kDevices[] = {
    {0x000, 0x02, "MC9S08CT16", kNone, kNone},
    {0x002, 0x02, "MC9S08(GB/GT)(32-60), MC1321x", kNone, kNone},
    {0x003, 0x02, "MC9S08(RC/RD/RE)(8/16)", kNone, kNone},
    {0x003, 0x02, "MC9S08(RC/RD/RE/RG)(32-60)", kNone, kNone},
    {0x006, 0x02, "MC3S08RX32", kNone, kNone},
    {0x007, 0x02, "MC3S08RE16", kNone, kNone},
    {0x008, 0x02, "MC9S08AW(16-60)", kNone, kNone},
    {0x009, 0x02, "MC9S08QG(4/8)", kNone, kNone},
    {0x00A, 0x02, "MC9S08JR12", kNone, kNone},
    {0x00C, 0x02, "MC9S08LC(36-60)", kNone, kNone},
    {0x00E, 0x06, "MC9S08(DE/DN/DZ/DV/EN)(16-60)", kNone, kNone},
    {0x010, 0x02, "MC9S08RA16", kNone, kNone},
    {0x011, 0x02, "MC9S08QD(4/8)", kNone, kNone},
    {0x012, 0x02, "MC9S08AC(8/16)", 0xFFBC, 0xFFBE},
    {0x013, 0x06, "MC9S08(EL/SL)(8/16/32)", kNone, kNone},
    {0x014, 0x02, "MC9S08(SG/SH)(4/8)", kNone, kNone},
    {0x015, 0x0A, "MC9S08QE(64/96/128)", kNone, kNone},
    {0x016, 0x02, "MC9S08JM(16-60)", kNone, kNone},
    {0x019, 0x06, "MC9S08(DZ/DV)(96/128)", kNone, kNone},
    {0x01A, 0x02, "MC9S08(SG/SH)(16/32)", kNone, kNone},
    {0x01B, 0x0A, "MC9S08AC(96/128)", 0xFFBC, 0xFFBE},
    {0x01C, 0x02, "MC9S08QE(4/8)", kNone, kNone},
    {0x01D, 0x02, "MC9S08AC(32-60)", kNone, kNone},
    {0x01F, 0x02, "MC9S08QE(16/32), MC1231x", kNone, kNone},
    {0x021, 0x02, "MC9S08LL(8/16)", kNone, kNone},
    {0x025, 0x02, "MC9S08SE(4/8)", kNone, kNone},
    {0x026, 0x06, "MC9S08(LL/LH)(36/64)", 0xFFAC, 0xFFAF},
    {0x027, 0x02, "MC9S08MP(12-16)", kNone, kNone},
    {0x028, 0x0A, "MC1323x", kNone, kNone},
    {0x02B, 0x02, "MC9S08SC4", kNone, kNone},
    {0x030, 0x06, "MC9S08GW(32/64)", kNone, kNone},
    {0x040, 0x02, "MC9S08PT(60/32)", kNone, kNone},
    {0x041, 0x0A, "MC13234", kNone, kNone},
    {0xC01, 0x04, "MCF51EM32 development device", kNone, kNone},
    {0xC02, 0x04, "MCF51EM(256/128)", kNone, kNone},
    {0xC03, 0x04, "MCF51EM32", kNone, kNone},
    {0xC05, 0x04, "MCF51AG(96/128)", kNone, kNone},
    {0xC15, 0x04, "MCF51QE(32/64/128)", kNone, kNone},
    {0xC16, 0x04, "MCF51JM(64/128) CAU disabled", kNone, kNone},
    {0xC17, 0x04, "MCF51JM(64/128) CAU enabled", kNone, kNone},
    {0xC1B, 0x04, "MCF51AC(128/256)", kNone, kNone},
    {0xC2F, 0x04, "MCF51CN(64/128)", kNone, kNone},
    {0x083, 0x04, "MCF52254(AF80)(512)", kNone, kNone},
    {0x086, 0x04, "MCF52252(AF80)(256)", kNone, kNone},
    {0x087, 0x04, "MCF52254(CAF80)(512)", kNone, kNone},
    {0x08A, 0x04, "MCF52252(CAF66)(256)", kNone, kNone},
    {0x08B, 0x04, "MCF52258(AG80,VN80)(512)", kNone, kNone},
    {0x08E, 0x04, "MCF52256(AG80,VN80)(256)", kNone, kNone},
    {0x08F, 0x04, "MCF52258(CAG66,CVN66)(512)", kNone, kNone},
    {0x090, 0x04, "MCF52256(CAG66,CVN66)(256)", kNone, kNone},
    {0x091, 0x04, "MCF52255(CAF80)(512)", kNone, kNone},
    {0x092, 0x04, "MCF52259(CAG80,CVN80)(512)", kNone, kNone},
    {0x093, 0x04, "MCF52268(AG80,VN80)(512)", kNone, kNone},
    {0xFFFFFFFF, 0xFFFF, "unknown derivative", kNone, kNone},
};

// Returned for every Kinetis target whatever its SDID, as the table above is not searched for
// those. With kNone in both range fields, segment_matches compares all bytes.
const DeviceEntry kKinetisDevice = {0, 0x09, "Kinetis", kNone, kNone};

// Indexed by the lowest four bits of the identification register, so 16 entries cover every value;
// code 4 is "48-pin".
const char *const kPackages[16] = {
    "16-pin",  "24-pin",  "32-pin",  "44-pin",   "48-pin",  "64-pin",   "80-pin",  "81-pin",
    "100-pin", "104-pin", "144-pin", "Reserved", "196-pin", "Reserved", "256-pin", "Reserved",
};
// Indexed by the four-bit SRAM code, which only the layouts with an sramHigh supply; code 5 is "16
// kB".
const char *const kSram[16] = {
    "0.5 kB",   "1 kB",     "2 kB",     "4 kB",     "8 kB",     "16 kB",    "32 kB",    "64 kB",
    "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
};
// Indexed by bits 6 to 4 of the register. Used for series 0 when the family digit is outside 1 to
// 7.
const char *const kKFamilyNames[8] = {
    "K1x Family (without tamper)",
    "K2x Family (without tamper)",
    "K3x Family or K1x/K6x Family (with tamper)",
    "K4x Family or K2x Family (with tamper)",
    "K6x Family (without tamper)",
    "K7x Family",
    "K50 and K52 Family",
    "K51 and K53 Family",
};
const char *const kKFamilies[8] = {
    "Reserved",
    "basic",
    "USB",
    "Segment LCD",
    "USB and Segment LCD",
    "USB and ENET",
    "USB and ENET and Graphic LCD",
    "Reserved",
};
const char *const kKSubfamilies[8] = {
    "", "tamper detect", "", "tamper detect", "", "tamper detect", "", "Reserved",
};
const char *const kLFamilies[8] = {
    "elementary",          "basic",    "USB",      "Segment LCD",
    "USB and Segment LCD", "Reserved", "Reserved", "Reserved",
};
const char *const kLSubfamilies[8] = {
    "", "", "", "", "basic analog", "advanced analog", "", "Reserved",
};
const char *const kMFamilies[8] = {
    "Reserved", "without LCD", "Reserved", "Segment LCD",
    "Reserved", "Reserved",    "Reserved", "Reserved",
};
const char *const kMSubfamilies[8] = {
    "Reserved",      "Reserved", "2 AFE enabled", "3 AFE enabled",
    "4 AFE enabled", "Reserved", "Reserved",      "Reserved",
};

// Takes the bits from high down to low, both included: bits(0x25152484, 23, 20) is 1. The field
// must be narrower than 32 bits, since a shift by 32 is undefined.
int bits(uint32_t value, int high, int low)
{
    return static_cast<int>((value >> low) & ((1u << (high - low + 1)) - 1));
}

// Where each field sits in the identification register, per Kinetis series
// (K, L, M); -1: not there.
struct KinetisLayout {
    // Compared with bits 23 to 20 of the register.
    int series;
    // Top bit of a field four bits wide.
    int revisionHigh;
    // Top bit of a field that ends at bit 24: three bits wide for series 0, four for series 1 and
    // 3. The wider field can give 8 to 15, which the description has to allow for.
    int subfamilyHigh;
    // Top bit of a four-bit field, or -1, in which case the SRAM code becomes -1 too and prints as
    // "Unknown".
    int sramHigh;
};

const KinetisLayout kKinetisLayouts[] = {
    {0, 15, 26, -1},
    {1, 15, 27, 19},
    {3, 11, 27, 15},
};

// Splits the register according to the layout of its series. 0x25152484 has series 1, so revision
// is 2, family 2, subfamily 5, SRAM code 5 ("16 kB") and package code 4 ("48-pin").
void decodeKinetis(BootloaderInfo &info)
{
    const uint32_t sdid = info.sdid;
    info.kinetisSeries = bits(sdid, 23, 20);
    for (const KinetisLayout &layout : kKinetisLayouts) {
        if (layout.series != info.kinetisSeries)
            continue;
        info.revision = bits(sdid, layout.revisionHigh, layout.revisionHigh - 3);
        info.kinetisFamily = bits(sdid, 31, 28);
        info.kinetisSubfamily = bits(sdid, layout.subfamilyHigh, 24);
        info.sramCode = layout.sramHigh < 0 ? -1 : bits(sdid, layout.sramHigh, layout.sramHigh - 3);
        info.packageCode = bits(sdid, 3, 0);
        return;
    }
    // No layout matched. The -1 values make the name lookups answer "Unknown", while kinetisSeries
    // keeps the value read. This is not an error: identification goes on with the memory map.
    info.revision = -1;
    info.kinetisFamily = -1;
    info.kinetisSubfamily = -1;
    info.sramCode = -1;
    info.packageCode = -1;
    std::fprintf(diagnosticStream(),
                 "This is not recognized series of Kinetis device. Becareful to use the tool with "
                 "this device.");
}

// Resets everything from the last identification except the three values that come from the
// reply's first byte. Those stay until read_identification overwrites them, so they remain if that
// byte does not arrive.
void clearInfo(BootloaderInfo &info)
{
    const BootloaderInfo cleared;
    const bool readSupported = info.readSupported;
    const int protocolVersion = info.protocolVersion;
    const bool crcActive = info.crcActive;
    info = cleared;
    info.readSupported = readSupported;
    info.protocolVersion = protocolVersion;
    info.crcActive = crcActive;
}

// For protocols that send one pair of sizes for all blocks. erase_area and area_segments look
// sizes up by block index, so blocks 1 to 5 need their own copy; a 0 there would be refused as an
// unusable map.
void copyBlockZeroSizes(BootloaderInfo &info)
{
    for (int i = 1; i < 6; ++i) {
        info.eraseBlockSize[i] = info.eraseBlockSize[0];
        info.writeBlockSize[i] = info.writeBlockSize[0];
    }
}

} // namespace

// Depends on protocolVersion, so it is meaningful only after the first reply byte was read. An
// unknown number counts as 4 bytes.
int MasterMotor::address_bytes()
{
    const Protocol *protocol = findProtocol(bootloaderInfo.protocolVersion);
    return protocol ? protocol->addressBytes : 4;
}

// Also the width used in progress and failure lines and the key for the completion lines; an
// unknown number gives 4.
int MasterMotor::address_digits()
{
    const Protocol *protocol = findProtocol(bootloaderInfo.protocolVersion);
    return protocol ? protocol->addressDigits : 4;
}

const char *MasterMotor::protocol_name(int code)
{
    const Protocol *protocol = findProtocol(code);
    return protocol ? protocol->name : "unknown";
}

// The protocol number decides before the SDID does. The table's last row is the answer when
// nothing matches, so the result is always a valid reference, and callers recognise that row by
// its protocolVersion of 0xFFFF.
const DeviceEntry &MasterMotor::find_device(uint32_t sdid)
{
    const int version = bootloaderInfo.protocolVersion;
    if (version == 0x08 || version == 0x09)
        return kKinetisDevice;
    for (const DeviceEntry &entry : kDevices) {
        if (entry.sdid == sdid)
            return entry;
    }
    return kDevices[sizeof kDevices / sizeof kDevices[0] - 1];
}

const char *MasterMotor::sram_name()
{
    // Only protocol 0x09 has an SRAM code. The range test also catches the -1 of a series without
    // that field.
    const int code = bootloaderInfo.sramCode;
    return bootloaderInfo.protocolVersion == 0x09 && code >= 0 && code < 16 ? kSram[code]
                                                                            : "Unknown";
}

const char *MasterMotor::package_name()
{
    const int version = bootloaderInfo.protocolVersion;
    const int code = bootloaderInfo.packageCode;
    return (version == 0x08 || version == 0x09) && code >= 0 && code < 16 ? kPackages[code]
                                                                          : "Unknown";
}

// Writes the text into the caller's buffer, cut to size if necessary. c goes between the parts: a
// space keeps everything on one line, a newline spreads it over several.
void MasterMotor::kinetis_description(char *text, size_t size, char c)
{
    const BootloaderInfo &info = bootloaderInfo;
    const unsigned rev = static_cast<unsigned>(info.revision);
    const int family = info.kinetisFamily;
    const int subfamily = info.kinetisSubfamily;
    const char *version = info.versionString;
    if (info.protocolVersion == 0x08) {
        std::snprintf(text, size, "Kinetis - Old version of protocol.");
        return;
    }
    switch (info.kinetisSeries) {
    case 0:
        // Family 0 is left out on purpose of the digits form and falls to the older names, chosen
        // by bits 6 to 4. A register of 0x00000010 has family 0 and gives "K2x Family (without
        // tamper)".
        if (family >= 1 && family <= 7 && subfamily >= 0 && subfamily < 8)
            std::snprintf(text, size,
                          "Kinetis K%d%d [%s %s]%c SDID: 0x%08X [%s] rev:%u%c Package: %s.", family,
                          subfamily, kKFamilies[family], kKSubfamilies[subfamily], c, info.sdid,
                          version, rev, c, package_name());
        else
            std::snprintf(text, size, "%s%c SDID:0x%08X [%s] rev:%u%c Package: %s.",
                          kKFamilyNames[bits(info.sdid, 6, 4)], c, info.sdid, version, rev, c,
                          package_name());
        return;
    case 1:
    case 3: {
        // Both series share the formats; this flag picks the letter and the pair of tables.
        const bool l = info.kinetisSeries == 1;
        // The tables have eight entries, but family and subfamily can reach 15 here. Larger values
        // are printed as numbers without a description, which keeps the indexes inside the tables.
        if (family >= 0 && family < 8 && subfamily >= 0 && subfamily < 8)
            std::snprintf(
                text, size,
                "Kinetis %c%d%d [%s %s]%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.",
                l ? 'L' : 'M', family, subfamily, (l ? kLFamilies : kMFamilies)[family],
                (l ? kLSubfamilies : kMSubfamilies)[subfamily], c, info.sdid, version, rev, c,
                sram_name(), c, package_name());
        else
            std::snprintf(text, size,
                          "Kinetis %c%d%d%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.",
                          l ? 'L' : 'M', family, subfamily, c, info.sdid, version, rev, c,
                          sram_name(), c, package_name());
        return;
    }
    case 5:
    case 6:
        std::snprintf(text, size,
                      "Kinetis %cxx%c SDID: 0x%08X [%s] rev:%u%c SRAM: %s%c Package: %s.",
                      info.kinetisSeries == 5 ? 'W' : 'V', c, info.sdid, version, rev, c,
                      sram_name(), c, package_name());
        return;
    default:
        std::snprintf(text, size, "Kinetis - Unknown version.");
    }
}

// The result has two lifetimes. A table name lasts for the whole program; a Kinetis text sits in a
// buffer of the calling thread and is overwritten by that thread's next call. The separator has an
// effect only on Kinetis texts.
const char *MasterMotor::device_description(char separator)
{
    const int version = bootloaderInfo.protocolVersion;
    if (version != 0x08 && version != 0x09)
        return find_device(bootloaderInfo.sdid).name;
    thread_local char text[1024];
    kinetis_description(text, sizeof text, separator);
    return text;
}

// Reads a big-endian number of width bytes and adds it to the CRC. The bytes are taken back out of
// the value, highest first, which is the order on the line: 0x1234 with width 2 adds 0x12, then
// 0x34. A failed read adds nothing.
bool MasterMotor::read_field(uint32_t &destination, int width)
{
    if (read_be(destination, width) <= 0)
        return false;
    if (bootloaderInfo.crcActive) {
        for (int i = width - 1; i >= 0; --i)
            crc16_update(linkState.crc, static_cast<uint8_t>(destination >> (8 * i)));
    }
    return true;
}

// The S08-style reply from the identity bytes to the block sizes. The CRC covers
// each block end as stored, one below the exclusive end on the line.
int MasterMotor::read_blocks_s08(int width)
{
    // width is the size of a block address on the line, 2 or 3 bytes; it does not apply to the
    // fields after the blocks.
    BootloaderInfo &info = bootloaderInfo;
    uint32_t high = 0, low = 0, count = 0;
    if (!read_field(high, 1) || !read_field(low, 1) || !read_field(count, 1))
        return -1;
    // Two bytes hold a 4-bit revision and a 12-bit SDID. The bytes 0x30 and 0x12 give revision 3
    // and SDID 0x012, which the table lists as MC9S08AC(8/16).
    info.revision = static_cast<int>(high >> 4);
    info.sdid = ((high & 0x0F) << 8) | low;
    // Has to come before the loop, because count comes from the line and sets how far the block
    // arrays are written.
    if (count < 1 || count > 6)
        return -1;
    info.blockCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t end = 0;
        // The end is read with read_be, not read_field, which would add the value from the line to
        // the CRC. An end of 0x8000 is stored as 0x7FFF, and the loop below adds 0x7F and 0xFF.
        if (!read_field(info.blockStart[i], width) || read_be(end, width) <= 0)
            return -1;
        info.blockEnd[i] = end - 1;
        if (info.crcActive) {
            for (int b = width - 1; b >= 0; --b)
                crc16_update(linkState.crc, static_cast<uint8_t>(info.blockEnd[i] >> (8 * b)));
        }
    }
    // Vector tables and sizes are 2 bytes each, even where block addresses take 3.
    if (!read_field(info.newVectorTable, 2) || !read_field(info.originalVectorTable, 2) ||
        !read_field(info.eraseBlockSize[0], 2) || !read_field(info.writeBlockSize[0], 2))
        return -1;
    copyBlockZeroSizes(info);
    return 0;
}

// Clears the old record first, so that fields a protocol does not send cannot keep values from an
// earlier target. The buffers are purged before the request goes out; purging after it could drop
// the start of the reply.
int MasterMotor::read_mcu_info()
{
    clearInfo(bootloaderInfo);
    pause(BootLoaderLimits::kIdentifyPauseMs);
    purgeBuffers(1, 1);

    const uint8_t command = kIdentify;
    if (writeBytes(&command, 1) != 1)
        return -1;
    return read_identification();
}

// Expects the request to have been sent already. Returns 0 on success, -1 for a short reply or a
// refused value, and -2 for a CRC that does not match. After a failure bootloaderInfo can be
// partly filled, so its content must not be used.
int MasterMotor::read_identification()
{
    BootloaderInfo &info = bootloaderInfo;
    uint8_t first = 0;
    if (readBytes(&first, 1) != 1)
        return -1;
    // Two flags and the protocol number share this byte: 0xC9 means reading is supported, CRC is
    // on and the protocol is 9. Bits 5 and 4 are ignored.
    info.readSupported = (first & 0x80) != 0;
    info.crcActive = (first & 0x40) != 0;
    info.protocolVersion = first & 0x0F;
    // The CRC covers the request byte as well as the reply, so both are added here, before the
    // first read_field. crcActive must be set by now, because read_field checks it.
    if (info.crcActive) {
        linkState.crc = 0xFFFF;
        crc16_update(linkState.crc, kIdentify);
        crc16_update(linkState.crc, first);
    }

    const int version = info.protocolVersion;
    switch (version) {
    case 0x01: {
        // This protocol sends no count and no SDID: there is one block, and its end is stored as
        // received.
        info.blockCount = 1;
        if (!read_field(info.blockStart[0], 2) || !read_field(info.blockEnd[0], 2) ||
            !read_field(info.newVectorTable, 2) || !read_field(info.originalVectorTable, 2) ||
            !read_field(info.eraseBlockSize[0], 2) || !read_field(info.writeBlockSize[0], 2))
            return -1;
        // These bytes are read directly and not through read_field, so they are added to the CRC
        // by hand below.
        if (readBytes(info.bootloaderData, 8) != 8)
            return -1;
        if (info.crcActive)
            crc16_update_buf(linkState.crc, info.bootloaderData, 8);
        break;
    }
    case 0x02:
    case 0x03:
        if (read_blocks_s08(2) != 0)
            return -1;
        break;
    case 0x06:
    case 0x0A:
        if (read_blocks_s08(3) != 0)
            return -1;
        break;
    case 0x04:
    case 0x08: {
        uint32_t high = 0, low = 0, count = 0;
        if (!read_field(high, 1) || !read_field(low, 1) || !read_field(count, 4))
            return -1;
        info.revision = static_cast<int>(high >> 4);
        info.sdid = ((high & 0x0F) << 8) | low;
        // Protocol 0x08 may report one block only, 0x04 up to six.
        if (count < 1 || count > (version == 0x08 ? 1u : 6u))
            return -1;
        info.blockCount = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (!read_field(info.blockStart[i], 4) || !read_field(info.blockEnd[i], 4))
                return -1;
        }
        if (!read_field(info.newVectorTable, 4) || !read_field(info.originalVectorTable, 4) ||
            !read_field(info.eraseBlockSize[0], 4) || !read_field(info.writeBlockSize[0], 4))
            return -1;
        copyBlockZeroSizes(info);
        break;
    }
    case 0x09: {
        uint32_t count = 0;
        if (!read_field(info.sdid, 4))
            return -1;
        // Fills only descriptive fields; the memory map that follows is read the same way for
        // every series.
        decodeKinetis(info);
        if (!read_field(count, 4) || count < 1 || count > 6)
            return -1;
        info.blockCount = count;
        // Each block brings its own erase and write size in this protocol, so copyBlockZeroSizes
        // is not called.
        for (uint32_t i = 0; i < count; ++i) {
            if (!read_field(info.blockStart[i], 4) || !read_field(info.blockEnd[i], 4) ||
                !read_field(info.eraseBlockSize[i], 4) || !read_field(info.writeBlockSize[i], 4))
                return -1;
        }
        if (!read_field(info.newVectorTable, 4) || !read_field(info.originalVectorTable, 4))
            return -1;
        break;
    }
    default:
        std::fprintf(diagnosticErrorStream(),
                     "\n\nERROR! Unknown protocol version: [0x%02X,0x%02X]! \nCheck AN2295SW for "
                     "update!\n\n",
                     version, 9);
        return -1;
    }

    // Follows the layout-specific part in every protocol and must be read before the CRC, which
    // comes last.
    if (read_version_string() != 0)
        return -1;
    if (info.crcActive) {
        const uint16_t computed = linkState.crc;
        if (read_be16(linkState.receivedCrc) <= 0)
            return -1;
        if (linkState.receivedCrc != computed)
            return -2;
    }

    // A cross-check that only warns: the reported protocol stays in force. SDID 0x00E is listed
    // with 0x06, so a target that reports it with 0x02 gets the warning and is still handled as
    // 0x02.
    if (version == 0x02 || version == 0x06 || version == 0x0A || version == 0x04) {
        const DeviceEntry &entry = find_device(info.sdid);
        // Tested first, because 0xFFFF differs from every reported version and would otherwise be
        // taken for a mismatch.
        if (entry.protocolVersion == 0xFFFF) {
            std::fprintf(diagnosticErrorStream(),
                         "\n\nWARNING! The SDID of the device [0x%03X] is not (yet) "
                         "supported!\nCheck AN2295SW for update!\n\n",
                         info.sdid);
        } else if (entry.protocolVersion != version) {
            // The two texts differ in the width of the SDID only, three digits for protocol 0x04
            // and eight for the rest. Both take the same five arguments in the same order.
            const char *format =
                version == 0x04
                    ? "\n\nWARNING! The protocol version [0x%02X] (%s) does not match the one "
                      "associated\nwith the device with following SDID [0x%03X].\nProtocol "
                      "version for given SDID should be [0x%02X] (%s).\nContinuing with reported "
                      "protocol version anyway.\n\nSomething is screwed up, please report!\n\n\n"
                    : "\n\nWARNING! The protocol version [0x%02X] (%s) does not match the one "
                      "associated\nwith the device with following SDID [0x%08X].\nProtocol "
                      "version for given SDID should be [0x%02X] (%s).\nContinuing with reported "
                      "protocol version anyway.\n\nSomething is screwed up, please report!\n\n\n";
            std::fprintf(diagnosticErrorStream(), format, version, protocol_name(version),
                         info.sdid, entry.protocolVersion, protocol_name(entry.protocolVersion));
        }
    } else if (version == 0x08) {
        std::fprintf(diagnosticErrorStream(),
                     "\n\nWARNING! The The device is using old style of Kinetis protocol. "
                     "Please update device with latest sw of AN2295!");
    }

    // Index 6 lies behind the six blocks a target can report, so loops up to blockCount do not
    // reach it. It is set only when identification succeeds.
    info.blockStart[6] = 0;
    info.blockEnd[6] = 0x3FFFFF;
    return 0;
}

// Reads the record and changes nothing in it. Each protocol prints only what its reply contains,
// since the other fields hold their cleared values. Needs a successful read_identification first.
void MasterMotor::print_mcu_info()
{
    const BootloaderInfo &info = bootloaderInfo;
    const int version = info.protocolVersion;
    // Sizes of block 0. They stand for all blocks except under protocol 0x09, so the Kinetis
    // branch prints the sizes per block instead.
    const int erase = static_cast<int>(info.eraseBlockSize[0]);
    const int write = static_cast<int>(info.writeBlockSize[0]);
    std::fprintf(diagnosticStream(), "\nBootloader protocol version: 0x%02X (%s, ", version,
                 protocol_name(version));
    std::fprintf(diagnosticStream(), "read command ");
    if (!info.readSupported)
        std::fprintf(diagnosticStream(), "NOT ");
    std::fprintf(diagnosticStream(), "supported)\n");
    std::fprintf(diagnosticStream(), "CRC protocol ");
    if (!info.crcActive)
        std::fprintf(diagnosticStream(), "NOT ");
    std::fprintf(diagnosticStream(), "supported)\n");
    std::fprintf(diagnosticStream(), "Bootloader version string: %s\n", info.versionString);

    const auto device = [&] {
        std::fprintf(diagnosticStream(), "System device ID: 0x%03X [%s] rev. %u\n", info.sdid,
                     device_description(' '), static_cast<unsigned>(info.revision));
    };
    // The format must take the block number, the start and the end, in that order. Numbers begin
    // at 1 here, whereas the progress and failure lines of the erase, write and read steps begin
    // at 0.
    const auto blocks = [&](const char *line) {
        std::fprintf(diagnosticStream(), "Number of memory blocks: %u\n", info.blockCount);
        for (uint32_t i = 0; i < info.blockCount; ++i)
            std::fprintf(diagnosticStream(), line, i + 1, info.blockStart[i], info.blockEnd[i]);
    };
    const auto sizes = [&] {
        std::fprintf(diagnosticStream(), "Erase block size: %3d bytes\n", erase);
        std::fprintf(diagnosticStream(), "Write block size: %3d bytes\n", write);
    };
    // The format passed in takes the original table's address as its one argument.
    const auto userTable = [&](const char *original) {
        std::fprintf(diagnosticStream(), original, info.originalVectorTable);
        std::fprintf(diagnosticStream(), "Bootloader user table: 0x%04X\n", info.newVectorTable);
    };

    switch (version) {
    case 0x01:
        std::fprintf(diagnosticStream(), "Available flash memory: 0x%04X-0x%04X\n",
                     info.blockStart[0], info.blockEnd[0]);
        sizes();
        userTable("Original vector table: 0x%04X\n");
        std::fprintf(diagnosticStream(), "Bootloader data (hex): ");
        for (uint8_t byte : info.bootloaderData)
            std::fprintf(diagnosticStream(), "%02x ", byte);
        std::fprintf(diagnosticStream(), "\n");
        break;
    case 0x02:
        device();
        blocks("Memory block #%u: 0x%04X-0x%04X\n");
        sizes();
        std::fprintf(diagnosticStream(), "Original vector table: 0x%04X-0xFFFF\n",
                     info.originalVectorTable);
        // The new table is as long as the original, which runs to 0xFFFF. With the original at
        // 0xFFC0 and the new one at 0xFBC0, the end is 0xFBC0 - 0xFFC0 + 0xFFFF = 0xFBFF; the
        // unsigned difference may wrap on the way without changing the result.
        std::fprintf(diagnosticStream(), "New vector table:      0x%04X-0x%04X\n",
                     info.newVectorTable, info.newVectorTable - info.originalVectorTable + 0xFFFF);
        break;
    case 0x03:
        blocks("Memory block #%u: 0x%04X-0x%04X\n");
        sizes();
        userTable("Original vector table: 0x%04X\n");
        break;
    case 0x06:
    case 0x0A:
        device();
        blocks("Memory block #%u: 0x%06X-0x%06X\n");
        sizes();
        userTable("Original vector table: 0x%04X\n");
        break;
    case 0x04: {
        // For this protocol the field is used as the length of a table at address 0. A value of
        // 0x400 prints 0x00000000-0x000003FF, and 0 means there is no relocated table; testing it
        // first also avoids size - 1 wrapping round.
        const uint32_t size = info.originalVectorTable;
        device();
        blocks("Memory block #%u: 0x%08X-0x%08X\n");
        sizes();
        if (size != 0) {
            std::fprintf(diagnosticStream(), "Original vector table: 0x%08X-0x%08X\n", 0u,
                         size - 1);
            std::fprintf(diagnosticStream(), "New vector table: 0x%08X-0x%08X\n",
                         info.newVectorTable, info.newVectorTable + size - 1);
        } else {
            std::fprintf(diagnosticStream(), "Vector table not relocated\n");
        }
        break;
    }
    case 0x08:
    case 0x09:
        // The newline makes the description spread over several lines, unlike the single line that
        // device() prints.
        std::fprintf(diagnosticStream(), "%s\n", device_description('\n'));
        std::fprintf(diagnosticStream(), "Number of memory blocks: %u\n", info.blockCount);
        for (uint32_t i = 0; i < info.blockCount; ++i) {
            std::fprintf(diagnosticStream(),
                         version == 0x08 ? "Memory block #%u: 0x%08X-0x%08X\nErase block size: "
                                           "%3d bytes\nWrite block size: %3d bytes\n"
                                         : "Memory block #%u: 0x%08X-0x%08X\nErase block size: "
                                           "%3d bytes\nWrite block size: %3d bytes\n\n",
                         i + 1, info.blockStart[i], info.blockEnd[i],
                         static_cast<int>(info.eraseBlockSize[i]),
                         static_cast<int>(info.writeBlockSize[i]));
        }
        // Both tables are shown as 0x400 bytes long, so the last address is the start plus 0x3FF.
        std::fprintf(diagnosticStream(), "Original vector table: 0x%08X-0x%08X\n",
                     info.originalVectorTable, info.originalVectorTable + 0x3FF);
        std::fprintf(diagnosticStream(), "New vector table: 0x%08X-0x%08X\n", info.newVectorTable,
                     info.newVectorTable + 0x3FF);
        break;
    default:
        break;
    }
    std::fflush(diagnosticStream());
}
