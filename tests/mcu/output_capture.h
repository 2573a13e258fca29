#pragma once

#include <QByteArray>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// What a piece of code printed to standard output and standard error.
struct Printed {
    QByteArray out;
    QByteArray err;
};

namespace capture_detail {

// Sends one stream to a temporary file at the file-descriptor level for its life,
// so that printf-style lines are seen byte for byte.
class Redirect
{
public:
    Redirect(FILE *stream, int fd) : stream(stream), fd(fd)
    {
        std::fflush(stream);
        file = std::tmpfile();
        saved = dup(fd);
        dup2(fileno(file), fd);
    }
    ~Redirect()
    {
        std::fflush(stream);
        dup2(saved, fd);
        close(saved);
        std::fclose(file);
    }
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;

    QByteArray text() const
    {
        std::fflush(stream);
        struct stat info {
        };
        fstat(fileno(file), &info);
        QByteArray bytes(int(info.st_size), '\0');
        const ssize_t got = pread(fileno(file), bytes.data(), size_t(bytes.size()), 0);
        bytes.resize(got > 0 ? int(got) : 0);
        return bytes;
    }

private:
    FILE *stream;
    int fd;
    FILE *file = nullptr;
    int saved = -1;
};

} // namespace capture_detail

// Runs `code` and returns what it printed. Checks belong after the call: the test
// framework's own messages would be captured too.
template <typename Code> Printed capturePrinted(Code &&code)
{
    capture_detail::Redirect out(stdout, STDOUT_FILENO);
    capture_detail::Redirect err(stderr, STDERR_FILENO);
    code();
    return {out.text(), err.text()};
}
