// tarnex-cli against simulated cameras on virtual lines, in one process, for the fault matrix and
// the command line's own tests: the tool's own main, output and exit status, with every wait in
// virtual time.
//
//   tarnex-cli-virtual [CAMERA-OPTION...] [--and CAMERA-OPTION...]... -- [TARNEX-CLI-ARGUMENT...]
//
// Each camera is on a line of its own; `--and` starts the next camera's options. The tool gets
// `-p <port>` for every camera, in order, before its own arguments: "virtual-camera" for a single
// camera, "virtual-camera-1", "virtual-camera-2", ... for several. CAMERA-OPTIONs:
//   --serial TEXT, --state-dir DIR, --trace FILE, --chip-option CHIP.NAME=VALUE,
//   --fault NAME:MODE[:COUNT]   as tarnex-camsim takes them; the state is saved after the run
//   --unplug leg-start|transfer[:fails]
//                               the camera vanishes as the first leg announces itself, or once
//                               the leg's transfer is under way (its second progress report);
//                               with ":fails" the port goes too, failing every read and write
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

// One camera of the run, as its options describe it.
struct Setup {
    camsim::Options options;
    std::string stateDir, timesPath, unplugAt;
    VirtualLine::Unplug unplugHow = VirtualLine::Unplug::Silent;
};

// One camera on its line, and what happened to it; written on its worker's thread, read after
// the run.
struct Station {
    Setup setup;
    std::unique_ptr<VirtualCamera> camera;
    double unpluggedMs = -1;
    int progressReports = 0;

    void unplug()
    {
        if (unpluggedMs >= 0)
            return;
        unpluggedMs = milliseconds(camera->line().elapsed());
        camera->unplug(setup.unplugHow);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    std::vector<Setup> setups(1);
    int i = 1;
    try {
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            const std::string option = argv[i];
            if (option == "--and") {
                setups.emplace_back();
                continue;
            }
            if (i + 1 >= argc)
                throw std::invalid_argument(option + " wants a value");
            const std::string value = argv[++i];
            Setup &setup = setups.back();
            if (option == "--serial")
                setup.options.serialNumber = value;
            else if (option == "--state-dir")
                setup.stateDir = value;
            else if (option == "--trace")
                setup.options.tracePath = value;
            else if (option == "--chip-option")
                camsim::addChipOption(setup.options, value);
            else if (option == "--fault")
                setup.options.faults.push_back(camsim::parseFault(value));
            else if (option == "--unplug") {
                const auto colon = value.find(':');
                setup.unplugAt = value.substr(0, colon);
                if (colon != std::string::npos && value.substr(colon + 1) == "fails")
                    setup.unplugHow = VirtualLine::Unplug::Fails;
                else if (colon != std::string::npos)
                    throw std::invalid_argument("unknown way to unplug " + value);
                if (setup.unplugAt != "leg-start" && setup.unplugAt != "transfer")
                    throw std::invalid_argument("unknown moment to unplug " + value);
            } else if (option == "--times")
                setup.timesPath = value;
            else
                throw std::invalid_argument("unknown option " + option + " " + value);
        }
        if (i == argc)
            throw std::invalid_argument("no -- before the tool's arguments");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnex-cli-virtual: %s\n", e.what());
        return kUsage;
    }

    std::vector<std::unique_ptr<Station>> stations;
    try {
        for (Setup &setup : setups) {
            // Traces of whole jobs are long, and only the file is read.
            setup.options.keepTrace = setup.options.tracePath.empty();
            auto station = std::make_unique<Station>();
            const std::string port = setups.size() == 1
                                         ? std::string("virtual-camera")
                                         : "virtual-camera-" + std::to_string(stations.size() + 1);
            station->camera = std::make_unique<VirtualCamera>(setup.options, true, port);
            station->setup = setup;
            stations.push_back(std::move(station));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tarnex-cli-virtual: %s\n", e.what());
        return kUsage;
    }
    std::vector<std::string> ports;
    for (const auto &station : stations)
        ports.push_back(station->camera->port());
    std::vector<char *> cliArgs = {argv[0]};
    for (std::string &port : ports) {
        cliArgs.push_back(const_cast<char *>("-p"));
        cliArgs.push_back(port.data());
    }
    cliArgs.insert(cliArgs.end(), argv + i + 1, argv + argc);
    cliArgs.push_back(nullptr);

    CliHooks hooks;
    hooks.beforeJob = [&](MasterThread &worker, const QString &port) {
        Station *station = nullptr;
        for (const auto &s : stations)
            if (QString::fromStdString(s->camera->port()) == port)
                station = s.get();
        if (!station)
            return;
        worker.usePlatform(station->camera->line());
        // Direct connections: the camera vanishes at that very point of the leg, before the
        // worker's next exchange.
        if (station->setup.unplugAt == "leg-start")
            QObject::connect(
                &worker, &GUI_Message::ChipIDSignal, &worker,
                [station](int chip) {
                    if (chip < ChipFinished)
                        station->unplug();
                },
                Qt::DirectConnection);
        else if (station->setup.unplugAt == "transfer")
            QObject::connect(
                &worker, &GUI_Message::StatusSignal, &worker,
                [station](int state, int) {
                    if (state == StatusProgress && ++station->progressReports == 2)
                        station->unplug();
                },
                Qt::DirectConnection);
    };
    const int status = runCli(int(cliArgs.size()) - 1, cliArgs.data(), hooks);

    for (const auto &station : stations) {
        if (!station->setup.stateDir.empty())
            station->camera->saveState(station->setup.stateDir);
        if (!station->setup.timesPath.empty()) {
            std::ofstream times(station->setup.timesPath);
            times << std::fixed << milliseconds(station->camera->line().elapsed()) << ' '
                  << station->unpluggedMs << '\n';
            if (!times)
                std::fprintf(stderr, "tarnex-cli-virtual: cannot write %s\n",
                             station->setup.timesPath.c_str());
        }
    }
    return status;
}
