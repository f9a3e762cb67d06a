// Scanning throughput, per pattern, of the program's searches against a plain successive
// std::regex_search over the same bytes; and the time for one large link-dense page. How shapes
// that once stalled the crawl grow with the page is bench_shapes' to tell.
//
// usage: bench_scan SITE_FOLDER [REPEATS]
#include "pagescan.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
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
            found = 0;
            pagescan::linkSearch(page, [&](const char *, const char *) { ++found; });
        });
        std::printf("%d MB link-dense\t%.3f\t%zu\n", megabytesPage, seconds, found);
    }

    return 0;
}
