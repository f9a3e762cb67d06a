// What compiling a run's pattern lines costs: the library alone compiling each line (what
// validating them costs at the least), and the engine's set of them (each distinct line once,
// and the automaton of their shared literals, made as the first page is looked at). Each is
// measured in a process of its own, for its peak memory.
//
// usage: bench_compile FILE   (one pattern per line)
#include "pagescan.h"

#include <QElapsedTimer>
#include <QFile>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <vector>

namespace {

struct Measured {
    double seconds = 0;
    long peakKilobytes = 0;
    unsigned long long sharedBytes = 0;
};

QStringList readLines(const char *path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

template <typename Work>
Measured inChild(Work work)
{
    int ends[2];
    if (pipe(ends) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        Measured measured;
        QElapsedTimer timer;
        timer.start();
        measured.sharedBytes = work();
        measured.seconds = double(timer.nsecsElapsed()) / 1e9;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        measured.peakKilobytes = usage.ru_maxrss;
        const bool written = write(ends[1], &measured, sizeof measured) == sizeof measured;
        _exit(written ? 0 : 1);
    }
    close(ends[1]);
    Measured measured;
    if (read(ends[0], &measured, sizeof measured) != sizeof measured)
        measured.seconds = -1;
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return measured;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_compile FILE\n");
        return 2;
    }
    const QStringList lines = readLines(argv[1]);
    const Measured library = inChild([&lines] {
        std::vector<std::regex> compiled;
        compiled.reserve(std::size_t(lines.size()));
        for (const QString &line : lines) {
            try {
                compiled.push_back(pagescan::compile(line));
            } catch (const std::regex_error &) {
            }
        }
        return 0ull;
    });
    const Measured engine = inChild([&lines] {
        const pagescan::PatternSet set(lines, nullptr);
        return (unsigned long long)set.sharedSearchBytes();
    });
    std::printf(
        "lines\tlibrary_s\tlibrary_peak_KB\tengine_s\tengine_peak_KB\tshared_search_bytes\n");
    std::printf("%lld\t%.3f\t%ld\t%.3f\t%ld\t%llu\n", (long long)lines.size(), library.seconds,
                library.peakKilobytes, engine.seconds, engine.peakKilobytes, engine.sharedBytes);
    return 0;
}
