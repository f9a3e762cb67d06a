// How the time and the memory of a scan grow with the page, for shapes that backtrack
// polynomially or worse, or that keep a matcher busy past its match: each shape over pages of
// 1, 2, 4, 8 and 16 MiB, each scan in a process of its own so that its peak memory is its own.
// Memory is the peak resident set of that process beyond what it held once the page was built
// and the pattern compiled.
//
// Some pages are real text rather than a repeated unit: the project's own README and engine
// sources, concatenated in name order and repeated up to the size (HARVELIN_SHAPES_TEXT names
// another folder to read them from, so that two builds can be measured over the same text).
// Where the library's own successive search is linear on a shape, its time on the largest page
// is measured beside ours.
//
// usage: bench_shapes [SECONDS [TEXT]]   (a scan is cut after SECONDS, default 60; only the
// shapes whose pattern holds TEXT)
#include "pagescan.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <pthread.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Shape {
    const char *pattern;
    // The page: `unit` repeated up to the size, then `after`.
    std::string unit;
    std::string after;
    // Measured on the largest page only: what it holds, not how long it takes.
    bool memoryOnly = false;
    // The page is the project's own text, repeated, with `unit` and `after` unused.
    bool realText = false;
    // The library's successive search is linear here: its time on the largest page is measured.
    bool libraryToo = false;
    // Scans of the page at once, as a run's workers scan their pages side by side.
    int workers = 1;
};

// Markup whose attribute values run past a few hundred bytes, as long links and inline data do.
const char longAttributes[] =
    "<a class=\"nav\" href=\"https://example.org/search?q=regular+expressions&amp;page=2&amp;"
    "session=0f3a9c2e7b1d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b4d"
    "6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c"
    "6e8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4e6b8d0f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b4d"
    "&amp;utm_source=newsletter\" title=\"Next page\">Next</a> <span>results 11-20</span>\n";

// Words and blanks, as prose is, without the byte some shapes wait for.
const char words[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod "
                     "tempor incididunt ut labore et dolore magna aliqua\n";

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
    // The same on four workers at once: their choices together are held to the cap.
    {"(a|b)*\\1", "ab", "", true, false, false, 4},
    // Shapes people write, over real text or over pages made like it. A run that ends long
    // after the attempt began, and one that the memo of failures must not read past.
    {"x+", std::string(1000, 'x') + ",", "", false, false, true},
    {"(.*?)[ \\t]*\\r?\\n", "", "", false, true, true},
    {"(.*?)[ \\t]*\\r?\\n", "    const std::size_t size = page.size();     \t\n", "", false, false,
     true},
    {"[^|]+", "", "", false, true, true},
    {"\\{[^}]*\\}", "", "", false, true, true},
    {"[^=]+", "", "", false, true, true},
    {"[^:]+", "", "", false, true, true},
    {"-?[A-z\\.\\-]+\\b", "", "", false, true, true},
    {"href=\"[^\"]*\"", longAttributes, "", false, false, true},
    {"a\"[^\"]*\"", "a\"" + std::string(300, 'z') + "\" ", "", false, false, true},
    // Repeats of words and blanks with no match until the page ends, or none at all.
    {"(?:\\b\\w+\\s*)+!", words, "!"},
    {"(?:\\w+\\s){200}", words, ""},
    {"(?:\\s*,\\s*)*x", "  ,  ,", "x"},
};

// The project's README and engine sources, in name order.
std::string realText()
{
    QString folder = qEnvironmentVariable("HARVELIN_SHAPES_TEXT");
    if (folder.isEmpty())
        folder = QStringLiteral(HARVELIN_SOURCE_DIR);
    std::string text;
    QStringList files{QStringLiteral("README.md")};
    const QDir engine(folder + QStringLiteral("/src/engine"));
    for (const QString &name : engine.entryList({QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                                                QDir::Files, QDir::Name))
        files.append(QStringLiteral("src/engine/") + name);
    for (const QString &name : files) {
        QFile file(folder + QLatin1Char('/') + name);
        if (file.open(QIODevice::ReadOnly))
            text += file.readAll().toStdString();
    }
    if (text.empty()) {
        std::fprintf(stderr, "no text in %s\n", qPrintable(folder));
        std::exit(1);
    }
    return text;
}

std::string makePage(const Shape &shape, std::size_t size)
{
    const std::string unit = shape.realText ? realText() : shape.unit;
    const std::string after = shape.after;
    std::string page;
    page.reserve(size + after.size());
    while (page.size() + unit.size() <= size)
        page += unit;
    if (shape.realText)
        page += unit.substr(0, size - page.size());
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
    double librarySeconds = -1;
    unsigned long long libraryMatches = 0;
};

// The library recurses once per byte a repeat takes: its search runs on a thread whose stack
// holds the longest match of these pages.
struct LibraryRun {
    const std::string *page;
    const std::regex *expression;
    Measured *measured;
};

void *runLibrary(void *argument)
{
    const auto &run = *static_cast<LibraryRun *>(argument);
    unsigned long long matches = 0;
    QElapsedTimer timer;
    timer.start();
    pagescan::successiveSearch(*run.page, *run.expression,
                               [&matches](const char *, const char *) { ++matches; });
    run.measured->librarySeconds = double(timer.nsecsElapsed()) / 1e9;
    run.measured->libraryMatches = matches;
    return nullptr;
}

void measureLibrary(const std::string &page, const pagescan::Pattern &pattern, Measured &measured)
{
    LibraryRun run{&page, &pattern.expression(), &measured};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t(4) << 30);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, runLibrary, &run) == 0)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Runs in a child of its own; writes what it measured to `out`.
void measure(const Shape &shape, std::size_t size, int seconds, bool library, int out)
{
    const std::string page = makePage(shape, size);
    const pagescan::Pattern compiled{QString::fromLatin1(shape.pattern)};
    const long before = peakKilobytes();
    Measured measured;
    // The best of three, unless a scan is cut.
    for (int round = 0; round < 3; ++round) {
        unsigned long long matches = 0;
        QElapsedTimer timer;
        timer.start();
        std::vector<std::thread> others;
        for (int w = 1; w < shape.workers; ++w)
            others.emplace_back([&] {
                pagescan::ScanBudget budget(std::chrono::seconds(seconds), nullptr);
                compiled.search(
                    page, [](const char *, const char *) {}, budget);
            });
        pagescan::ScanBudget budget(std::chrono::seconds(seconds), nullptr);
        const auto end = compiled.search(
            page, [&matches](const char *, const char *) { ++matches; }, budget);
        for (std::thread &other : others)
            other.join();
        const double taken = double(timer.nsecsElapsed()) / 1e9;
        if (round == 0 || taken < measured.seconds)
            measured.seconds = taken;
        measured.matches = matches;
        measured.end = int(end);
        if (end != pagescan::ScanEnd::Finished)
            break;
    }
    measured.extraKilobytes = peakKilobytes() - before;
    if (library)
        measureLibrary(page, compiled, measured);
    if (write(out, &measured, sizeof measured) != sizeof measured)
        _exit(1);
    _exit(0);
}

Measured inChild(const Shape &shape, std::size_t size, int seconds, bool library)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        measure(shape, size, seconds, library, pipeEnds[1]);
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
                "16\tmatches_16\tlibrary_16_s\n");
    for (const Shape &shape : shapes) {
        if (std::string(shape.pattern).find(only) == std::string::npos)
            continue;
        if (shape.workers > 1)
            std::printf("%s, %d scans at once", shape.pattern, shape.workers);
        else
            std::printf("%s", shape.pattern);
        std::vector<Measured> rows;
        for (const int size : sizes) {
            if (shape.memoryOnly && size != sizes.back()) {
                rows.push_back(Measured());
                std::printf("\t-");
                continue;
            }
            const bool library = shape.libraryToo && size == sizes.back();
            const Measured measured = inChild(shape, std::size_t(size) << 20, seconds, library);
            rows.push_back(measured);
            if (measured.end < 0)
                std::printf("\tfailed");
            else
                std::printf("\t%.3f%s", measured.seconds, endName(measured.end));
            std::fflush(stdout);
        }
        const Measured &first = rows.front();
        const Measured &last = rows.back();
        std::printf("\t%.1f\t%.1f\t%llu", last.seconds / std::max(first.seconds, 1e-4),
                    double(last.extraKilobytes) / 1024, last.matches);
        // The library's matches must be ours: a difference is a fault, not a figure.
        if (last.librarySeconds < 0)
            std::printf("\t-\n");
        else if (last.libraryMatches != last.matches)
            std::printf("\tdiffers (%llu matches)\n", last.libraryMatches);
        else
            std::printf("\t%.3f\n", last.librarySeconds);
    }
    return 0;
}
