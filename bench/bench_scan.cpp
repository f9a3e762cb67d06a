// Scanning throughput, per pattern, of the program's searches against a plain successive
// std::regex_search over the same bytes; and the time for one large link-dense page. How shapes
// that once stalled the crawl grow with the page is bench_shapes' to tell.
//
// With --set NAME FILE (again for more), also each set of patterns (a file of pattern lines) over
// the site's pages one by one and over one 1 MiB page, as a run scans them: one shared pass over
// a page for every pattern's literals, then each pattern with what it found; beside it, each
// pattern looking at the page on its own.
//
// usage: bench_scan SITE_FOLDER [REPEATS] [--set NAME FILE]... [--sets-only]
#include "pagescan.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

std::vector<std::string> loadPages(const QString &folder)
{
    std::vector<std::string> pages;
    QDirIterator it(folder, {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            pages.push_back(file.readAll().toStdString());
    }
    return pages;
}

std::string loadSite(const QString &folder)
{
    std::string bytes;
    for (const std::string &page : loadPages(folder))
        bytes += page;
    return bytes;
}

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

// The matches of every distinct pattern over the pages: with the shared pass, or each pattern
// on its own.
std::size_t scanSet(const pagescan::PatternSet &set, const std::vector<std::string> &pages,
                    bool shared)
{
    std::size_t matches = 0;
    for (const std::string &page : pages) {
        const pagescan::PatternSet::PageLiterals literals =
            shared ? set.findLiterals(page, nullptr) : pagescan::PatternSet::PageLiterals();
        for (std::size_t d = 0; d < set.distinctCount(); ++d) {
            pagescan::ScanBudget unlimited;
            const pagescan::MatchCounts counts = shared
                ? set.count(d, page, literals, unlimited)
                : pagescan::countMatches(page, set.pattern(d), unlimited);
            for (const auto &entry : counts)
                matches += entry.second;
        }
    }
    return matches;
}

// The library recurses once per byte a repeat takes: the reference search, and only it, runs
// on a thread with a stack deep enough for the longest match on these pages.
class ReferenceThread : public QThread {
public:
    explicit ReferenceThread(std::function<void()> work) : work(std::move(work))
    {
        setStackSize(512u << 20);
    }

protected:
    void run() override { work(); }

private:
    std::function<void()> work;
};

void onDeepStack(std::function<void()> work)
{
    ReferenceThread thread(std::move(work));
    thread.start();
    thread.wait();
}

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

bool singlePatterns(const QString &folder, int repeats);
bool patternSets(const QString &folder, int repeats,
                 const std::vector<std::pair<QString, QStringList>> &sets);

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_scan SITE_FOLDER [REPEATS]\n");
        return 2;
    }
    const int repeats = argc > 2 && argv[2][0] != '-' ? std::atoi(argv[2]) : 5;
    std::vector<std::pair<QString, QStringList>> sets;
    bool setsOnly = false;
    for (int i = 2; i < argc; ++i) {
        setsOnly = setsOnly || std::strcmp(argv[i], "--sets-only") == 0;
        if (std::strcmp(argv[i], "--set") == 0 && i + 2 < argc) {
            sets.push_back({QString::fromLocal8Bit(argv[i + 1]), readLines(argv[i + 2])});
            i += 2;
        }
    }
    if (!setsOnly && !singlePatterns(QString::fromLocal8Bit(argv[1]), repeats))
        return 1;
    if (!sets.empty() && !patternSets(QString::fromLocal8Bit(argv[1]), repeats, sets))
        return 1;
    return 0;
}

namespace {

bool singlePatterns(const QString &folder, int repeats)
{
    const std::string site = loadSite(folder);
    const double megabytes = double(site.size()) / 1e6;

    // A keyword list: the words the shop pages are written in, among made-up ones.
    QStringList words = {"kettle",  "teapot",   "copper", "stoneware", "brewing", "steeping",
                         "leaf",    "green",    "black",  "oolong",    "water",   "temperature",
                         "minutes", "strainer", "saucer", "honey",     "lemon",   "delivery"};
    const char *const syllables[] = {"ka", "ro",  "mi", "sel", "tan", "vo",  "lin", "dre",
                                     "pu", "gos", "ne", "fa",  "zu",  "tri", "bel", "om"};
    for (unsigned i = 0; words.size() < 400; ++i) {
        QString word;
        // The digits of a number, in base 16, each a syllable.
        for (unsigned n = i + 300; n; n /= 16)
            word += QLatin1String(syllables[n % 16]);
        if (!words.contains(word))
            words.append(word);
    }
    const QString choice = words.join(QLatin1Char('|'));

    struct Row {
        const char *name;
        QString pattern;
    };
    const std::vector<Row> rows = {
        {"link pattern", QString::fromLatin1(pagescan::linkPattern)},
        {"e-mail-like", QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}")},
        {"phone number", QStringLiteral("\\d{3}-\\d{4}")},
        {"kettle|teapot", QStringLiteral("kettle|teapot")},
        // Patterns with groups, which the library matched before.
        {"(\\d{3}) \\d{3}-\\d{4}", QStringLiteral("(\\d{3}) \\d{3}-\\d{4}")},
        {"\\((\\d{3})\\) (\\d{3})-(\\d{4})", QStringLiteral("\\((\\d{3})\\) (\\d{3})-(\\d{4})")},
        {"<a href=\"([^\"]*)\"", QStringLiteral("<a href=\"([^\"]*)\"")},
        {"href=\"([^\"]*)\"", QStringLiteral("href=\"([^\"]*)\"")},
        {"(https?|ftp)://[^ ]+", QStringLiteral("(https?|ftp)://[^ ]+")},
        {"(\\+\\d+ )?\\d{3}", QStringLiteral("(\\+\\d+ )?\\d{3}")},
        // A choice of many literals.
        {"400 words w1|...|w400", choice},
        {"(?:400 words)", QStringLiteral("(?:%1)").arg(choice)},
        {"\\b(?:400 words)\\b", QStringLiteral("\\b(?:%1)\\b").arg(choice)},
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
            repeats, [&] { onDeepStack([&] { plainMatches = plainCount(site, expression); }); });
        const double ours = medianSeconds(repeats, [&] {
            ourMatches = 0;
            if (link) {
                pagescan::linkSearch(site, [&](const char *, const char *) { ++ourMatches; });
            } else {
                for (const auto &entry : pagescan::countMatches(site, compiled))
                    ourMatches += entry.second;
            }
        });
        if (plainMatches != ourMatches) {
            std::fprintf(stderr, "%s: %zu matches against %zu\n", row.name, ourMatches,
                         plainMatches);
            return false;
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
            found = 0;
            pagescan::linkSearch(page, [&](const char *, const char *) { ++found; });
        });
        std::printf("%d MB link-dense\t%.3f\t%zu\n", megabytesPage, seconds, found);
    }

    return true;
}

// Sets of patterns, over the site's pages one by one and over one 1 MiB page.
bool patternSets(const QString &folder, int repeats,
                 const std::vector<std::pair<QString, QStringList>> &sets)
{
    {
        const std::vector<std::string> pages = loadPages(folder);
        std::vector<std::string> large(1);
        for (std::size_t i = 0; large.front().size() < (std::size_t(1) << 20); ++i)
            large.front() += pages[i % pages.size()];
        std::printf("\nset\tpatterns\tsite_shared_MBps\tsite_alone_MBps\tMiB1_shared_MBps\t"
                    "MiB1_alone_MBps\tsharing\tmatches\n");
        for (const auto &[name, lines] : sets) {
            const pagescan::PatternSet set(lines, nullptr);
            double speeds[4];
            std::size_t matches[4];
            int k = 0;
            const std::vector<const std::vector<std::string> *> overs{&pages, &large};
            for (const std::vector<std::string> *over : overs) {
                std::size_t bytes = 0;
                for (const std::string &page : *over)
                    bytes += page.size();
                for (const bool shared : {true, false}) {
                    const double seconds =
                        medianSeconds(repeats, [&] { matches[k] = scanSet(set, *over, shared); });
                    speeds[k++] = double(bytes) / 1e6 / seconds;
                }
            }
            if (matches[0] != matches[1] || matches[2] != matches[3]) {
                std::fprintf(stderr, "%s: the shared pass found other matches\n", qPrintable(name));
                return false;
            }
            std::printf("%s\t%zu\t%.1f\t%.1f\t%.1f\t%.1f\t%zu\t%zu\n", qPrintable(name),
                        std::size_t(lines.size()), speeds[0], speeds[1], speeds[2], speeds[3],
                        set.sharingCount(), matches[0]);
        }
    }
    return true;
}

} // namespace
