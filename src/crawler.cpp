#include "mainwindow.h"

#include <QLabel>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace {

// Qt 5 inflates gzip and deflate bodies without bound; a hostile page must not exhaust memory.
constexpr int maxBodySize = 256 * 1024 * 1024;

// A server that accepts and never answers would otherwise hold the crawl for good; a slow
// server that still sends a byte now and then is never cut. HARVELIN_IDLE_SECONDS shortens or
// lengthens the wait.
constexpr int defaultIdleSeconds = 60;
const char idleSecondsVariable[] = "HARVELIN_IDLE_SECONDS";

// Qt's own buffer in front of the body: the network thread stops reading, and stops inflating,
// while this much waits to be taken, so a compressed body cannot outrun the cut.
constexpr qint64 replyBufferSize = 4 * 1024 * 1024;

// Qt 5.15's FTP client never finishes when a proxy refuses or drops its CONNECT tunnel, nor
// when an FTP port closes at once, and it reports no error before that either.
bool stallsForGood(const QUrl &url)
{
    return url.scheme() == QLatin1String("ftp");
}

QString failureReason(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() >= 400)
        return QStringLiteral("HTTP %1 %2")
            .arg(status.toInt())
            .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    QString reason = reply->errorString();
    const QString tls = reply->property("tlsErrors").toString();
    if (!tls.isEmpty())
        reason += QStringLiteral(": ") + tls;
    // Qt says "Connection refused" alike for a server and for a wrong proxy.
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(reply->url()));
    if (!proxies.isEmpty() && proxies.first().type() != QNetworkProxy::NoProxy)
        reason += QStringLiteral("; through the proxy %1:%2")
                      .arg(proxies.first().hostName())
                      .arg(proxies.first().port());
    return reason;
}

} // namespace

int MainWindow::readIdleSeconds()
{
    if (!qEnvironmentVariableIsSet(idleSecondsVariable))
        return defaultIdleSeconds;
    bool valid = false;
    const int seconds = qEnvironmentVariableIntValue(idleSecondsVariable, &valid);
    // A day is far beyond any server that still means to answer.
    if (valid && seconds > 0 && seconds <= 86400)
        return seconds;
    console.warn(QStringLiteral("Warning: %1 must be a whole number of seconds from 1 to 86400; "
                                "waiting %2 s instead.")
                     .arg(QLatin1String(idleSecondsVariable))
                     .arg(defaultIdleSeconds));
    return defaultIdleSeconds;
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
    pageContent.clear();
    bodyCut = false;
    endedBecause.clear();
    void (MainWindow::*handle)() =
        handler == Handler::StartPage ? &MainWindow::handleStartPage : &MainWindow::handlePage;
    const QUrl address(url, QUrl::TolerantMode);
    if (stallsForGood(address)) {
        // Handled as a failed request with an empty body, from the event loop as a reply's
        // end would be.
        currentReply = nullptr;
        endedBecause = QStringLiteral("not requested: FTP transfers can stall for good");
        QTimer::singleShot(0, this, handle);
        return;
    }
    currentReply = networkManager.get(QNetworkRequest(address));
    QNetworkReply *reply = currentReply;
    reply->setReadBufferSize(replyBufferSize);
    watchForSilence(reply);
    connect(
        reply, &QIODevice::readyRead, reply,
        [this, reply] {
            if (reply == currentReply)
                takeBodyChunk();
        },
        Qt::DirectConnection);
    connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &errors) {
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        reply->setProperty("tlsErrors", texts.join(QStringLiteral("; ")));
    });
    connect(
        reply, &QNetworkReply::finished, reply, [this, handle] { (this->*handle)(); },
        Qt::DirectConnection);
}

void MainWindow::watchForSilence(QNetworkReply *reply)
{
    auto *silence = new QTimer(reply);
    silence->setSingleShot(true);
    silence->setInterval(idleSeconds * 1000);
    auto heard = [silence] { silence->start(); };
    connect(reply, &QNetworkReply::metaDataChanged, silence, heard);
    connect(reply, &QNetworkReply::downloadProgress, silence, heard);
    connect(reply, &QIODevice::readyRead, silence, heard);
    connect(reply, &QNetworkReply::finished, silence, &QTimer::stop);
    connect(silence, &QTimer::timeout, reply, [this, reply] {
        if (reply != currentReply)
            return;
        endedBecause = QStringLiteral("aborted after %1 s without data").arg(idleSeconds);
        // Aborting finishes the reply, so its handler runs on what arrived until now.
        reply->abort();
    });
    silence->start();
}

// Takes the rest of the body, tells the user when the request failed, and lets the reply go.
// Returns whether it failed.
bool MainWindow::finishRequest(const QString &url)
{
    if (!currentReply) {
        console.requestFailed(url, endedBecause);
        return true;
    }
    takeBodyChunk();
    currentReply->deleteLater();
    if (currentReply->error() == QNetworkReply::NoError)
        return false;
    if (!endedBecause.isEmpty())
        console.requestFailed(url, endedBecause);
    // Links without a scheme fail as a matter of course and are counted in the summary; a start
    // URL without one is a mistake to point out.
    else if (!isWithoutScheme(url) || url == startUrl)
        console.requestFailed(url, failureReason(currentReply));
    return true;
}

bool MainWindow::isWithoutScheme(const QString &url) const
{
    return QUrl(url, QUrl::TolerantMode).scheme().isEmpty();
}

void MainWindow::reportProgress(const QString &url)
{
    quint64 matches = 0;
    // The counts belong to this page only when it had a body to scan.
    if (!pageContent.isEmpty() && scanned) {
        for (const pagescan::MatchCounts &counts : scanned->counts)
            for (const auto &entry : counts)
                matches += entry.second;
    }
    console.pageHandled(url, isWithoutScheme(url), requestsLeft, matches);
}

// Reading as the data arrives keeps Qt's own buffer small, so the cut below bounds memory. The
// bytes go straight from Qt's buffer into the body, which grows in place; the scan then shares
// that block, so a body is never held twice.
void MainWindow::takeBodyChunk()
{
    // An aborted reply is closed; what it had was taken as it arrived.
    if (bodyCut || !currentReply || !currentReply->isOpen())
        return;
    for (qint64 available; (available = currentReply->bytesAvailable()) > 0;) {
        const int size = pageContent.size();
        const int wanted = int(qMin<qint64>(available, qint64(maxBodySize) + 1 - size));
        pageContent.resize(size + wanted);
        const qint64 got = currentReply->read(pageContent.data() + size, wanted);
        pageContent.resize(size + int(qMax<qint64>(got, 0)));
        if (got <= 0 || pageContent.size() > maxBodySize)
            break;
    }
    if (pageContent.size() <= maxBodySize)
        return;
    pageContent.truncate(maxBodySize);
    bodyCut = true;
    endedBecause = QStringLiteral("body cut at %1 MiB").arg(maxBodySize / (1024 * 1024));
    // Aborting finishes the reply, so its handler runs on what arrived up to the cut.
    currentReply->abort();
}

// The page's scan runs on the workers; the rest of the handler follows when it is done, so the
// window answers meanwhile.
void MainWindow::handleStartPage()
{
    startPageFailed = finishRequest(startUrl);
    scanPageThen(&MainWindow::finishStartPage);
}

void MainWindow::finishStartPage()
{
    addResults(startUrl);
    if (reportFailed)
        return;
    markVisited(startUrl);
    addUrls(listIndex);
    reportProgress(startUrl);
    switchPending = true;
    doRequests();
}

void MainWindow::handlePage()
{
    finishRequest(currentUrl);
    scanPageThen(&MainWindow::finishPage);
}

void MainWindow::finishPage()
{
    addResults(currentUrl);
    if (reportFailed)
        return;
    completePage();
    doRequests();
}

void MainWindow::completePage()
{
    markVisited(currentUrl);
    addUrls(1 - listIndex);
    // The most negative budget stays where it is: it never runs out either way.
    if (requestsLeft != std::numeric_limits<qint32>::min())
        --requestsLeft;
    showStatus(QString::number(requestsLeft));
    reportProgress(currentUrl);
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

void MainWindow::doRequests()
{
    // Visited entries are skipped in a loop: a level may hold long runs of them.
    for (;;) {
        if (requestsLeft == 0) {
            end();
            return;
        }
        if (switchPending) {
            listPosition = 0;
            if (urlLists[listIndex].isEmpty()) {
                end();
                return;
            }
            urlLists[1 - listIndex].clear();
            switchPending = false;
        }
        currentUrl = urlLists[listIndex].at(listPosition);
        if (checkSite(currentUrl)) {
            ++listPosition;
            advanceCursor();
            continue;
        }
        if (isWithoutScheme(currentUrl)) {
            // No request for it can leave this machine: the network layer would fail it at once
            // with an empty body. It is handled here as that failed request, without the round
            // through a reply and the event loop.
            pageContent.clear();
            addResults(currentUrl);
            completePage();
            continue;
        }
        requestPage(currentUrl, Handler::Page);
        return;
    }
}
