#pragma once

#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A FIFO for one test. Code that opens it for reading would block until a writer comes; the
// fixture comes as a writer every few milliseconds, so such a reader reads nothing and goes on
// instead of hanging the test, and opened() tells that somebody did.
class Fifo
{
public:
    explicit Fifo(const QString &path) : name(path.toStdString())
    {
        if (mkfifo(name.c_str(), 0600) != 0)
            return;
        writer = std::thread([this] {
            while (!stopping) {
                const int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    reader = true;
                    close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Fifo()
    {
        stopping = true;
        if (writer.joinable())
            writer.join();
    }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    bool made() const { return writer.joinable(); }
    bool opened() const { return reader; }

private:
    std::string name;
    std::thread writer;
    std::atomic<bool> stopping{false};
    std::atomic<bool> reader{false};
};
