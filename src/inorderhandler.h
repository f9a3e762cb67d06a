#ifndef INORDERHANDLER_H
#define INORDERHANDLER_H

class MainWindow;
struct RoadPage;

// Takes up the steps of the road strictly in list order, whatever order the answers came in:
// the next page once it has arrived, its scan, its block, its links, its unit of budget, the
// status and the progress line, and then asks the schedule for more. So the report, the lists
// and standard error are those of a crawl that sends one request at a time.
class InOrderHandler {
public:
    explicit InOrderHandler(MainWindow &window);

    // Takes up the steps that are ready, and returns to the event loop while a page's answer has
    // not come or its scan runs.
    void takeUpNext();
    // A request of the road ended.
    void arrived(RoadPage &page);
    // The scan of the page in hand is done: the rest of its road follows.
    void scanned();
    // From the start of the start page's request until the handler takes up its page.
    void awaitStartPage() { waitingForFront = true; }

private:
    void takeUp(RoadPage &page);
    void takeUpFromEventLoop(RoadPage &page);
    void finishStartPage();
    void finishPage(RoadPage &page);

    MainWindow &window;
    // A page was taken up and is being scanned and written.
    bool inHand = false;
    // The handler came to a page whose answer had not come yet.
    bool waitingForFront = false;
};

#endif // INORDERHANDLER_H
