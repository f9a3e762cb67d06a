// Scanning throughput, per pattern, of the program's searches against a plain successive
// std::regex_search over the same bytes, and the time for one large link-dense page.
//
// usage: bench_scan SITE_FOLDER [REPEATS]
#include "pagescan.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

std::string loadSite(const QString &folder)
{
    std::string bytes;
    QDirIterator it(folder, {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll().toStdString();
    }
    return bytes;
}

// The plain search: regex_search from where the last match ended, as a new input.
std::size_t plainCount(const std::string &text, const std::regex &expression)
{
    std::size_t count = 0;
    pagescan::successiveSearch(text, expression, [&count](const char *, const char *) { ++count; });
    return count;
}

template <typename Run>
double medianSeconds(int repeats, Run run)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        times.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <typename Job>
void deep(Job job)
{
    job();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_scan SITE_FOLDER [REPEATS]\n");
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string site = loadSite(QString::fromLocal8Bit(argv[1]));
    const double megabytes = double(site.size()) / 1e6;

    struct Row {
        const char *name;
        QString pattern;
    };
    const std::vector<Row> rows = {
        {"link pattern", QString::fromLatin1(pagescan::linkPattern)},
        {"e-mail-like", QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}")},
        {"phone number", QStringLiteral("\\d{3}-\\d{4}")},
        {"kettle|teapot", QStringLiteral("kettle|teapot")},
    };
    std::printf("# scanning %.1f MB of HTML, median of %d runs\n", megabytes, repeats);
    std::printf("pattern\tplain_MBps\tharvelin_MBps\tspeedup\tmatches\n");
    for (const Row &row : rows) {
        const pagescan::Pattern compiled(row.pattern);
        const std::regex &expression = compiled.expression();
        const bool link = row.pattern == QLatin1String(pagescan::linkPattern);
        std::size_t plainMatches = 0;
        std::size_t ourMatches = 0;
        const double plain = medianSeconds(
            repeats, [&] { deep([&] { plainMatches = plainCount(site, expression); }); });
        const double ours = medianSeconds(repeats, [&] {
            deep([&] {
                ourMatches = 0;
                if (link) {
                    pagescan::linkSearch(site, [&](const char *, const char *) { ++ourMatches; });
                } else {
                    for (const auto &entry : pagescan::countMatches(site, compiled))
                        ourMatches += entry.second;
                }
            });
        });
        if (plainMatches != ourMatches) {
            std::fprintf(stderr, "%s: %zu matches against %zu\n", row.name, ourMatches,
                         plainMatches);
            return 1;
        }
        std::printf("%s\t%.1f\t%.1f\t%.2f\t%zu\n", row.name, megabytes / plain, megabytes / ours,
                    plain / ours, ourMatches);
    }

    // One large link-dense page: links in markup, repeated up to the size.
    std::printf("\npage\tseconds\tlinks\n");
    for (int megabytesPage : {1, 8}) {
        std::string page;
        for (int i = 0; page.size() < std::size_t(megabytesPage) << 20; ++i)
            page += "<li><a href=\"http://shop.test/items/p" + std::to_string(i) + ".html\">item "
                + std::to_string(i) + "</a></li>\n";
        std::size_t found = 0;
        const double seconds = medianSeconds(repeats, [&] {
            deep([&] {
                found = 0;
                pagescan::linkSearch(page, [&](const char *, const char *) { ++found; });
            });
        });
        std::printf("%d MB link-dense\t%.3f\t%zu\n", megabytesPage, seconds, found);
    }
    return 0;
}
