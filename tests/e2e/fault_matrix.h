#pragma once

// The fault matrix: tarnex-cli run against the simulated camera for every exchange the simulator
// can spoil, in every way it can spoil it, and for a camera that vanishes in the middle of each
// leg. Each row runs the tool's own main on a virtual line (tarnex-cli-virtual), so its time is
// exact and every row runs in the suite.

#include <string>
#include <vector>

namespace faultmatrix {

// What the tool is asked to do. The first five are the job's targets, in the run's order.
enum class Target { Master, Isp, Motor, Cm, Dsp, SerialRead, SerialWrite };

enum class Expect { Recovers, Fails };

// Where the camera vanishes: not at all, as the leg announces itself, or with its transfer
// under way.
enum class Vanish { No, AtLegStart, MidTransfer };

struct Row {
    std::string exchange;            // the simulator's name; empty for a vanishing camera
    std::vector<std::string> faults; // --fault arguments after "exchange:"
    Target target;
    Expect expect;
    // The protocol's own time-outs on the row's path, from the limits headers: beyond a clean
    // run of the same targets, or from the moment the camera vanishes.
    int limitMs;
    // More targets ticked in the same job; every ticked chip must hold its image after exit 0.
    std::vector<Target> alsoTicked = {};
    Vanish vanish = Vanish::No;
    // The adapter goes with the camera: the port fails every read and write from then.
    bool portFails = false;
    std::vector<Target> targets() const; // in the run's order
    std::string name() const;
    std::string group() const; // the chip whose exchange it is, or "vanishing"
};

// Every row, grouped by chip.
const std::vector<Row> &rows();

struct Outcome {
    int exitCode = -1;    // -1: died of a signal
    double ms = 0;        // virtual time of the run, or from the camera's vanishing
    double boundMs = 0;   // what ms may reach
    std::string memory;   // "image", "differs: ...", or "-" where nothing is compared
    std::string problems; // empty when the row's verdict is "ok"
};

// Runs one row on a camera of its own, in a fresh directory under `workDir`; `images` holds
// master.bin ... dsp.bin (writeImages). The first row of a set of targets also runs the same job
// without faults, whose time the row's bound starts from.
Outcome run(const Row &row, const std::string &images, const std::string &workDir);

// Writes an image for every target into `dir`.
void writeImages(const std::string &dir);

// The printed table.
std::string tableHeader();
std::string tableLine(const Row &row, const Outcome &outcome);

// Exchanges the simulator names that the table has no row for.
std::vector<std::string> missingExchanges(const std::vector<std::string> &simulatorExchanges);

} // namespace faultmatrix
