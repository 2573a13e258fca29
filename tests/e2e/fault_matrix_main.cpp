// Runs the fault matrix and prints its table:
//   fault-matrix [--ci] [--jobs N] [SUBSTRING...]
// --ci takes only the rows CI runs; SUBSTRINGs take the rows whose name holds one of them.
// Exit 0 when every row's verdict is ok.
#include "fault_matrix.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace faultmatrix;

// Selects rows by command-line filters, writes one set of images, then lets a pool of threads run
// the rows against it. The workers share an atomic cursor into the selection, a failure count and
// a print mutex. Table lines therefore come out in the order rows finish, not in table order. The
// totals are read only after every worker has joined.
int main(int argc, char *argv[])
{
    bool ciOnly = false;
    int jobs = 2;
    std::vector<std::string> patterns;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ci") {
            ciOnly = true;
        } else if (arg == "--jobs" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, so the floor of 1 keeps at least one
            // worker. A trailing --jobs with no value falls through to the usage error.
            jobs = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "usage: fault-matrix [--ci] [--jobs N] [SUBSTRING...]\n");
            return 2;
        } else {
            patterns.push_back(arg);
        }
    }
    std::vector<const Row *> chosen;
    for (const Row &row : rows()) {
        bool match = patterns.empty();
        for (const std::string &p : patterns)
            match = match || row.name().find(p) != std::string::npos;
        if (match && (row.ci || !ciOnly))
            chosen.push_back(&row);
    }

    // A writable array, because mkdtemp replaces the X's in place.
    char work[] = "/tmp/tarnex-fault-matrix-XXXXXX";
    if (!mkdtemp(work)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string images = std::string(work) + "/images";
    writeImages(images);

    std::printf("%zu rows, %d at a time\n%s\n", chosen.size(), jobs, tableHeader().c_str());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::mutex print;
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j)
        workers.emplace_back([&] {
            // The post-increment hands each index to one worker only. With 3 rows and 2 workers,
            // next ends at 5: three rows taken, plus one failed fetch per worker.
            for (size_t i; (i = next++) < chosen.size();) {
                const Outcome outcome = run(*chosen[i], images, work);
                failed += !outcome.problems.empty();
                // Locked only after run() returns, so rows overlap and just the printing is
                // serialized.
                const std::lock_guard<std::mutex> lock(print);
                std::printf("%s\n", tableLine(*chosen[i], outcome).c_str());
                std::fflush(stdout);
            }
        });
    for (std::thread &worker : workers)
        worker.join();
    const double minutes =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;
    std::printf("%zu rows in %.1f min: %zu ok, %d failed\n", chosen.size(), minutes,
                chosen.size() - size_t(failed), int(failed));
    // After a failure the work directory stays on disk.
    if (failed == 0)
        std::system(("rm -rf '" + std::string(work) + "'").c_str());
    return failed == 0 ? 0 : 1;
}
