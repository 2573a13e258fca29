#pragma once

// The fault matrix: tarnex-cli run against tarnex-camsim for every exchange the simulator can
// spoil, in every way it can spoil it, and for a camera that vanishes in the middle of each leg.
// One table drives both the CI subset (tst_fault_matrix) and the whole matrix
// (scripts/fault-matrix.sh).

#include <string>
#include <vector>

namespace faultmatrix {

// What the tool is asked to do. The first five are the job's targets, in the run's order.
enum class Target { Master, Isp, Motor, Cm, Dsp, SerialRead, SerialWrite };

enum class Expect { Recovers, Fails };

struct Row {
    std::string exchange;            // the simulator's name; empty for a vanishing camera
    std::vector<std::string> faults; // --fault arguments after "exchange:"
    Target target;
    Expect expect;
    // The protocol's own time-outs on the row's path beyond a clean run of the target: the
    // bound is the clean run's fixed pauses plus this plus a margin (fault_matrix.cpp).
    int limitMs;
    bool ci; // in the subset every CI run takes
    // More targets ticked in the same job; every ticked chip must hold its image after exit 0.
    std::vector<Target> alsoTicked = {};
    // The simulator is killed once the tool's standard error shows this: the leg announcing
    // itself, or its transfer under way.
    std::string vanishesAt = {};
    bool vanishes() const { return !vanishesAt.empty(); }
    std::vector<Target> targets() const; // in the run's order
    std::string name() const;
    std::string group() const; // the chip whose exchange it is, or "vanishing"
};

// Every row, grouped by chip.
const std::vector<Row> &rows();

// The wall-time bound of a row in milliseconds.
int boundMs(const Row &row);

struct Outcome {
    int exitCode = -1;     // -1: killed for running far past its bound, or died of a signal
    double wallS = 0;      // from the tool's start to its end
    double cpuPercent = 0; // the tool's user + system time, start-up aside, over its wall time
    std::string memory;    // "image", "differs: ...", or "-" where nothing is compared
    std::string problems;  // empty when the row's verdict is "ok"
};

// Runs one row with its own simulator in a fresh directory under `workDir`; `images` holds
// master.bin ... dsp.bin (writeImages). Safe to call from several threads at once.
Outcome run(const Row &row, const std::string &images, const std::string &workDir);

// Writes an image for every target into `dir`.
void writeImages(const std::string &dir);

// The printed table.
std::string tableHeader();
std::string tableLine(const Row &row, const Outcome &outcome);

// Exchanges the simulator names that the table has no row for, or no CI row for.
std::vector<std::string> missingExchanges(const std::vector<std::string> &simulatorExchanges,
                                          bool ciOnly);

} // namespace faultmatrix
