// How the time and the memory of a scan grow with the page, for shapes that backtrack
// polynomially or worse, or that keep a matcher busy past its match: each shape over pages of
// 1, 2, 4, 8 and 16 MiB, each scan in a process of its own so that its peak memory is its own.
// Memory is the peak resident set of that process beyond what it held once the page was built
// and the pattern compiled.
//
// usage: bench_shapes [SECONDS [TEXT]]   (a scan is cut after SECONDS, default 60; only the
// shapes whose pattern holds TEXT)
#include "pagescan.h"

#include <QElapsedTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Shape {
    const char *pattern;
    // The page: `unit` repeated up to the size, then `after`.
    const char *unit;
    const char *after;
    // Measured on the largest page only: what it holds, not how long it takes.
    bool memoryOnly = false;
};

const std::vector<Shape> shapes = {
    {"(a+)+b", "a", "b"},
    {"(a|aa)*b", "a", "b"},
    {"[a-z]*@x", "a", "@"},
    {"\\w*@\\w+", "w", "@ "},
    // A higher-priority path outlives each match of the lower one, to the run's end.
    {"[a-z]*#|a", "a", ""},
    {"(?:[a-z][a-z])*#|a", "a", ""},
    {"(?:a[a-z])*#|a", "a", ""},
    {"(?=[a-z])(?:[a-z][a-z])*#|a", "a", ""},
    {"(?:.*?,){11}P", "abcdef,", ""},
    {".*.*.*=.*", "a", ""},
    // Repeats that can match empty, stacked.
    {"(?:(?:a*)*){5}bc", "a", ""},
    {"(?:(?:a*)*){12}bc", "a", ""},
    {"(?:(?:a*)*){30}bc", "a", ""},
    // A back-reference: the backtracker, whose choices one attempt may hold are capped. Its time
    // grows with the square of the page, or worse, as the library's does.
    {"(a|b)*\\1", "ab", "", true},
};

std::string makePage(const Shape &shape, std::size_t size)
{
    const std::string unit = shape.unit;
    const std::string after = shape.after;
    std::string page;
    page.reserve(size + after.size());
    while (page.size() + unit.size() <= size)
        page += unit;
    page += after;
    return page;
}

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Measured {
    double seconds = 0;
    long extraKilobytes = 0;
    unsigned long long matches = 0;
    int end = 0; // a pagescan::ScanEnd
};

// Runs in a child of its own; writes what it measured to `out`.
void measure(const Shape &shape, std::size_t size, int seconds, int out)
{
    const std::string page = makePage(shape, size);
    const pagescan::Pattern compiled{QString::fromLatin1(shape.pattern)};
    const long before = peakKilobytes();
    Measured measured;
    // The best of three, unless a scan is cut.
    for (int round = 0; round < 3; ++round) {
        pagescan::ScanBudget budget(std::chrono::seconds(seconds), nullptr);
        unsigned long long matches = 0;
        QElapsedTimer timer;
        timer.start();
        const auto end = compiled.search(
            page, [&matches](const char *, const char *) { ++matches; }, budget);
        const double taken = double(timer.nsecsElapsed()) / 1e9;
        if (round == 0 || taken < measured.seconds)
            measured.seconds = taken;
        measured.matches = matches;
        measured.end = int(end);
        if (end != pagescan::ScanEnd::Finished)
            break;
    }
    measured.extraKilobytes = peakKilobytes() - before;
    if (write(out, &measured, sizeof measured) != sizeof measured)
        _exit(1);
    _exit(0);
}

Measured inChild(const Shape &shape, std::size_t size, int seconds)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        measure(shape, size, seconds, pipeEnds[1]);
    }
    close(pipeEnds[1]);
    Measured measured;
    measured.end = -1;
    if (read(pipeEnds[0], &measured, sizeof measured) != sizeof measured)
        measured.end = -1;
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return measured;
}

const char *endName(int end)
{
    switch (pagescan::ScanEnd(end)) {
    case pagescan::ScanEnd::Finished:
        return "";
    case pagescan::ScanEnd::TimedOut:
        return " (cut)";
    case pagescan::ScanEnd::TooDeep:
        return " (cut at the backtracking cap)";
    default:
        return " (stopped)";
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::vector<int> sizes = {1, 2, 4, 8, 16};
    std::printf("shape\tMiB1_s\tMiB2_s\tMiB4_s\tMiB8_s\tMiB16_s\tratio_16_1\tpeak_extra_MiB_"
                "16\tmatches_16\n");
    for (const Shape &shape : shapes) {
        if (std::string(shape.pattern).find(only) == std::string::npos)
            continue;
        std::printf("%s", shape.pattern);
        std::vector<Measured> rows;
        for (const int size : sizes) {
            if (shape.memoryOnly && size != sizes.back()) {
                rows.push_back(Measured());
                std::printf("\t-");
                continue;
            }
            const Measured measured = inChild(shape, std::size_t(size) << 20, seconds);
            rows.push_back(measured);
            if (measured.end < 0)
                std::printf("\tfailed");
            else
                std::printf("\t%.3f%s", measured.seconds, endName(measured.end));
            std::fflush(stdout);
        }
        const Measured &first = rows.front();
        const Measured &last = rows.back();
        std::printf("\t%.1f\t%.1f\t%llu\n", last.seconds / std::max(first.seconds, 1e-4),
                    double(last.extraKilobytes) / 1024, last.matches);
    }
    return 0;
}
