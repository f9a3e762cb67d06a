#include "mainwindow.h"

#include <QLabel>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <cstdio>

namespace {

// Qt 5 inflates gzip and deflate bodies without bound; a hostile page must not exhaust memory.
constexpr int maxBodySize = 256 * 1024 * 1024;

// A URL without a scheme names no protocol, so no request for it can leave this machine.
bool reachesNetwork(const QString &url)
{
    return !QUrl(url, QUrl::TolerantMode).scheme().isEmpty();
}

} // namespace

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
    currentReply = networkManager.get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    QNetworkReply *reply = currentReply;
    connect(
        reply, &QIODevice::readyRead, reply,
        [this, reply, url] {
            if (reply == currentReply)
                takeBodyChunk(url);
        },
        Qt::DirectConnection);
    void (MainWindow::*handle)() =
        handler == Handler::StartPage ? &MainWindow::handleStartPage : &MainWindow::handlePage;
    connect(
        reply, &QNetworkReply::finished, reply, [this, handle] { (this->*handle)(); },
        Qt::DirectConnection);
}

// Reading as the data arrives keeps Qt's own buffer small, so the cut below bounds memory.
void MainWindow::takeBodyChunk(const QString &url)
{
    if (bodyCut)
        return;
    pageContent.append(currentReply->readAll());
    if (pageContent.size() <= maxBodySize)
        return;
    pageContent.truncate(maxBodySize);
    bodyCut = true;
    std::fprintf(stderr, "Warning: the body of %s passed %d MiB; it is cut there.\n",
                 qUtf8Printable(url), maxBodySize / (1024 * 1024));
    // Aborting finishes the reply, so its handler runs on what arrived up to the cut.
    currentReply->abort();
}

// The page's scan runs on the workers; the rest of the handler follows when it is done, so the
// window answers meanwhile.
void MainWindow::handleStartPage()
{
    takeBodyChunk(startUrl);
    currentReply->deleteLater();
    scanPageThen(&MainWindow::finishStartPage);
}

void MainWindow::finishStartPage()
{
    addResults(startUrl);
    if (reportFailed)
        return;
    markVisited(startUrl);
    addUrls(listIndex);
    switchPending = true;
    doRequests();
}

void MainWindow::handlePage()
{
    takeBodyChunk(currentUrl);
    currentReply->deleteLater();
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
    --requestsLeft;
    showStatus(QString::number(requestsLeft));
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
        if (!reachesNetwork(currentUrl)) {
            // The network layer would fail it at once with an empty body; it is handled here
            // as that failed request, without the round through a reply and the event loop.
            pageContent.clear();
            addResults(currentUrl);
            completePage();
            continue;
        }
        requestPage(currentUrl, Handler::Page);
        return;
    }
}
