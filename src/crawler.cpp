#include "hostnames.h"
#include "interruption.h"
#include "mainwindow.h"

#include <QLabel>
#include <QUrl>

namespace {

// A server that accepts and never answers would otherwise hold the crawl for good, and so would
// one that sends bytes that never become page: a head without end, an endless chunk extension,
// compressed data that inflates to nothing. A slow server whose page still comes a byte now and
// then is never cut. HARVELIN_IDLE_SECONDS shortens or lengthens the wait.
constexpr int defaultIdleSeconds = 60;
const char idleSecondsVariable[] = "HARVELIN_IDLE_SECONDS";

// How many requests may be out at once. One at a time is the crawl as it always was; more let a
// crawl run at the speed of the network, with the same requests and the same report.
constexpr int defaultParallel = 1;
constexpr int maxParallel = 64;
const char parallelVariable[] = "HARVELIN_PARALLEL";

bool failed(const HttpClient::Result &result)
{
    return !result.error.isEmpty() || result.status >= 400;
}

// The reason phrase is the server's, byte for byte; the console makes it harmless.
QByteArray failureReason(const HttpClient::Result &result)
{
    if (result.status >= 400)
        return "HTTP " + QByteArray::number(result.status) + ' ' + result.reasonPhrase;
    QByteArray reason = result.error;
    // A refused connection reads alike for a server and for a wrong proxy.
    if (!result.proxy.isEmpty())
        reason += "; through the proxy " + result.proxy.toUtf8();
    return reason;
}

} // namespace

int MainWindow::readIdleSeconds()
{
    return readSeconds(idleSecondsVariable, defaultIdleSeconds, QStringLiteral("waiting %1 s"));
}

int MainWindow::readParallel()
{
    return readWholeNumber(parallelVariable, maxParallel, defaultParallel,
                           QStringLiteral("a whole number"),
                           QStringLiteral("%1 request at a time").arg(defaultParallel));
}

bool MainWindow::checkSite(QString url)
{
    return visitedIndex.contains(url);
}

void MainWindow::markVisited(const QString &url)
{
    urlLists[2].append(url);
    visitedIndex.insert(url);
}

// Tells the user when the request failed, and returns whether it did.
bool MainWindow::finishRequest(const QString &url, const RoadPage &page)
{
    if (!page.endedBecause.isEmpty()) {
        console.requestFailed(url, page.endedBecause.toUtf8());
        return true;
    }
    if (!failed(page.result))
        return false;
    console.requestFailed(url, failureReason(page.result));
    return true;
}

void MainWindow::reportProgress(const QString &url)
{
    quint64 matches = 0;
    // The counts belong to this page only when it had a body to scan.
    if (pageHasBody() && scanned) {
        // Counted per pattern line, as the report lists them.
        for (int i = 0; i < patterns.size(); ++i)
            for (const auto &entry : scanned->counts[compiledPatterns->distinctOf(std::size_t(i))])
                matches += entry.second;
    }
    console.pageHandled(url, Schedule::isWithoutScheme(url), requestsLeft, matches);
}

// A report that cannot be written ends the crawl there (addResults sees to it): nothing after
// this page is handled.
bool MainWindow::writePageBlock(const QString &url)
{
    addResults(url);
    return !reportFailed;
}

void MainWindow::completePage()
{
    markVisited(currentUrl);
    addUrls(1 - listIndex);
    requestsLeft = Schedule::afterOnePage(requestsLeft);
    showStatus(QString::number(requestsLeft));
    reportProgress(currentUrl);
    releaseScan();
    ++listPosition;
    advanceCursor();
}

void MainWindow::advanceCursor()
{
    if (listPosition >= urlLists[listIndex].size()) {
        switchPending = true;
        listIndex = 1 - listIndex;
    }
}

// Starts the level that the cursor names once the one before it is done, or returns false when
// it has no entries, which ends the run.
bool MainWindow::beginLevel()
{
    listPosition = 0;
    if (urlLists[listIndex].isEmpty())
        return false;
    urlLists[1 - listIndex].clear();
    switchPending = false;
    return true;
}

// The crawl goes on from the page handled last, in list order: the in-order handler takes up
// what the schedule settled and the fetcher brought.
void MainWindow::doRequests()
{
    inOrder.takeUpNext();
}
