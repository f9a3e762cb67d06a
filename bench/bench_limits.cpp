// How long one match attempt may run before a worker's stack runs out, and what it costs.
//
// usage: bench_limits PATTERN BYTES
// Scans a page of BYTES bytes that PATTERN matches whole ("(?:.)*" over 'x' bytes, "(a|b)*" over
// "abab...") and prints: ok|failed, seconds, peak resident KB.
#include "pagescan.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_limits PATTERN BYTES\n");
        return 2;
    }
    const QString pattern = QString::fromLocal8Bit(argv[1]);
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
    std::string page(bytes, 'x');
    if (pattern.contains(QLatin1String("(a|b)")))
        for (std::size_t i = 0; i < bytes; ++i)
            page[i] = i % 2 ? 'b' : 'a';

    const pagescan::Pattern expression(pattern);
    pagescan::MatchCounts counts;
    QElapsedTimer timer;
    timer.start();
    const std::vector<pagescan::JobResult> results = pagescan::runOnDeepStacks(
        1, [&](int) { counts = pagescan::countMatches(page, expression); });
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const bool whole = results.front().outcome == pagescan::JobOutcome::Finished
        && counts.size() == 1 && counts.begin()->first.size() == int(bytes);
    std::printf("%s\t%.3f\t%ld\t%s\n", whole ? "ok" : "failed", seconds, usage.ru_maxrss,
                qPrintable(pagescan::describe(results.front())));
    return whole ? 0 : 1;
}
