/*
 * Plays a chip's boot loader on the simulated serial line, with a flash image that erases and
 * programs as real flash does. Option texts laid over a preset become one checked
 * BootLoaderConfig, which fixes the identification record, the request lengths and the memory. A
 * reset leads to a reset acknowledge, its echo from the host, calibration pulses and then
 * requests, and state_.phase decides which bytes count. Bytes gather in input_, process() takes
 * them from the front, and answers go out through faults_, which can refuse, delay or spoil them.
 * While busy_ runs, further bytes wait in input_.
 */
#include "sim/boot_loader.h"

#include "sim/options.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace camsim {

namespace {

// Answers a calibration pulse and a finished erase or write. The reset acknowledge is set apart
// from it, in config_.resetAck, although its default has the same value.
constexpr std::uint8_t ack = 0xFC;
// Sent in place of an answer when a fault refuses an exchange, and by refuse() for a request that
// breaks a rule.
constexpr std::uint8_t refusal = 0xFE;
// Counts as a calibration pulse while calibrating and in Ready as well, so a host may go on
// pulsing after the lock.
constexpr std::uint8_t pulseByte = 0x00;
// The bytes a host takes for a reset acknowledge: noise never holds them.
const Bytes acknowledgeLike{0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
constexpr std::size_t maxTransfer = 255;
// Memory the model holds at most: the state file spans it.
constexpr std::uint32_t addressLimit = 0x1000000;
// Stands for an option the user left alone. It is compared by content, so typing the word as a
// value has the same effect as leaving the option out.
const char notFromPreset[] = "preset";

// Starting values that single options may then replace. The data bytes, calibration pulse and
// reset acknowledge are not here, as their defaults are the same for each preset.
struct Preset {
    const char *name;
    int protocol;
    bool crc;
    bool read;
    std::uint32_t sdid;
    int revision;
    std::vector<MemoryBlock> blocks;
    std::uint32_t eraseSize, writeSize, newVectors, vectors;
    const char *version;
};

// Plausible parts of each family, the boot loader at the top (S08, HC08) or the bottom
// (ColdFire, Kinetis) of the flash and outside the map.
const Preset presets[] = {
    {"hc08",
     0x01,
     false,
     true,
     0x000,
     0,
     {{0x8000, 0xFBFF}},
     128,
     64,
     0xFBC0,
     0xFFDC,
     "TNX-HC08 1.4"},
    {"s08", 0x02, true, true, 0x01F, 1, {{0x8000, 0xFBFF}}, 512, 64, 0xFBC0, 0xFFC0, "TNX-S08 2.1"},
    {"large-s08",
     0x0A,
     true,
     true,
     0x015,
     1,
     {{0x8000, 0xFBFF}, {0x10000, 0x1FFFF}},
     1024,
     64,
     0xFB80,
     0xFFC0,
     "TNX-S08L 2.1"},
    {"coldfire",
     0x04,
     true,
     true,
     0xC15,
     1,
     {{0x0800, 0x1FFFF}},
     1024,
     128,
     0x0800,
     0x0400,
     "TNX-CFV1 1.3"},
    {"kinetis",
     0x09,
     true,
     true,
     0x20001015,
     0,
     {{0x4000, 0x1FFFF}},
     2048,
     128,
     0x4000,
     0x0000,
     "TNX-K20 1.0"},
};

// Address field width by protocol version; 0 for a version no boot loader speaks.
int widthOf(int protocol)
{
    // The width sizes the address in E, W and R requests as well as the block fields of the
    // record. Zero makes check() reject the configuration, so a BootLoader that got built has a
    // width of 2, 3 or 4.
    switch (protocol) {
    case 0x01:
    case 0x02:
    case 0x03:
        return 2;
    case 0x06:
    case 0x0A:
        return 3;
    case 0x04:
    case 0x08:
    case 0x09:
        return 4;
    }
    return 0;
}

// The early return for width 4 relies on callers passing values that came from 32 bits. For width
// 2 the limit is 0x10000, so 0xFFFF fits and 0x10000 does not.
bool fits(std::uint64_t value, int width)
{
    return width >= 4 || value < (std::uint64_t(1) << (8 * width));
}

// Appends the low `width` bytes with the highest first: 0x1234 at width 2 gives 0x12, 0x34. Higher
// bits are dropped silently, which is why check() tests the ranges beforehand.
void put(Bytes &bytes, std::uint32_t value, int width)
{
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        bytes.push_back(std::uint8_t(value >> shift));
}

std::string hexNumber(std::uint32_t value)
{
    // Eight digits and the closing zero need 9 characters at most.
    char text[12];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The prefix starts the exchange names that faults refer to and names the saved state file. Any
// other route is a programming error, hence logic_error and not the invalid_argument of a bad
// option.
std::string prefixOf(Route route)
{
    switch (route) {
    case Route::MasterBootLoader:
        return "master";
    case Route::MotorBootLoader:
        return "motor";
    default:
        throw std::logic_error("no boot loader behind route " + std::string(routeName(route)));
    }
}

// Completes the note on ignored bytes, so each text has to read well after "bytes ignored: ".
const char *waitingFor(BootLoaderPhase phase)
{
    switch (phase) {
    case BootLoaderPhase::Off:
        return "running the application";
    case BootLoaderPhase::Starting:
        return "starting up";
    case BootLoaderPhase::Announced:
        return "waiting for its acknowledge to come back";
    case BootLoaderPhase::Calibrating:
        return "waiting for calibration pulses";
    case BootLoaderPhase::Ready:
        return "starting no command";
    case BootLoaderPhase::Closed:
        return "closed";
    }
    return "?";
}

// Option values, each error naming the option.
class OptionReader
{
public:
    // The option function is kept by reference and must outlive the reader. bootLoaderConfig()
    // keeps to this, since its reader ends before its parameter does.
    OptionReader(std::string chip, const std::function<std::string(const std::string &)> &option)
        : chip_(std::move(chip)), option_(option)
    {
    }

    // False when the option is left to the preset.
    bool given(const std::string &name) const { return option_(name) != notFromPreset; }
    std::string text(const std::string &name) const { return option_(name); }

    // 0x followed by hex digits, or decimal digits.
    std::uint32_t number(const std::string &name, const std::string &text) const
    {
        // A bare "0x" is too short to count as hex and then fails as decimal, because x is no
        // decimal digit.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        const std::string allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        // The digit limits keep std::stoull from overflowing, and the character test shuts out the
        // signs and spaces it would accept. Ten decimal digits can still exceed 32 bits, as
        // 9999999999 does, so the value is tested again below.
        if (digits.empty() || digits.size() > (hex ? 8u : 10u) ||
            digits.find_first_not_of(allowed) != std::string::npos)
            throw bad(name, text, "not a number (0x... or decimal)");
        const unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
        if (value > 0xFFFFFFFFull)
            throw bad(name, text, "more than 32 bits");
        return std::uint32_t(value);
    }
    std::uint32_t number(const std::string &name) const { return number(name, text(name)); }

    bool onOff(const std::string &name) const
    {
        const std::string value = text(name);
        if (value != "on" && value != "off")
            throw bad(name, value, "neither on nor off");
        return value == "on";
    }

    // Returns the exception and leaves the throw to the caller, so that the compiler sees where
    // control ends.
    std::invalid_argument bad(const std::string &name, const std::string &value,
                              const std::string &why) const
    {
        return std::invalid_argument(chip_ + "." + name + "=" + value + ": " + why);
    }
    std::invalid_argument bad(const std::string &why) const
    {
        return std::invalid_argument(chip_ + ": " + why);
    }

private:
    std::string chip_;
    const std::function<std::string(const std::string &)> &option_;
};

// Splits at commas and checks form only; check() judges order, range and overlap once the protocol
// is known.
std::vector<MemoryBlock> parseMap(const OptionReader &reader)
{
    const std::string text = reader.text("map");
    std::vector<MemoryBlock> blocks;
    // The <= gives an empty text or a trailing comma one more round with an empty range, which has
    // no dash and is rejected. For "0x8000-0xFBFF,0x10000-0x1FFFF" the comma is at 13, the second
    // range starts at 14 and ends at 29, and 30 ends the loop.
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string range = text.substr(from, comma - from);
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos)
            throw reader.bad("map", text, "a block is START-END");
        blocks.push_back({reader.number("map", range.substr(0, dash)),
                          reader.number("map", range.substr(dash + 1))});
        from = comma + 1;
    }
    return blocks;
}

// Looks at the merged result, because values that are valid alone may clash. The kinetis preset
// with protocol=0x02, for example, also needs a smaller map and a shorter sdid. The rest of the
// code relies on these limits and does not test them again.
void check(const BootLoaderConfig &c, const OptionReader &reader)
{
    const int width = widthOf(c.protocol);
    if (!width)
        throw reader.bad("protocol", hexNumber(std::uint32_t(c.protocol)),
                         "not one of 0x01, 0x02, 0x03, 0x04, 0x06, 0x08, 0x09, 0x0A");
    // The record of 0x01 has no block count and writes just blocks[0], so a second block could not
    // be told to the host.
    const bool oneBlock = c.protocol == 0x01 || c.protocol == 0x08;
    if (c.blocks.empty() || c.blocks.size() > (oneBlock ? 1u : 6u))
        throw reader.bad(oneBlock ? "this protocol has exactly one memory block"
                                  : "the memory map has 1 to 6 blocks");
    // Records of versions 02, 03, 06 and 0A carry each block's end exclusive.
    const bool exclusiveEnds = width < 4 && c.protocol != 0x01;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
        const MemoryBlock &b = c.blocks[i];
        // Ends are inclusive, so start == end is a block of one byte. The upper limit also bounds
        // the image that memory() builds.
        if (b.start > b.end || b.end >= addressLimit)
            throw reader.bad("memory block " + hexNumber(b.start) + "-" + hexNumber(b.end) +
                             " is empty or ends above " + hexNumber(addressLimit - 1));
        // With two-byte fields an end of 0xFFFF passes for 0x01 but not for 0x02, which would have
        // to send 0x10000. The sum is made in 64 bits so that it cannot wrap.
        if (!fits(std::uint64_t(b.end) + (exclusiveEnds ? 1 : 0), width))
            throw reader.bad("memory block " + hexNumber(b.start) + "-" + hexNumber(b.end) +
                             " does not fit the record's " + std::to_string(width) +
                             "-byte fields");
        // Comparing with the earlier blocks covers each pair once, and the blocks may come in any
        // order. Both ends are inclusive, so a shared address counts as an overlap. blockOf()
        // needs this to have one answer per address.
        for (std::size_t j = 0; j < i; ++j) {
            if (b.start <= c.blocks[j].end && c.blocks[j].start <= b.end)
                throw reader.bad("memory blocks overlap");
        }
    }
    // The record's vector and size fields are 16 bits wide below protocol 04.
    const int fieldWidth = width < 4 ? 2 : 4;
    // Zero must not get through: erase() takes a remainder by eraseSize and write() divides by
    // writeSize.
    if (c.eraseSize == 0 || c.writeSize == 0 || !fits(c.eraseSize, fieldWidth) ||
        !fits(c.writeSize, fieldWidth))
        throw reader.bad("erase and write block sizes are 1 to " + std::to_string((1u << 16) - 1) +
                         " here");
    if (!fits(c.newVectors, fieldWidth) || !fits(c.vectors, fieldWidth))
        throw reader.bad("the vector tables do not fit the record's 2-byte fields");
    // Other records with an identifier put its top four bits in one byte with the revision, so
    // anything above 0xFFF would be cut off. 0x09 sends all 32 bits.
    if (c.protocol != 0x09 && c.sdid > 0xFFF)
        throw reader.bad("sdid", hexNumber(c.sdid), "more than 12 bits for this protocol");
    if (c.revision < 0 || c.revision > 15)
        throw reader.bad("revision", std::to_string(c.revision), "not 0 to 15");
}

} // namespace

int BootLoaderConfig::addressWidth() const
{
    return widthOf(protocol);
}

// Both ends belong to the block. An address between blocks gives -1, which callers must test
// before they use the result as an index.
int BootLoaderConfig::blockOf(std::uint32_t address) const
{
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].start <= address && address <= blocks[i].end)
            return int(i);
    }
    return -1;
}

std::vector<ChipOption> bootLoaderOptions()
{
    return {
        {"preset", "hc08, s08, large-s08, coldfire or kinetis: the options left at preset", "s08"},
        {"protocol",
         "protocol version: 0x01 HC08, 0x02 S08, 0x03 large HC08, 0x04 ColdFire, 0x06 long S08, "
         "0x08 old Kinetis, 0x09 Kinetis, 0x0A large S08",
         notFromPreset},
        {"crc", "on or off: a CRC after every request but I and after every reply", notFromPreset},
        {"read", "on or off: the read command", notFromPreset},
        {"sdid", "the device identifier: 12 bits, the 32-bit register for 0x09", notFromPreset},
        {"revision", "the chip's revision, 0 to 15", notFromPreset},
        {"map", "the memory blocks START-END[,START-END...], ends inclusive", notFromPreset},
        {"erase", "the erase block size in bytes", notFromPreset},
        {"write", "the write block size in bytes", notFromPreset},
        {"new-vectors", "where the boot loader puts the application's vectors", notFromPreset},
        {"vectors", "the original vector table; for 0x04 and 0x08 its size", notFromPreset},
        {"data", "0x01: the 8 boot-loader data bytes as 16 hex digits", "0000000000000000"},
        {"version", "the version string", notFromPreset},
        {"calibrate", "the calibration pulse it answers first, from 1, or never", "1"},
        {"reset-ack", "the reset acknowledge it sends", "0xFC"},
    };
}

// Fills the configuration from the preset first, lays the given options over it and checks the
// whole last, so the order in which options were given does not matter. A wrong value throws
// std::invalid_argument naming the chip.
BootLoaderConfig bootLoaderConfig(const std::string &chip,
                                  const std::function<std::string(const std::string &)> &option)
{
    const OptionReader reader(chip, option);
    const std::string presetName = reader.text("preset");
    const auto preset = std::find_if(std::begin(presets), std::end(presets),
                                     [&](const Preset &p) { return presetName == p.name; });
    if (preset == std::end(presets))
        throw reader.bad("preset", presetName, "not hc08, s08, large-s08, coldfire or kinetis");

    BootLoaderConfig c;
    c.protocol = preset->protocol;
    c.crc = preset->crc;
    c.read = preset->read;
    c.sdid = preset->sdid;
    c.revision = preset->revision;
    c.blocks = preset->blocks;
    c.eraseSize = preset->eraseSize;
    c.writeSize = preset->writeSize;
    c.newVectors = preset->newVectors;
    c.vectors = preset->vectors;
    c.version = preset->version;

    if (reader.given("protocol"))
        c.protocol = int(reader.number("protocol"));
    if (reader.given("crc"))
        c.crc = reader.onOff("crc");
    if (reader.given("read"))
        c.read = reader.onOff("read");
    if (reader.given("sdid"))
        c.sdid = reader.number("sdid");
    // Cutting at 16 keeps a huge number from turning negative as an int, while 16 itself still
    // fails the range check in check().
    if (reader.given("revision"))
        c.revision = int(std::min<std::uint32_t>(reader.number("revision"), 16));
    if (reader.given("map"))
        c.blocks = parseMap(reader);
    if (reader.given("erase"))
        c.eraseSize = reader.number("erase");
    if (reader.given("write"))
        c.writeSize = reader.number("write");
    if (reader.given("new-vectors"))
        c.newVectors = reader.number("new-vectors");
    if (reader.given("vectors"))
        c.vectors = reader.number("vectors");
    if (reader.given("version"))
        c.version = reader.text("version");

    // Read and checked for each protocol, though only the record of 0x01 carries these bytes.
    const std::string data = reader.text("data");
    if (data.size() != 16 || data.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw reader.bad("data", data, "not 16 hex digits");
    for (std::size_t i = 0; i < c.data.size(); ++i)
        c.data[i] = std::uint8_t(std::stoul(data.substr(2 * i, 2), nullptr, 16));

    const std::string calibrate = reader.text("calibrate");
    // Zero stands for never inside the configuration, so a written 0 has to be rejected below. A
    // number too big for int turns negative and fails the same test.
    c.calibratePulses = calibrate == "never" ? 0 : int(reader.number("calibrate", calibrate));
    if (calibrate != "never" && (c.calibratePulses < 1 || c.calibratePulses > 1000))
        throw reader.bad("calibrate", calibrate, "not 1 to 1000 or never");
    const std::uint32_t resetAck = reader.number("reset-ack");
    if (resetAck > 0xFF)
        throw reader.bad("reset-ack", reader.text("reset-ack"), "not a byte");
    c.resetAck = std::uint8_t(resetAck);

    check(c, reader);
    return c;
}

// Bitwise CRC with polynomial 0x1021, highest bit first, with no reflection and no final
// inversion. From a start value of 0 the byte 0x01 becomes 0x0100, seven shifts make it 0x8000,
// and the eighth pushes the top bit out and leaves 0x1021.
std::uint16_t crc16(const Bytes &bytes, std::uint16_t crc)
{
    for (std::uint8_t byte : bytes) {
        crc ^= std::uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

IdentificationRecord identificationRecord(const BootLoaderConfig &c)
{
    // What is sent, and what the CRC covers: the same but for the S08-style block ends.
    Bytes sent, covered{'I'};
    // Fields go through here so that both copies stay in step; the exclusive block ends are the
    // one place that writes them apart.
    const auto both = [&](std::uint32_t value, int width) {
        put(sent, value, width);
        put(covered, value, width);
    };
    // One byte carries the version and two flags: the s08 preset gives 0x80 | 0x40 | 0x02 = 0xC2.
    both(std::uint32_t((c.read ? 0x80 : 0) | (c.crc ? 0x40 : 0) | c.protocol), 1);
    // The revision takes the upper four bits and the identifier's top four bits the lower. The
    // coldfire preset, revision 1 and sdid 0xC15, gives 0x1C here and 0x15 in the byte after it.
    const std::uint32_t identityHigh = std::uint32_t(c.revision << 4) | ((c.sdid >> 8) & 0x0F);
    const std::uint32_t count = std::uint32_t(c.blocks.size());
    switch (c.protocol) {
    case 0x01:
        both(c.blocks[0].start, 2);
        both(c.blocks[0].end, 2);
        both(c.newVectors, 2);
        both(c.vectors, 2);
        both(c.eraseSize, 2);
        both(c.writeSize, 2);
        for (std::uint8_t byte : c.data)
            both(byte, 1);
        break;
    case 0x02:
    case 0x03:
    case 0x06:
    case 0x0A: {
        const int width = c.addressWidth();
        both(identityHigh, 1);
        both(c.sdid & 0xFF, 1);
        both(count, 1);
        for (const MemoryBlock &b : c.blocks) {
            both(b.start, width);
            // The host gets the address after the block while the CRC covers the last address in
            // it: for the s08 preset 0xFC00 is sent and 0xFBFF covered. A host has to subtract one
            // before it checks the CRC.
            put(sent, b.end + 1, width);
            put(covered, b.end, width);
        }
        both(c.newVectors, 2);
        both(c.vectors, 2);
        both(c.eraseSize, 2);
        both(c.writeSize, 2);
        break;
    }
    case 0x04:
    case 0x08:
        both(identityHigh, 1);
        both(c.sdid & 0xFF, 1);
        both(count, 4);
        for (const MemoryBlock &b : c.blocks) {
            both(b.start, 4);
            both(b.end, 4);
        }
        both(c.newVectors, 4);
        both(c.vectors, 4);
        both(c.eraseSize, 4);
        both(c.writeSize, 4);
        break;
    case 0x09:
        both(c.sdid, 4);
        both(count, 4);
        for (const MemoryBlock &b : c.blocks) {
            both(b.start, 4);
            both(b.end, 4);
            // In this layout the sizes are repeated in each block's entry, here with the same
            // values, instead of following the vectors once.
            both(c.eraseSize, 4);
            both(c.writeSize, 4);
        }
        both(c.newVectors, 4);
        both(c.vectors, 4);
        break;
    }
    for (char ch : c.version)
        both(std::uint8_t(ch), 1);
    // Ends the version string, which has no length field.
    both(0, 1);
    return {sent, crc16(covered)};
}

// A bad option throws out of the constructor, so no half-configured chip goes on the line. The
// delay function given to faults_ is hold(), so a delayed answer also keeps later requests
// waiting.
BootLoader::BootLoader(Route route, const ChipSetup &setup)
    : route_(route), prefix_(prefixOf(route)), line_(setup.line),
      config_(bootLoaderConfig(routeName(route),
                               [&setup](const std::string &name) { return setup.option(name); })),
      faults_(setup.faults, setup.line, *this, acknowledgeLike,
              [this](int ms, std::function<void()> answer) { hold(ms, std::move(answer)); }),
      startup_(setup.line), busy_(setup.line), requestGap_(setup.line)
{
    // Faults for other chips are passed over by their prefix. For this chip a fault that could
    // have no effect is an error, as a test using it would prove nothing.
    for (const Fault &fault : setup.options.faults) {
        if (fault.mode == FaultMode::BadCrc && !config_.crc &&
            fault.exchange.rfind(prefix_ + "-", 0) == 0)
            throw std::invalid_argument(fault.exchange + ":bad-crc needs " + name() +
                                        ".crc=on: without CRC there is none to spoil");
    }
    // An old application: neither erased nor all zero, so that writing without erasing shows.
    for (const MemoryBlock &b : config_.blocks) {
        Bytes bytes(std::size_t(b.end - b.start) + 1);
        // Only the low address byte matters, so the pattern repeats every 256 bytes: 0x8000 holds
        // 0x5A, 0x80A5 holds 0xFF and 0x805A holds 0x00.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t((b.start + i) ^ 0x5A);
        flash_.push_back(std::move(bytes));
    }
}

// Describes the chip before one exists: the exchanges faults can name, the options, and how to
// make it. The factory runs later, so it captures the route by value.
ChipType BootLoader::type(Route route)
{
    const std::string p = prefixOf(route);
    std::vector<std::string> exchanges;
    for (const char *what : {"reset-ack", "calibrate", "ident", "erase", "write", "read"})
        exchanges.push_back(p + "-" + what);
    ChipType type{route, exchanges, bootLoaderOptions(),
                  [route](const ChipSetup &setup) -> std::unique_ptr<Component> {
                      if (route == Route::MasterBootLoader)
                          return std::make_unique<MasterBootLoader>(setup);
                      return std::make_unique<MotorBootLoader>(setup);
                  }};
    // Lists the exchanges whose answer can be spoilt. The reset acknowledge and the calibration
    // answer are single bytes without a CRC, so they have no entry.
    type.spoils = {{p + "-ident", {FaultMode::BadCrc}},
                   {p + "-erase", {FaultMode::BadCrc}},
                   {p + "-write", {FaultMode::BadCrc}},
                   {p + "-read", {FaultMode::BadCrc, FaultMode::WrongByte}}};
    return type;
}

// Cancelling busy_ drops an erase or write still being held, so it neither changes the flash nor
// answers after the reset. Flash contents and the counters of erases, writes and reads carry over.
// The acknowledge is not sent here but by the timer that routed() starts.
void BootLoader::reset()
{
    startup_.cancel();
    busy_.cancel();
    requestGap_.cancel();
    input_.clear();
    state_.phase = BootLoaderPhase::Starting;
    state_.pulses = 0;
    ++state_.resets;
    ackSent_ = 0;
    note("reset into the boot loader");
}

// Being routed is itself a reset for the master's boot loader. The motor's waits for a Reset event
// into boot mode, so routing to it while its application runs starts nothing.
void BootLoader::routed()
{
    if (route_ == Route::MasterBootLoader)
        reset();
    // Once per reset, and never the instant the line arrives.
    if (state_.phase == BootLoaderPhase::Starting && !startup_.pending())
        startup_.start(BootLoaderTiming::startupMs, [this] { announce(); });
}

void BootLoader::onEvent(const Event &event)
{
    if (event.kind != Event::Kind::Reset)
        return;
    if (event.mode == BootMode::BootLoader) {
        reset();
        return;
    }
    // The same clean-up as in reset(), but the chip ends in Off, where process() ignores what
    // arrives. Without it a running timer could still announce or answer from the application.
    startup_.cancel();
    busy_.cancel();
    requestGap_.cancel();
    input_.clear();
    state_.phase = BootLoaderPhase::Off;
    note("reset into the application");
}

void BootLoader::saveState(const StateDir &dir) const
{
    dir.write(prefix_ + ".bin", memory());
}

// Lays the blocks out by address from 0 to the highest block end, with zeros in the gaps. For the
// large-s08 preset that is 0x20000 bytes, zero below 0x8000 and from 0xFC00 to 0xFFFF.
Bytes BootLoader::memory() const
{
    std::uint32_t top = 0;
    for (const MemoryBlock &b : config_.blocks)
        top = std::max(top, b.end);
    Bytes bytes(std::size_t(top) + 1, 0x00);
    for (std::size_t i = 0; i < flash_.size(); ++i)
        std::copy(flash_[i].begin(), flash_[i].end(), bytes.begin() + config_.blocks[i].start);
    return bytes;
}

// A refused exchange still sends a byte and moves on to Announced. Since ackSent_ holds what
// really went out, the host locks by echoing that byte, be it the refusal or the configured
// acknowledge.
void BootLoader::announce()
{
    const auto send = [this](std::uint8_t byte) {
        ackSent_ = byte;
        state_.phase = BootLoaderPhase::Announced;
        note("reset acknowledge " + hexNumber(byte));
        line_.send(*this, {byte});
    };
    faults_.exchange(
        prefix_ + "-reset-ack", [send] { send(refusal); },
        [this, send](Spoil) { send(config_.resetAck); });
}

// Takes the whole delivery, even while busy; what cannot be used yet stays in input_ for a later
// process().
std::size_t BootLoader::onBytes(const Bytes &bytes)
{
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    process();
    return bytes.size();
}

// Uses up input_ from the front until it is empty, an answer is being held, or a request lacks
// bytes. One delivery may pass through several phases, such as an echo, a pulse and a request in a
// row, so the phase is looked up anew for each step.
void BootLoader::process()
{
    std::size_t ignored = 0;
    BootLoaderPhase ignoredIn = state_.phase;
    const auto ignore = [&] {
        // The phase of the first ignored byte is kept for the note, as a later byte of the same
        // delivery may change it.
        if (!ignored)
            ignoredIn = state_.phase;
        ++ignored;
        input_.erase(input_.begin());
    };
    bool partial = false; // a request still coming
    while (!partial && !busy_.pending() && !input_.empty()) {
        const std::uint8_t byte = input_.front();
        switch (state_.phase) {
        case BootLoaderPhase::Announced:
            if (byte != ackSent_) {
                ignore();
                break;
            }
            input_.erase(input_.begin());
            state_.phase = BootLoaderPhase::Calibrating;
            note("locked: its acknowledge came back");
            break;
        case BootLoaderPhase::Calibrating:
            if (byte != pulseByte) {
                ignore();
                break;
            }
            input_.erase(input_.begin());
            pulse();
            break;
        case BootLoaderPhase::Ready:
            if (byte == pulseByte || byte == 'I' || byte == 'E' || byte == 'W' || byte == 'R' ||
                byte == 'Q') {
                // False leaves the incomplete request at the front of input_, and the loop must
                // then stop or it would look at the same bytes forever.
                partial = !request();
            } else {
                ignore();
            }
            break;
        default:
            ignore();
        }
    }
    // The time limit runs only for an incomplete request. Bytes that wait behind a held answer are
    // not late, so the timer is cancelled for them.
    if (partial)
        requestGap_.start(BootLoaderTiming::requestGapMs, [this] { requestGapPassed(); });
    else
        requestGap_.cancel();
    if (ignored)
        note(std::to_string(ignored) + " bytes ignored: " + waitingFor(ignoredIn));
}

// An incomplete request stands at the front and takes in all that follows it, so clearing input_
// drops just that request. The phase stays Ready and the next byte starts afresh, without an
// answer to the host.
void BootLoader::requestGapPassed()
{
    note("request not completed in time: dropped " + hex(input_));
    input_.clear();
}

void BootLoader::pulse()
{
    ++state_.pulses;
    const bool calibrating = state_.phase == BootLoaderPhase::Calibrating;
    // With calibrate=3 the first two pulses stay unanswered and the third goes on. If a fault
    // refuses that one the phase remains Calibrating, and the fourth pulse tries again because the
    // count is already high enough.
    if (calibrating && (config_.calibratePulses == 0 || state_.pulses < config_.calibratePulses))
        return;
    faults_.exchange(
        prefix_ + "-calibrate", [this] { line_.send(*this, {refusal}); },
        [this](Spoil) {
            if (state_.phase == BootLoaderPhase::Calibrating) {
                state_.phase = BootLoaderPhase::Ready;
                note("calibrated after " + std::to_string(state_.pulses) + " pulses");
            }
            // Sent bare, not through reply(), so that no CRC follows even when CRCs are on.
            line_.send(*this, {ack});
        });
}

// Takes one request off input_ and starts its answer. False means that bytes are still to come and
// nothing was removed; true means that it was dealt with, even if by refusal or silence.
bool BootLoader::request()
{
    const std::uint8_t letter = input_.front();
    if (letter == pulseByte) {
        input_.erase(input_.begin());
        pulse();
        return true;
    }
    // Comes before the length and CRC steps because this request is a lone letter whatever the
    // configuration.
    if (letter == 'I') {
        input_.erase(input_.begin());
        exchange("ident", [this](Spoil spoil) { identify(spoil); });
        return true;
    }
    const std::size_t width = std::size_t(config_.addressWidth()), check = config_.crc ? 2 : 0;
    std::size_t length = 1 + check; // Q
    if (letter == 'E')
        length = 1 + width + check;
    else if (letter == 'R')
        length = 2 + width + check;
    else if (letter == 'W')
        length = input_.size() > 1 + width ? 2 + width + input_[1 + width] + check : 2 + width;
    if (input_.size() < length)
        return false;
    const Bytes request(input_.begin(), input_.begin() + std::ptrdiff_t(length));
    // Removed before anything is answered, since an answer may set busy_ and the bytes left over
    // must begin with the next request.
    input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(length));

    if (check) {
        const Bytes covered(request.begin(), request.end() - 2);
        const std::uint16_t sent = std::uint16_t(request[length - 2] << 8 | request[length - 1]);
        // Tested before the letter is acted on, so a damaged request changes nothing, and a
        // damaged Q is refused and leaves the boot loader open.
        if (crc16(covered) != sent) {
            refuse(std::string(1, char(letter)) + " with a wrong CRC " + hexNumber(sent) +
                   ", not " + hexNumber(crc16(covered)));
            return true;
        }
    }
    // Highest byte first, as put() writes it: 0x80, 0x40 gives 0x8040. Q is left out because it
    // has no address bytes to read.
    std::uint32_t address = 0;
    for (std::size_t i = 1; i <= width && letter != 'Q'; ++i)
        address = address << 8 | request[i];
    switch (letter) {
    case 'E':
        exchange("erase", [this, address](Spoil spoil) { erase(address, spoil); });
        break;
    case 'W': {
        // Copied into the answer, which may run after this request's buffer is gone.
        const Bytes data(request.begin() + std::ptrdiff_t(2 + width), request.end() - check);
        exchange("write", [this, address, data](Spoil spoil) { write(address, data, spoil); });
        break;
    }
    case 'R':
        if (!config_.read) {
            note("R: this boot loader has no read command: not answered");
            break;
        }
        exchange("read",
                 [this, address, n = request[1 + width]](Spoil spoil) { read(address, n, spoil); });
        break;
    case 'Q':
        // No answer is sent. The rest of the input is dropped, and later bytes are ignored until a
        // reset.
        state_.phase = BootLoaderPhase::Closed;
        note("Q: closed; the chip runs its application");
        input_.clear();
        break;
    }
    return true;
}

void BootLoader::exchange(const std::string &what, std::function<void(Spoil)> answer)
{
    faults_.exchange(
        prefix_ + "-" + what, [this] { reply({refusal}); }, std::move(answer));
}

void BootLoader::identify(Spoil spoil)
{
    const IdentificationRecord record = identificationRecord(config_);
    note("identification, protocol " + hexNumber(std::uint32_t(config_.protocol)));
    Bytes bytes = record.bytes;
    if (config_.crc)
        put(bytes, spoil == Spoil::Crc ? record.crc ^ 1u : record.crc, 2);
    line_.send(*this, bytes);
}

// The address is checked at once, so a refusal takes no erase time. The flash changes together
// with the acknowledge when the hold ends, and a reset in between leaves it as it was.
void BootLoader::erase(std::uint32_t address, Spoil spoil)
{
    const int block = config_.blockOf(address);
    if (block < 0) {
        refuse("erase at " + hexNumber(address) + " outside the memory map");
        return;
    }
    hold(line_.busy(BootLoaderTiming::eraseMs), [this, address, block, spoil] {
        // The whole erase block holding the address, as far as it is flash.
        const MemoryBlock &b = config_.blocks[std::size_t(block)];
        // Rounds down to the erase block, then cuts it to the memory block. With 512-byte blocks
        // 0x8234 erases 0x8200-0x83FF; with an erase size of 0x1000 and flash from 0x0800, 0x0900
        // erases 0x0800-0x0FFF. 64 bits keep the end from wrapping for a very large erase size.
        const std::uint64_t page = address - address % config_.eraseSize;
        const std::uint32_t first = std::uint32_t(std::max<std::uint64_t>(b.start, page));
        const std::uint32_t last =
            std::uint32_t(std::min<std::uint64_t>(b.end, page + config_.eraseSize - 1));
        for (std::uint32_t a = first; a <= last; ++a)
            at(a) = 0xFF;
        ++state_.erases;
        note("erased " + hexNumber(first) + "-" + hexNumber(last));
        reply({ack}, spoil);
    });
}

void BootLoader::write(std::uint32_t address, const Bytes &data, Spoil spoil)
{
    const std::uint64_t last = std::uint64_t(address) + data.size() - 1;
    const int block = config_.blockOf(address);
    // Has to come before the tests that use `last`, which for no data lies one below the address
    // or wraps at address 0.
    if (data.empty()) {
        refuse("write of 0 bytes");
        return;
    }
    if (block < 0 || last > config_.blocks[std::size_t(block)].end) {
        refuse("write at " + hexNumber(address) + " outside the memory map");
        return;
    }
    // First and last byte must share one write block. With 64-byte blocks, 32 bytes at 0x8030 end
    // at 0x804F; the quotients are 512 and 513, so the write is refused.
    if (address / config_.writeSize != last / config_.writeSize) {
        refuse("write at " + hexNumber(address) + " across a write block");
        return;
    }
    hold(line_.busy(BootLoaderTiming::writeMs), [this, address, data, spoil] {
        // Programming only clears bits: a 1 over a 0 stays 0.
        for (std::size_t i = 0; i < data.size(); ++i)
            at(address + std::uint32_t(i)) &= data[i];
        ++state_.writes;
        reply({ack}, spoil);
    });
}

// Answers without a hold, as reading costs no flash time. The range must lie inside one memory
// block, even if another begins right after it.
void BootLoader::read(std::uint32_t address, std::size_t length, Spoil spoil)
{
    const std::uint64_t last = std::uint64_t(address) + length - 1;
    const int block = config_.blockOf(address);
    if (length == 0) {
        refuse("read of 0 bytes");
        return;
    }
    if (block < 0 || last > config_.blocks[std::size_t(block)].end) {
        refuse("read at " + hexNumber(address) + " outside the memory map");
        return;
    }
    Bytes data;
    for (std::size_t i = 0; i < length; ++i)
        data.push_back(at(address + std::uint32_t(i)));
    if (spoil == Spoil::Byte) {
        // Changed before reply() computes the CRC, so the CRC matches the wrong data and only a
        // comparison with what was written reveals it.
        data[0] ^= 0xFF;
        note("read back with its first byte wrong");
    }
    ++state_.reads;
    reply(data, spoil == Spoil::Crc ? Spoil::Crc : Spoil::None);
}

// Adds the CRC when it is on, to refusals as well as to data. Spoiling flips its lowest bit, which
// is certain to make it differ.
void BootLoader::reply(const Bytes &bytes, Spoil spoil)
{
    Bytes out = bytes;
    if (config_.crc) {
        const std::uint16_t crc = crc16(bytes);
        put(out, spoil == Spoil::Crc ? crc ^ 1u : crc, 2);
    }
    line_.send(*this, out);
}

// The host gets the same byte whatever the reason; the reason appears only in the note.
void BootLoader::refuse(const std::string &why)
{
    note(why + ": refused");
    reply({refusal});
}

// Runs `fn` after the delay and then takes up the bytes that came in meanwhile. If `fn` holds
// again, as erase() does, process() finds busy_ pending and leaves them queued. Without a delay
// `fn` runs at once, and the process() loop that led here carries on by itself.
void BootLoader::hold(int ms, std::function<void()> fn)
{
    if (ms <= 0) {
        fn();
        return;
    }
    busy_.start(ms, [this, fn = std::move(fn)] {
        fn();
        process();
    });
}

void BootLoader::note(const std::string &text)
{
    line_.note(std::string(name()) + ": " + text);
}

// The address must lie in a memory block, as -1 from blockOf() would index far outside flash_.
// erase(), write() and read() make sure of that before they call it.
std::uint8_t &BootLoader::at(std::uint32_t address)
{
    const int block = config_.blockOf(address);
    return flash_[std::size_t(block)][address - config_.blocks[std::size_t(block)].start];
}

} // namespace camsim
