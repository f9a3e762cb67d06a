#ifndef SCHEDULE_H
#define SCHEDULE_H

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Which queued URLs the crawl requests, in which order, and which entries it passes over or
// lets spend budget without a request: worked out from the two frontier lists, the visited list
// and the budget alone, in list order.
//
// What becomes of an entry is settled once it is queued: the lists only grow at their end, the
// visited list grows in list order and the budget is spent in list order, so the entries before
// it decide. A level's entries are all settled when it begins; an entry of the next level once
// it is queued. The schedule hands out steps ahead of the pages handled, as far as they are
// settled, and waits where what follows still depends on a page not handled yet.
class Schedule {
public:
    struct Step {
        enum Kind {
            // A page to request.
            Page,
            // A link without a scheme: no request can be made, and it spends its unit of budget.
            WithoutScheme,
            // The level in `list` begins: the one before it is done.
            LevelBegins,
            // The budget is spent, or the next level has no entries: the crawl ends here.
            RunEnds,
        } kind;
        QString url;
        int list = 0;
        int position = 0;
    };

    Schedule(const QStringList *frontierLists, const QSet<QString> &visited);

    // After the start page: its links in `list` are the first level, and `budget` is left.
    void begin(int list, qint32 budget);
    // The next step in list order, or none while the next one is not settled yet (or the run
    // ended).
    std::optional<Step> next();
    // The handler took up a step handed out: its page is visited now and its links are queued.
    void handled(const Step &step);

    // Every page handled after the start page spends a unit of budget, whether its request
    // succeeded or not. The most negative budget stays where it is: it never runs out.
    static qint32 afterOnePage(qint32 budget);
    // libcurl would guess http:// for a URL without a scheme, so such a URL never reaches it.
    static bool isWithoutScheme(const QString &url);

private:
    // Whether the list of level `of` holds all it will ever hold.
    bool isComplete(int of) const;

    const QStringList *lists;
    const QSet<QString> &visitedIndex;
    bool begun = false;
    bool ended = false;
    // Where the steps handed out end: the level, its list and the position in it, and the budget
    // left after them.
    int level = 0;
    int list = 0;
    int position = 0;
    bool levelOpen = false;
    qint32 budget = 0;
    // The level of the handler's last step (0: the start page), and the pages and links without
    // a scheme handed out and not handled yet, with their URLs: visited by the time the handler
    // reaches anything after them.
    int handlerLevel = 0;
    int outstanding = 0;
    QSet<QString> aheadVisited;
};

#endif // SCHEDULE_H
