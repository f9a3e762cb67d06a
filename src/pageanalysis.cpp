// The window's side of page analysis: compiling the configured patterns, scanning a page on
// the workers while the window stays alive, and writing the page's block and queueing its
// links from what the scan found.
#include "exitstatus.h"
#include "interruption.h"
#include "mainwindow.h"

#include <QtGlobal>

#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string_view>
#include <unordered_map>

namespace {

// The largest page, and the most program states over all patterns, scanned at once on the
// window's thread (see scansAtOnce).
constexpr int atOnceLimit = 256 * 1024;
constexpr std::size_t atOnceStates = 1024;

// How long one pattern may scan one page before its scan is cut: a scan in linear time takes
// far less on any page; a backtracking one may not end at all.
constexpr int defaultScanSeconds = 10;
const char scanSecondsVariable[] = "HARVELIN_SCAN_SECONDS";

// The most jobs a page's patterns are shared out to: with more patterns than that, a job takes
// a few in turn, so that a keyword list is not a queue of a hundred thousand jobs.
constexpr std::size_t maxPatternJobs = 16;

// How many entry lines are written between two looks for a signal. A page's block may hold a
// million distinct texts, which take most of a second to write.
constexpr int entriesBetweenLooks = 4096;

} // namespace

int MainWindow::readScanSeconds()
{
    return readSeconds(scanSecondsVariable, defaultScanSeconds,
                       QStringLiteral("cutting scans after %1 s"));
}

bool MainWindow::compilePatterns()
{
    scanTime = readScanSeconds();
    // A hundred thousand patterns take a while; a single one, a fraction of a second at most
    // (the library refuses one of more than 100,000 states).
    auto compiled = std::make_shared<const pagescan::PatternSet>(
        patterns, [] { return terminationSignal() != 0; });
    if (compiled->stopped()) {
        reportFile.remove();
        return false;
    }
    if (compiled->invalidLine() >= 0) {
        const int index = compiled->invalidLine();
        // Lines 1 and 2 hold the start URL and the budget. The label holds a short text only;
        // the pattern and the library's reason go to standard error.
        const int line = index + 3;
        console.warn(QStringLiteral("Error: line %1 of HarvelinConf.txt, \"%2\", is not a valid "
                                    "regular expression: %3"),
                     {QString::number(line), patterns.at(index), compiled->invalidReason()});
        // No page will be scanned, so no empty report is left behind.
        reportFile.remove();
        stop(exitstatus::configurationInvalid,
             QStringLiteral("Error: line %1 of HarvelinConf.txt is invalid.").arg(line));
        return false;
    }
    compiledPatterns = std::move(compiled);
    return true;
}

const pagescan::JobResult &MainWindow::PageScan::outcomeOf(std::size_t distinct) const
{
    const pagescan::JobResult &job = results[distinct / patternsPerJob];
    return job.outcome == pagescan::JobOutcome::Finished ? outcomes[distinct] : job;
}

std::shared_ptr<MainWindow::PageScan> MainWindow::newPageScan(const QByteArray &content) const
{
    auto scan = std::make_shared<PageScan>();
    scan->content = content;
    scan->patterns = compiledPatterns;
    const std::size_t distinct = compiledPatterns->distinctCount();
    scan->counts.resize(distinct);
    scan->ends.resize(distinct, pagescan::ScanEnd::Finished);
    scan->outcomes.resize(distinct, {pagescan::JobOutcome::Finished, {}});
    scan->patternsPerJob =
        std::max<std::size_t>(1, (distinct + maxPatternJobs - 1) / maxPatternJobs);
    scan->scanTime = std::chrono::seconds(scanTime);
    return scan;
}

// Every pattern and the link pattern read the same bytes and write nothing shared, so one
// batch of jobs scans the page for both addResults and addUrls: a job per few patterns, the
// last for the links. The first pattern job to start finds where every pattern's literals
// stand, for all of them.
std::function<void(int)> MainWindow::scanJob(const std::shared_ptr<PageScan> &scan)
{
    return [scan](int job) {
        const std::string_view text(scan->content.constData(), std::size_t(scan->content.size()));
        const std::size_t distinct = scan->patterns->distinctCount();
        const std::size_t first = std::size_t(job) * scan->patternsPerJob;
        if (first < distinct) {
            std::call_once(scan->literalsFound, [&scan, text] {
                scan->literals = scan->patterns->findLiterals(text, &pagescan::workersStopping());
            });
            for (std::size_t d = first; d < std::min(distinct, first + scan->patternsPerJob); ++d)
                scanPattern(*scan, d, text);
            return;
        }
        // Pages repeat the same few links many times over; each text is made once and shared,
        // so a repeated link costs a list entry, not a string of its own.
        std::unordered_map<std::string_view, QString> texts;
        pagescan::linkSearch(text, [&scan, &texts](const char *first, const char *last) {
            auto [known, added] =
                texts.try_emplace(std::string_view(first, std::size_t(last - first)));
            if (added)
                known->second = pagescan::matchText(first, last);
            scan->links.append(known->second);
        });
    };
}

// One distinct pattern's scan; what goes wrong in it (memory running out) is its own.
void MainWindow::scanPattern(PageScan &scan, std::size_t distinct, std::string_view text)
{
    try {
        // The time runs from the moment this pattern's scan of this page begins.
        pagescan::ScanBudget budget(scan.scanTime, &pagescan::workersStopping());
        scan.counts[distinct] = scan.patterns->count(distinct, text, scan.literals, budget);
        scan.ends[distinct] = budget.outcome();
    } catch (const std::exception &error) {
        scan.outcomes[distinct] = {pagescan::JobOutcome::Threw,
                                   QString::fromLocal8Bit(error.what())};
    }
}

int MainWindow::scanJobCount() const
{
    const std::size_t distinct = compiledPatterns->distinctCount();
    const std::size_t perJob =
        std::max<std::size_t>(1, (distinct + maxPatternJobs - 1) / maxPatternJobs);
    return int((distinct + perJob - 1) / perJob) + 1;
}

void MainWindow::scanPage()
{
    if (scanned && scanned->content.isSharedWith(pageContent))
        return;
    auto scan = newPageScan(pageContent);
    scan->results = pagescan::runOnWorkers(scanJobCount(), scanJob(scan));
    scanned = scan;
}

// Once a page is handled, its counts and links, which may hold millions of texts, are not kept
// while the next page is fetched and scanned; after a large page the freed memory goes back to
// the system, which the allocator would otherwise keep.
void MainWindow::releaseScan()
{
    scanned.reset();
#if defined(__GLIBC__)
    if (pageContent.size() > 8 * 1024 * 1024)
        malloc_trim(0);
#endif
}

// Handing a small page to the workers and taking it back costs more than scanning it, where
// every pattern scans in time proportional to the page and no pattern is large: the window then
// waits a few milliseconds at most, never for a backtracking scan.
bool MainWindow::scansAtOnce() const
{
    if (pageContent.size() > atOnceLimit)
        return false;
    std::size_t states = 0;
    for (std::size_t d = 0; d < compiledPatterns->distinctCount(); ++d) {
        const pagescan::Pattern &pattern = compiledPatterns->pattern(d);
        if (pattern.backtracks())
            return false;
        states += pattern.programSize();
        if (states > atOnceStates)
            return false;
    }
    return true;
}

// With many requests in flight, a page that came in while the pages before it are still on
// their way is scanned on the workers meanwhile, so that the scans keep up with the network; its
// block is still written in its turn.
void MainWindow::scanEarly(const RoadPage &page)
{
    if (page.body.isEmpty())
        return;
    auto scan = newPageScan(page.body);
    earlyScans.insert(page.serial, scan);
    std::shared_ptr<ScanReceiver> receiver = scanReceiver;
    pagescan::startOnWorkers(
        scanJobCount(), scanJob(scan), [receiver, scan](std::vector<pagescan::JobResult> results) {
            scan->results = std::move(results);
            std::lock_guard<std::mutex> lock(receiver->mutex);
            if (MainWindow *window = receiver->window) {
                QMetaObject::invokeMethod(
                    window, [window, scan] { window->earlyScanDone(scan); }, Qt::QueuedConnection);
            }
        });
}

void MainWindow::earlyScanDone(const std::shared_ptr<PageScan> &scan)
{
    scan->done = true;
    if (awaitedScan != scan)
        return;
    awaitedScan.reset();
    scanned = scan;
    inOrder.scanned();
}

void MainWindow::scanPageThen(const std::shared_ptr<PageScan> &early)
{
    // An empty body has nothing to find; it takes the rest of the road at once.
    if (!pageHasBody()) {
        inOrder.scanned();
        return;
    }
    // Scanned while it waited: the rest of the road follows once that scan is done.
    if (early && early->content.isSharedWith(pageContent)) {
        if (!early->done) {
            awaitedScan = early;
            return;
        }
        scanned = early;
        inOrder.scanned();
        return;
    }
    if (scansAtOnce()) {
        auto scan = newPageScan(pageContent);
        const std::function<void(int)> job = scanJob(scan);
        for (int i = 0; i < scanJobCount(); ++i)
            job(i);
        scan->results.assign(std::size_t(scanJobCount()), {pagescan::JobOutcome::Finished, {}});
        scanned = scan;
        inOrder.scanned();
        return;
    }
    auto scan = newPageScan(pageContent);
    std::shared_ptr<ScanReceiver> receiver = scanReceiver;
    pagescan::startOnWorkers(scanJobCount(), scanJob(scan),
                             [receiver, scan](std::vector<pagescan::JobResult> results) {
                                 scan->results = std::move(results);
                                 std::lock_guard<std::mutex> lock(receiver->mutex);
                                 if (MainWindow *window = receiver->window) {
                                     QMetaObject::invokeMethod(
                                         window,
                                         [window, scan] {
                                             // A scan of a body that was replaced meanwhile has
                                             // nothing to say.
                                             if (!scan->content.isSharedWith(window->pageContent))
                                                 return;
                                             window->scanned = scan;
                                             window->inOrder.scanned();
                                         },
                                         Qt::QueuedConnection);
                                 }
                             });
}

// Writes the page's block, whole or not at all. A block that could not be written ends the
// crawl here: no request is sent from now on, and those in flight are aborted.
void MainWindow::addResults(QString url)
{
    writeResults(url);
    if (reportFailed)
        fetcher.stop();
}

void MainWindow::writeResults(const QString &url)
{
    // Empty matches are never counted, so an empty body has nothing to report. Once a signal
    // came, the run ends without this page's block.
    if (patterns.isEmpty() || !pageHasBody() || terminationSignal())
        return;
    scanPage();

    bool siteHeaderWritten = false;
    int entries = 0;
    for (int i = 0; i < patterns.size(); ++i) {
        const QString &pattern = patterns.at(i);
        const std::size_t distinct = compiledPatterns->distinctOf(std::size_t(i));
        const pagescan::JobResult &result = scanned->outcomeOf(distinct);
        if (result.outcome != pagescan::JobOutcome::Finished) {
            console.warn(QStringLiteral("Warning: pattern \"%1\" on %2 could not be searched to "
                                        "the end (%3)."),
                         {pattern, url, pagescan::describe(result)});
            continue;
        }
        // A cut scan found the library's first matches of the page, in page order: they are
        // reported as usual.
        reportCut(url, i + 1, scanned->ends[distinct]);
        const pagescan::MatchCounts &counts = scanned->counts[distinct];
        if (counts.empty())
            continue;
        if (!siteHeaderWritten) {
            writeSiteHeader(url);
            siteHeaderWritten = true;
        }
        writePatternHeader(pattern);
        for (const auto &[text, matches] : counts) {
            writeEntryLine(text, matches);
            if (++entries % entriesBetweenLooks == 0 && terminationSignal()) {
                dropBlock();
                return;
            }
        }
    }
    if (siteHeaderWritten)
        writeClosingSeparator();
}

void MainWindow::reportCut(const QString &url, int patternNumber, pagescan::ScanEnd end)
{
    if (end == pagescan::ScanEnd::TimedOut)
        console.warn(QStringLiteral("Failed: %1 (scan of pattern %2 cut after %3 s)"),
                     {url, QString::number(patternNumber), QString::number(scanTime)});
    else if (end == pagescan::ScanEnd::TooDeep)
        console.warn(
            QStringLiteral("Failed: %1 (scan of pattern %2 cut at %3 MiB of backtracking)"),
            {url, QString::number(patternNumber),
             QString::number(pagescan::maxBacktrackingBytes >> 20)});
}

void MainWindow::addUrls(int id)
{
    if (!pageHasBody())
        return;
    scanPage();
    const pagescan::JobResult &result = scanned->results.back();
    if (result.outcome != pagescan::JobOutcome::Finished)
        console.warn(QStringLiteral("Warning: the link pattern on %1 could not be searched to the "
                                    "end (%2)."),
                     {pageUrl, pagescan::describe(result)});
    for (const QString &link : qAsConst(scanned->links)) {
        if (!checkSite(link))
            urlLists[id].append(link);
    }
}
