#pragma once

#include <QByteArray>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// Collects what the process writes to standard output and standard error while it
// lives, at the file-descriptor level, so that printf-style lines are seen exactly.
class OutputCapture
{
public:
    OutputCapture() : out(stdout, STDOUT_FILENO), err(stderr, STDERR_FILENO) {}

    QByteArray stdoutText() const { return out.text(); }
    QByteArray stderrText() const { return err.text(); }

private:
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

    Redirect out;
    Redirect err;
};
