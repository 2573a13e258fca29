#pragma once

#include "sim/component.h"

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace camsim {

enum class FaultMode {
    Silent, // no reply, nothing done
    Refuse, // an error reply, nothing done
    Late,   // the normal reply and effect, delayed
    Noise,  // bytes that form no valid reply, nothing done
    // Only for the exchanges a chip names in its ChipType::spoils:
    BadCrc,    // the normal reply and effect, with a wrong CRC
    WrongByte, // the normal reply and effect, with a wrong data byte under a right CRC
};

struct Fault {
    std::string exchange;
    FaultMode mode = FaultMode::Silent;
    int lateMs = 1000;
    int count = -1; // occurrences it applies to; -1: every one
};

// Parses NAME:MODE[:COUNT] with MODE one of silent, refuse, late, late=MS, noise, bad-crc,
// wrong-byte. Throws
// std::invalid_argument with a message for the user. The name is checked by the simulator, which
// knows the exchanges of its components.
Fault parseFault(const std::string &text);

const char *faultModeName(FaultMode mode);

// The faults of one session. Several faults for one exchange apply one after the other, in the
// order they were added.
class FaultPlan
{
public:
    void add(const Fault &fault);
    // The fault for this occurrence of the exchange, if any; counts it.
    std::optional<Fault> next(const std::string &exchange);

private:
    std::vector<Fault> faults_;
};

// What the faults do to one chip's exchanges, the same for every chip: silent does nothing,
// refuse sends the chip's refusal, late answers lateMs later, noise sends 4 to 7 bytes (or as
// many as the chip sets) from which no reply can be read; bad-crc and wrong-byte have the chip
// spoil its answer. Each applies before the chip looks at its state, so a silent exchange does
// nothing even where it would have been refused.
class ChipFaults
{
public:
    // How a chip waits out a late answer; a plain timer unless it holds its input meanwhile.
    using Delay = std::function<void(int ms, std::function<void()> answer)>;
    // How an answer is to be spoiled.
    enum class Spoil { None, Crc, Byte };

    // noiseAvoids: the bytes that start or end the chip's replies, which noise never holds.
    ChipFaults(FaultPlan &plan, Line &line, const Component &chip, Bytes noiseAvoids,
               Delay delay = {});

    // One occurrence of the exchange: answer() at once when no fault applies, otherwise what
    // the fault says, with refuse() sending the chip's refusal.
    void exchange(const std::string &name, const std::function<void()> &refuse,
                  std::function<void()> answer);
    // The same for an exchange whose answer can be spoiled (ChipType::spoils).
    void exchange(const std::string &name, const std::function<void()> &refuse,
                  std::function<void(Spoil)> answer);
    // How many bytes noise sends, least and most; 4 to 7 unless set.
    void setNoiseLength(int least, int most)
    {
        noiseLeast_ = least;
        noiseMost_ = most;
    }

private:
    Bytes noise();

    FaultPlan &plan_;
    Line &line_;
    const Component &chip_;
    Bytes noiseAvoids_;
    Delay delay_;
    int noiseLeast_ = 4, noiseMost_ = 7;
    std::mt19937 random_{0x15B0};
};

} // namespace camsim
