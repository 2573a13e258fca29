// tarnex-camsim: plays the camera on a pseudo-terminal until SIGINT or SIGTERM.

#include "sim/simulator.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage[] =
    "Usage: tarnex-camsim [options]\n"
    "Plays a Tarnex camera on a pseudo-terminal. Prints the terminal's path as the first line\n"
    "of standard output and serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --link <path>      make <path> a symbolic link to the terminal (removed on exit)\n"
    "  --keys <file>      camera keys: INI file, group [KEYS]\n"
    "  --serial <text>    the camera's serial number at start, up to 13 bytes\n"
    "  --state-dir <dir>  on exit, write what the camera holds into <dir>, a file or more\n"
    "                     per chip (serial.txt, isp.bin, master.bin, motor.bin, cm.bin,\n"
    "                     dsp.bin)\n"
    "  --trace <file>     write every byte each way, with time and line speed, to <file>\n"
    "  --realtime         pace replies at the line speed and take the devices' busy times\n"
    "  --fault <fault>    NAME:MODE[:COUNT], repeatable; MODE is silent, refuse, late[=MS],\n"
    "                     noise, or for the boot loaders' replies bad-crc and (read)\n"
    "                     wrong-byte; COUNT how many times (default: every time)\n"
    "  --chip-option <CHIP.NAME=VALUE>\n"
    "                     set an option a chip declares (below); repeatable\n"
    "  -h, --help         show this help\n";

// The usage, with the options and exchanges the chips declare.
std::string help()
{
    // Exchange names are gathered in line and moved to exchanges when the next one would not fit,
    // while options get a line apiece.
    std::string text = usage;
    std::string options, exchanges, line = " ";
    for (const auto &chip : camsim::builtInChips()) {
        for (const auto &option : chip.options)
            options += std::string("  ") + chip.name() + "." + option.name + "  " + option.meaning +
                       " (default: " + option.defaultValue + ")\n";
        for (const auto &exchange : chip.exchanges) {
            // The joining blank is not counted, so a line can reach 89 characters: 80 so far plus
            // a name of 8 passes the test and gives 89.
            if (line.size() + exchange.size() > 88) {
                exchanges += line + "\n";
                line = " ";
            }
            line += " " + exchange;
        }
    }
    // The last, partly filled line has not been moved yet.
    exchanges += line + "\n";
    text += "\nChip options:\n" + (options.empty() ? std::string("  none\n") : options);
    text += "\nExchanges --fault can name:\n" + exchanges;
    return text;
}

constexpr int exitUsage = 2;
constexpr int exitFailure = 1;

int usageError(const std::string &message)
{
    std::cerr << "tarnex-camsim: " << message << "\n" << help();
    return exitUsage;
}

// Replaces an existing symbolic link, never anything else.
bool makeLink(const std::string &link, const std::string &target, std::string &error)
{
    struct stat st;
    // lstat looks at the link itself, so a link whose target is gone is still found and replaced.
    // stat would report it as missing, and symlink below would then fail because the name is
    // taken.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link + " exists and is not a symbolic link";
            return false;
        }
        // symlink does not overwrite, so the old link has to go first.
        if (unlink(link.c_str()) != 0) {
            error = "cannot remove " + link + ": " + std::strerror(errno);
            return false;
        }
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = "cannot create " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Removes the link only if it still points at our terminal.
void removeLink(const std::string &link, const std::string &target)
{
    char buffer[4096];
    // readlink writes no terminating zero; the string below is therefore built from the returned
    // length. A failure gives -1 and leaves the link alone.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n > 0 && std::string(buffer, std::size_t(n)) == target)
        unlink(link.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    enum {
        // Starts above the range of a char, so that no long option shares a value with 'h', ':' or
        // '?'.
        optLink = 256,
        optKeys,
        optSerial,
        optStateDir,
        optTrace,
        optRealtime,
        optFault,
        optChipOption
    };
    static const option options[] = {
        {"link", required_argument, nullptr, optLink},
        {"keys", required_argument, nullptr, optKeys},
        {"serial", required_argument, nullptr, optSerial},
        {"state-dir", required_argument, nullptr, optStateDir},
        {"trace", required_argument, nullptr, optTrace},
        {"realtime", no_argument, nullptr, optRealtime},
        {"fault", required_argument, nullptr, optFault},
        {"chip-option", required_argument, nullptr, optChipOption},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    camsim::Options config;
    // Nothing here asks for the trace in memory, and a run lasts until a signal, so keeping it
    // would let memory grow with the traffic.
    config.keepTrace = false;
    std::string link, stateDir;
    // Silences getopt's own messages. The leading ':' in the option string below makes a missing
    // value come back as ':' instead of '?', which lets the two errors have different texts.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        // Covers the parsers called in the cases: a bad keys file, fault or chip option ends the
        // program with status 2 and the parser's message, without the long help text.
        try {
            switch (c) {
            case optLink:
                link = optarg;
                break;
            case optKeys:
                // Replaces the whole set: with --keys given twice, an entry missing from the
                // second file falls back to its default, not to the first file's value.
                config.keys = camsim::loadKeys(optarg);
                break;
            case optSerial:
                config.serialNumber = optarg;
                break;
            case optStateDir:
                stateDir = optarg;
                break;
            case optTrace:
                config.tracePath = optarg;
                break;
            case optRealtime:
                config.realtime = true;
                break;
            case optFault:
                config.faults.push_back(camsim::parseFault(optarg));
                break;
            case optChipOption:
                camsim::addChipOption(config, optarg);
                break;
            case 'h':
                std::cout << help();
                return 0;
            case ':':
                return usageError(std::string("option ") + argv[optind - 1] + " needs a value");
            default:
                return usageError(std::string("unknown option ") + argv[optind - 1]);
            }
        } catch (const std::exception &e) {
            std::cerr << "tarnex-camsim: " << e.what() << "\n";
            return exitUsage;
        }
    }
    // getopt_long moves plain arguments to the end, so whatever remains from optind on belongs to
    // no option.
    if (optind < argc)
        return usageError(std::string("unexpected argument ") + argv[optind]);

    // Blocked before the serving thread exists, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of the thread that creates them. A signal that comes before sigwait
    // is reached stays pending and ends the wait at once, so an early Ctrl-C is not lost.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<camsim::Simulator> sim;
    // A refused configuration counts as a usage error, status 2; a failure of start further down
    // is one of the surroundings, status 1.
    try {
        sim = std::make_unique<camsim::Simulator>(config);
    } catch (const std::invalid_argument &e) {
        std::cerr << "tarnex-camsim: " << e.what() << "\n";
        return exitUsage;
    }
    try {
        sim->start();
    } catch (const std::exception &e) {
        std::cerr << "tarnex-camsim: " << e.what() << "\n";
        return exitFailure;
    }
    // Copied, because the link's target is compared again after the simulator has stopped.
    const std::string terminal = sim->terminalPath();
    if (!link.empty()) {
        std::string error;
        // Made before the path is printed, so a program that waits for the first output line can
        // open the link right away.
        if (!makeLink(link, terminal, error)) {
            std::cerr << "tarnex-camsim: " << error << "\n";
            return exitFailure;
        }
    }
    std::printf("%s\n", terminal.c_str());
    // Standard output to a pipe is fully buffered; without the flush a reader would get the path
    // only when this program ends.
    std::fflush(stdout);

    int signal = 0;
    // The main thread sleeps here for the whole run. Which of the two signals came makes no
    // difference.
    sigwait(&stopSignals, &signal);

    // Comes before the state is saved, so that the files show what the chips hold at the end of
    // the run. A failed save is reported after the link has been removed.
    sim->stop();
    if (!link.empty())
        removeLink(link, terminal);
    if (!stateDir.empty()) {
        try {
            sim->saveState(stateDir);
        } catch (const std::exception &e) {
            std::cerr << "tarnex-camsim: " << e.what() << "\n";
            return exitFailure;
        }
    }
    return 0;
}
