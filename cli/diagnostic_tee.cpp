#include "diagnostic_tee.h"

#include <QMutexLocker>

#if defined(__GLIBC__)
#include <stdio.h>
#endif

DiagnosticTee::DiagnosticTee(std::FILE *stream, Taker lineTaker, QByteArray linePrefix)
    : to(stream), taker(std::move(lineTaker)), prefix(std::move(linePrefix))
{
#if defined(__GLIBC__)
    cookie_io_functions_t functions{};
    functions.write = [](void *tee, const char *data, size_t size) -> ssize_t {
        return DiagnosticTee::write(tee, data, size);
    };
    file = fopencookie(this, "w", functions);
#elif defined(__APPLE__)
    file = funopen(
        this, nullptr,
        [](void *tee, const char *data, int size) {
            return int(DiagnosticTee::write(tee, data, static_cast<unsigned long>(size)));
        },
        nullptr, nullptr);
#endif
    // Unbuffered: every piece reaches the tee when the engine writes it, in order with the
    // reports.
    if (file)
        std::setvbuf(file, nullptr, _IONBF, 0);
}

DiagnosticTee::~DiagnosticTee()
{
    if (!file)
        return;
    std::fclose(file);
    endOpenLine();
}

long DiagnosticTee::write(void *tee, const char *data, unsigned long size)
{
    static_cast<DiagnosticTee *>(tee)->take(data, size);
    return long(size);
}

void DiagnosticTee::take(const char *data, unsigned long size)
{
    QMutexLocker lock(&mutex);
    open.append(data, int(size));
    int start = 0;
    for (int end = open.indexOf('\n'); end >= 0; end = open.indexOf('\n', start)) {
        pass(open.mid(start, end - start));
        start = end + 1;
    }
    open.remove(0, start);
}

void DiagnosticTee::endOpenLine()
{
    QMutexLocker lock(&mutex);
    if (open.isEmpty())
        return;
    pass(open);
    open.clear();
}

void DiagnosticTee::pass(const QByteArray &line)
{
    // One write per line: the lines of several workers share the stream.
    const QByteArray whole = prefix + line + '\n';
    std::fwrite(whole.constData(), 1, size_t(whole.size()), to);
    std::fflush(to);
    // The blank lines that space the engine's reports out say nothing to a record.
    if (taker && !line.isEmpty())
        taker(line);
}
