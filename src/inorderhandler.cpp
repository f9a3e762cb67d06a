#include "inorderhandler.h"

#include "interruption.h"
#include "mainwindow.h"

InOrderHandler::InOrderHandler(MainWindow &owner) : window(owner) { }

void InOrderHandler::takeUpNext()
{
    // A level may hold long runs of links without a scheme, each handled here in turn; a signal
    // ends the run from the event loop.
    for (;;) {
        if (terminationSignal())
            return;
        // What the step handled last queued or passed over may settle the next requests: they go
        // out now rather than when the next page is taken up.
        window.fetcher.fill();
        RoadPage *page = window.fetcher.front();
        if (!page)
            return;
        const Schedule::Step step = page->step;
        switch (step.kind) {
        case Schedule::Step::RunEnds:
            window.end();
            return;
        case Schedule::Step::LevelBegins:
            window.listIndex = step.list;
            window.beginLevel();
            break;
        case Schedule::Step::WithoutScheme:
            // Handled here as the failed request it would be, without the round through a
            // reply and the event loop.
            window.currentUrl = step.url;
            window.listPosition = step.position;
            window.pageUrl = step.url;
            window.pageContent.clear();
            window.addResults(step.url);
            window.completePage();
            break;
        case Schedule::Step::Page:
            // The fill above sent its request if it had not gone out.
            if (page->state == RoadPage::State::Arrived)
                takeUpFromEventLoop(*page);
            else
                waitingForFront = true;
            return;
        }
        window.schedule.handled(step);
        window.fetcher.pop();
    }
}

// From the event loop, so that a run of pages that came in early adds nothing to the call stack.
void InOrderHandler::takeUpFromEventLoop(RoadPage &page)
{
    const quint64 serial = page.serial;
    QMetaObject::invokeMethod(
        &window,
        [this, serial] {
            RoadPage *front = window.fetcher.front();
            if (inHand || !front || front->serial != serial
                || front->state != RoadPage::State::Arrived || terminationSignal())
                return;
            takeUp(*front);
        },
        Qt::QueuedConnection);
}

void InOrderHandler::arrived(RoadPage &page)
{
    RoadPage *front = window.fetcher.front();
    if (waitingForFront && !inHand && front == &page) {
        waitingForFront = false;
        takeUp(page);
        return;
    }
    // One at a time, the page that came in early is scanned once taken up, as it always was.
    if (window.fetcher.parallelRequests() > 1)
        window.scanEarly(page);
}

// The body in hand becomes the page's; the requests in flight from now on are the next pages'.
// The page's scan runs on the workers or at once; the rest of its road follows when it is done,
// so the window answers meanwhile.
void InOrderHandler::takeUp(RoadPage &page)
{
    inHand = true;
    window.fetcher.take(page);
    window.pageUrl = page.step.url;
    window.pageContent.clear();
    window.pageContent.swap(page.body);
    if (page.startPage) {
        window.startPageFailed = window.finishRequest(window.startUrl, page);
    } else {
        window.currentUrl = page.step.url;
        window.listPosition = page.step.position;
        window.finishRequest(window.currentUrl, page);
        // The page in hand adds its links to the next level only: the pages settled after it
        // are requested now, and come in while it is scanned.
        window.fetcher.fill();
    }
    window.scanPageThen(window.earlyScans.take(page.serial));
}

void InOrderHandler::scanned()
{
    RoadPage *page = window.fetcher.front();
    if (!inHand || !page)
        return;
    if (page->startPage)
        finishStartPage();
    else
        finishPage(*page);
}

void InOrderHandler::finishStartPage()
{
    if (!window.writePageBlock(window.startUrl))
        return;
    window.markVisited(window.startUrl);
    window.addUrls(window.listIndex);
    window.reportProgress(window.startUrl);
    window.releaseScan();
    window.switchPending = true;
    window.schedule.begin(window.listIndex, window.requestsLeft);
    inHand = false;
    window.fetcher.pop();
    window.doRequests();
}

void InOrderHandler::finishPage(RoadPage &page)
{
    if (!window.writePageBlock(window.currentUrl))
        return;
    window.completePage();
    window.schedule.handled(page.step);
    inHand = false;
    window.fetcher.pop();
    window.doRequests();
}
