#include "hostnames.h"
#include "interruption.h"
#include "mainwindow.h"

#include <QLabel>
#include <QTimer>
#include <QUrl>

#include <limits>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Inflated bodies would otherwise have no bound; a hostile page must not exhaust memory. The cut
// counts the bytes after decoding.
constexpr int maxBodySize = 256 * 1024 * 1024;

// A server that accepts and never answers would otherwise hold the crawl for good, and so would
// one that sends bytes that never become page: a head without end, an endless chunk extension,
// compressed data that inflates to nothing. A slow server whose page still comes a byte now and
// then is never cut. HARVELIN_IDLE_SECONDS shortens or lengthens the wait.
constexpr int defaultIdleSeconds = 60;
const char idleSecondsVariable[] = "HARVELIN_IDLE_SECONDS";

// Every URL text is read as QUrl reads it in its tolerant mode, host names as Qt 5 read them, and
// otherwise used as it stands.
QUrl addressOf(const QString &url)
{
    return hostnames::readUrl(url);
}

// libcurl would guess http:// for a URL without a scheme, so such a URL never reaches it. A link
// without a scheme is handled at once as a failed page, and spends its unit of budget as every
// page does.
bool isWithoutScheme(const QUrl &address)
{
    return address.scheme().isEmpty();
}

// An FTP transfer can stall for good (a proxy that refuses or drops the tunnel, a port that
// closes at once), and every run must end.
bool stallsForGood(const QUrl &url)
{
    return url.scheme() == QLatin1String("ftp");
}

// A local file is read whole, at once, on the window's thread, so only a regular file is: a
// pipe could hold that read for ever, past every signal, and a device never end it.
bool isUnboundedFile(const QUrl &url)
{
#ifdef Q_OS_UNIX
    if (!url.isLocalFile())
        return false;
    struct stat status = {};
    return ::stat(QFile::encodeName(url.toLocalFile()).constData(), &status) == 0
        && !S_ISREG(status.st_mode);
#else
    Q_UNUSED(url);
    return false;
#endif
}

// Every page handled after the start page spends a unit of budget, whether its request
// succeeded or not. The most negative budget stays where it is: it never runs out either way.
qint32 afterOnePage(qint32 budget)
{
    return budget == std::numeric_limits<qint32>::min() ? budget : budget - 1;
}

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

bool MainWindow::checkSite(QString url)
{
    return visitedIndex.contains(url);
}

void MainWindow::markVisited(const QString &url)
{
    urlLists[2].append(url);
    visitedIndex.insert(url);
}

void MainWindow::requestPage(const QString &url, Handler handler)
{
    incoming.clear();
    requestResult = HttpClient::Result();
    requestInFlight = true;
    const QUrl address = addressOf(url);
    endedBecause = notSentBecause(address, handler);
    if (!endedBecause.isEmpty()) {
        // Handled as a failed request with an empty body, from the event loop as a request's
        // end would be.
        QTimer::singleShot(0, this, [this, handler] { arrive(handler); });
        return;
    }
    // Only the start URL may name a local file.
    const HttpClient::Schemes schemes =
        handler == Handler::StartPage ? HttpClient::Schemes::WebAndFile : HttpClient::Schemes::Web;
    networkManager.get(
        address, schemes,
        [this](const char *data, std::size_t size) { return takeBodyChunk(data, size); },
        [this, handler](const HttpClient::Result &result) {
            silence.stop();
            requestResult = result;
            arrive(handler);
        });
    watchForSilence();
}

// Why a request is not sent at all, or nothing.
QString MainWindow::notSentBecause(const QUrl &address, Handler handler)
{
    if (isWithoutScheme(address))
        return QStringLiteral("not requested: the URL has no scheme");
    if (stallsForGood(address))
        return QStringLiteral("not requested: FTP transfers can stall for good");
    if (handler == Handler::StartPage && isUnboundedFile(address))
        return QStringLiteral("not requested: not a regular file");
    return QString();
}

void MainWindow::watchForSilence()
{
    silence.start(idleSeconds * 1000);
}

// The timer is set once per request. When it fires after the page made progress, the wait begins
// again from there.
void MainWindow::checkSilence()
{
    if (!networkManager.isBusy())
        return;
    const qint64 wait = qint64(idleSeconds) * 1000;
    const qint64 quiet = networkManager.millisecondsWithoutProgress();
    if (quiet < wait) {
        silence.start(int(wait - quiet));
        return;
    }
    endedBecause = networkManager.progress() == HttpClient::Progress::PartOfHead
        ? QStringLiteral("no complete response head after %1 s").arg(idleSeconds)
        : QStringLiteral("aborted after %1 s without data").arg(idleSeconds);
    // Aborting ends the request, so its handler runs on what arrived until now.
    networkManager.abort();
}

// Tells the user when the request failed, and returns whether it did.
bool MainWindow::finishRequest(const QString &url)
{
    requestInFlight = false;
    if (!endedBecause.isEmpty()) {
        console.requestFailed(url, endedBecause.toUtf8());
        return true;
    }
    if (!failed(requestResult))
        return false;
    console.requestFailed(url, failureReason(requestResult));
    return true;
}

void MainWindow::reportProgress(const QString &url)
{
    quint64 matches = 0;
    // The counts belong to this page only when it had a body to scan.
    if (!pageContent.isEmpty() && scanned) {
        // Counted per pattern line, as the report lists them.
        for (int i = 0; i < patterns.size(); ++i)
            for (const auto &entry : scanned->counts[compiledPatterns->distinctOf(std::size_t(i))])
                matches += entry.second;
    }
    console.pageHandled(url, isWithoutScheme(addressOf(url)), requestsLeft, matches);
}

// The body grows in place as it arrives; the scan then shares that block, so a body is never
// held twice. Returns false once the body was cut, which ends the request.
bool MainWindow::takeBodyChunk(const char *data, std::size_t size)
{
    const int room = maxBodySize + 1 - incoming.size();
    incoming.append(data, int(qMin(size, std::size_t(room))));
    if (incoming.size() <= maxBodySize)
        return true;
    incoming.truncate(maxBodySize);
    endedBecause = QStringLiteral("body cut at %1 MiB").arg(maxBodySize / (1024 * 1024));
    return false;
}

// A request that ends while the page before it is still being handled waits for it: the pages'
// blocks, labels and progress lines follow the order of the requests.
void MainWindow::arrive(Handler handler)
{
    if (handlingPage) {
        arrivedEarly = handler;
        return;
    }
    handle(handler);
}

void MainWindow::handle(Handler handler)
{
    if (handler == Handler::StartPage)
        handleStartPage();
    else
        handlePage();
}

void MainWindow::finish(Handler handler)
{
    if (handler == Handler::StartPage)
        finishStartPage();
    else
        finishPage();
}

// The body in hand becomes the page's; the request in flight from now on is the next page's.
void MainWindow::takeArrivedBody(const QString &url)
{
    pageUrl = url;
    pageContent.swap(incoming);
    incoming.clear();
    handlingPage = true;
}

// The page's scan runs on the workers or at once; the rest of the handler follows when it is
// done, so the window answers meanwhile.
void MainWindow::handleStartPage()
{
    takeArrivedBody(startUrl);
    startPageFailed = finishRequest(startUrl);
    scanPageThen(Handler::StartPage);
}

void MainWindow::finishStartPage()
{
    if (!writePageBlock(startUrl))
        return;
    markVisited(startUrl);
    addUrls(listIndex);
    reportProgress(startUrl);
    releaseScan();
    switchPending = true;
    doRequests();
}

void MainWindow::handlePage()
{
    takeArrivedBody(currentUrl);
    finishRequest(currentUrl);
    requestNextEarly();
    scanPageThen(Handler::Page);
}

void MainWindow::finishPage()
{
    if (!writePageBlock(currentUrl))
        return;
    completePage();
    doRequests();
}

// A report that cannot be written ends the crawl here: nothing after this page is handled, and
// a request sent early is not waited for.
bool MainWindow::writePageBlock(const QString &url)
{
    addResults(url);
    if (!reportFailed)
        return true;
    dropNextRequest();
    return false;
}

// The page in hand adds its links to the next level only, so when the rest of this level holds
// the next request, nothing the scan finds can change which it is: it is sent now, and comes in
// while the page is scanned.
void MainWindow::requestNextEarly()
{
    // Once a signal came, the run ends with the page in hand and asks for nothing more.
    if (terminationSignal())
        return;
    const QString next = requestAfterPageInHand();
    // A request that is not sent fails from the event loop, where dropNextRequest could not take
    // it back: doRequests makes it in its turn.
    if (next.isNull() || !notSentBecause(addressOf(next), Handler::Page).isEmpty())
        return;
    nextRequested = next;
    requestPage(next, Handler::Page);
}

// The URL doRequests will request once the page in hand is handled, or none where the run ends
// first or the next level begins. By then the page in hand is visited and has spent its unit of
// budget, and so has each link without a scheme that doRequests handles on the way.
QString MainWindow::requestAfterPageInHand()
{
    qint32 budget = afterOnePage(requestsLeft);
    int position = listPosition + 1;
    QSet<QString> visitedByThen{currentUrl};
    for (;;) {
        if (budget == 0)
            return QString();
        const NextEntry next = nextEntry(position, visitedByThen);
        if (next.kind == NextEntry::LevelEnd)
            return QString();
        const QString &url = urlLists[listIndex].at(next.position);
        if (next.kind == NextEntry::Page)
            return url;
        visitedByThen.insert(url);
        budget = afterOnePage(budget);
        position = next.position + 1;
    }
}

// What the crawl takes up next in the current level, from the entry at position on. Entries
// visited since they were queued are passed over, like those in alsoVisited, which are only
// about to be visited.
MainWindow::NextEntry MainWindow::nextEntry(int position, const QSet<QString> &alsoVisited)
{
    const QStringList &level = urlLists[listIndex];
    while (position < level.size()
           && (checkSite(level.at(position)) || alsoVisited.contains(level.at(position))))
        ++position;
    if (position >= level.size())
        return {NextEntry::LevelEnd, position};
    if (isWithoutScheme(addressOf(level.at(position))))
        return {NextEntry::WithoutScheme, position};
    return {NextEntry::Page, position};
}

// Once the page before it is handled, the request sent early becomes the current one.
bool MainWindow::takeNextRequest()
{
    if (nextRequested.isNull())
        return false;
    const QString requested = nextRequested;
    nextRequested = QString();
    if (requested != currentUrl) {
        // Both take the level's entries from nextEntry and so agree; should they ever differ,
        // the page is requested anew rather than handled under another page's URL.
        dropNextRequest();
        return false;
    }
    handlingPage = false;
    if (const std::optional<Handler> arrived = std::exchange(arrivedEarly, std::nullopt)) {
        // From the event loop, so that a run of pages that came in early adds nothing to the
        // call stack.
        QMetaObject::invokeMethod(
            this, [this, handler = *arrived] { handle(handler); }, Qt::QueuedConnection);
    }
    return true;
}

// A request sent early whose page will not be handled after all.
void MainWindow::dropNextRequest()
{
    nextRequested = QString();
    if (networkManager.isBusy())
        networkManager.abort();
    arrivedEarly.reset();
    silence.stop();
}

void MainWindow::completePage()
{
    markVisited(currentUrl);
    addUrls(1 - listIndex);
    requestsLeft = afterOnePage(requestsLeft);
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

void MainWindow::doRequests()
{
    // A level may hold long runs of links without a scheme, each handled here in turn; a signal
    // ends the run from the event loop.
    for (;;) {
        if (terminationSignal())
            return;
        if (requestsLeft == 0) {
            end();
            return;
        }
        if (switchPending && !beginLevel()) {
            end();
            return;
        }
        const NextEntry next = nextEntry(listPosition);
        listPosition = next.position;
        if (next.kind == NextEntry::LevelEnd) {
            advanceCursor();
            continue;
        }
        currentUrl = urlLists[listIndex].at(listPosition);
        if (next.kind == NextEntry::WithoutScheme) {
            // Handled here as the failed request it would be, without the round through a
            // reply and the event loop.
            pageUrl = currentUrl;
            pageContent.clear();
            addResults(currentUrl);
            completePage();
            continue;
        }
        if (takeNextRequest())
            return;
        handlingPage = false;
        requestPage(currentUrl, Handler::Page);
        return;
    }
}
