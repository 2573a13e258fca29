// tarnex-cli against the simulated camera on a virtual line, in one process, for the fault
// matrix: the tool's own main, output and exit status, with every wait in virtual time.
//
//   tarnex-cli-virtual [CAMERA-OPTION...] -- [TARNEX-CLI-ARGUMENT...]
//
// The tool gets `-p <the virtual port>` before its own arguments. CAMERA-OPTIONs:
//   --serial TEXT, --state-dir DIR, --trace FILE, --chip-option CHIP.NAME=VALUE,
//   --fault NAME:MODE[:COUNT]   as tarnex-camsim takes them; the state is saved after the run
//   --unplug leg-start|transfer the camera vanishes as the first leg announces itself, or once
//                               the leg's transfer is under way (its second progress report)
//   --times FILE                writes "<virtual ms of the run> <virtual ms at the unplug, or -1>"
// Exit status: the tool's, or 3 when these options are wrong.
#include "cli/run_cli.h"
#include "engine/master_thread.h"
#include "engine/status_codes.h"
#include "tests/support/virtual_camera.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 3;

double milliseconds(VirtualLine::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char *argv[])
{
    camsim::Options options;
    std::string stateDir, timesPath, unplugAt;
    int i = 1;
    try {
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            const std::string option = argv[i];
            if (i + 1 >= argc)
                throw std::invalid_argument(option + " wants a value");
            const std::string value = argv[++i];
            if (option == "--serial")
                options.serialNumber = value;
            else if (option == "--state-dir")
                stateDir = value;
            else if (option == "--trace")
                options.tracePath = value;
            else if (option == "--chip-option")
                camsim::addChipOption(options, value);
            else if (option == "--fault")
                options.faults.push_back(camsim::parseFault(value));
            else if (option == "--unplug" && (value == "leg-start" || value == "transfer"))
                unplugAt = value;
            else if (option == "--times")
                timesPath = value;
            else
                throw std::invalid_argument("unknown option " + option + " " + value);
        }
        if (i == argc)
            throw std::invalid_argument("no -- before the tool's arguments");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnex-cli-virtual: %s\n", e.what());
        return kUsage;
    }
    // Traces of whole jobs are long, and only the file is read.
    options.keepTrace = options.tracePath.empty();

    std::unique_ptr<VirtualCamera> camera;
    try {
        camera = std::make_unique<VirtualCamera>(options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnex-cli-virtual: %s\n", e.what());
        return kUsage;
    }
    VirtualLine &line = camera->line();
    const std::string port = camera->port();
    std::vector<char *> cliArgs = {argv[0], const_cast<char *>("-p"),
                                   const_cast<char *>(port.c_str())};
    cliArgs.insert(cliArgs.end(), argv + i + 1, argv + argc);
    cliArgs.push_back(nullptr);

    // Written on the worker's thread, read after the run.
    double unpluggedMs = -1;
    int progressReports = 0;
    const auto unplug = [&] {
        if (unpluggedMs >= 0)
            return;
        unpluggedMs = milliseconds(line.elapsed());
        camera->unplug();
    };
    CliHooks hooks;
    hooks.beforeJob = [&](MasterThread &worker) {
        worker.usePlatform(line);
        // Direct connections: the camera vanishes at that very point of the leg, before the
        // worker's next exchange.
        if (unplugAt == "leg-start")
            QObject::connect(
                &worker, &GUI_Message::ChipIDSignal, &worker,
                [unplug](int chip) {
                    if (chip < ChipFinished)
                        unplug();
                },
                Qt::DirectConnection);
        else if (unplugAt == "transfer")
            QObject::connect(
                &worker, &GUI_Message::StatusSignal, &worker,
                [unplug, &progressReports](int state, int) {
                    if (state == StatusProgress && ++progressReports == 2)
                        unplug();
                },
                Qt::DirectConnection);
    };
    const int status = runCli(int(cliArgs.size()) - 1, cliArgs.data(), hooks);

    if (!stateDir.empty())
        camera->saveState(stateDir);
    if (!timesPath.empty()) {
        std::ofstream times(timesPath);
        times << std::fixed << milliseconds(line.elapsed()) << ' ' << unpluggedMs << '\n';
        if (!times)
            std::fprintf(stderr, "tarnex-cli-virtual: cannot write %s\n", timesPath.c_str());
    }
    return status;
}
