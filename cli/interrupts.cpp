/*
 * Waits for the interrupt signals on one detached thread and turns the first into stop requests.
 * The thread shares the worker list with watchInterrupts under targetLock, and leaves the signal's
 * number in firstSignal for interruptSignal.
 */
#include "interrupts.h"

#include "serial/serial.h"
#include "serial/serial_port.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<int> firstSignal{0};
std::mutex targetLock;
std::vector<Serial *> targets;
std::once_flag watcherStarted;

sigset_t interruptSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void endNow(int signal)
{
    serial_ports_release_for_exit();
    _exit(128 + signal);
}

// An ordinary thread, not a signal handler: it may lock and call anything.
void watch()
{
    const sigset_t set = interruptSet();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        int none = 0;
        // Succeeds only while firstSignal is 0, so the first number is kept and a later signal
        // ends the process without waiting for targetLock.
        if (!firstSignal.compare_exchange_strong(none, signal))
            endNow(signal);
        // Held across the requestStop calls: once watchInterrupts has swapped the list, this
        // thread no longer uses the old workers.
        const std::lock_guard<std::mutex> hold(targetLock);
        if (targets.empty())
            endNow(signal);
        for (Serial *target : targets)
            target->requestStop();
    }
}

} // namespace

void takeOverSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchInterrupts(const std::vector<Serial *> &workers)
{
    {
        const std::lock_guard<std::mutex> hold(targetLock);
        targets = workers;
    }
    std::call_once(watcherStarted, [] { std::thread(watch).detach(); });
}

int interruptSignal()
{
    return firstSignal.load();
}
