#include "schedule.h"

#include "hostnames.h"

#include <QUrl>

#include <limits>

Schedule::Schedule(const QStringList *frontierLists, const QSet<QString> &visited)
    : lists(frontierLists), visitedIndex(visited)
{
}

qint32 Schedule::afterOnePage(qint32 budget)
{
    return budget == std::numeric_limits<qint32>::min() ? budget : budget - 1;
}

// Every URL text is read as QUrl reads it in its tolerant mode, host names as Qt 5 read them. A
// link without a scheme is handled at once as a failed page, and spends its unit of budget as
// every page does.
bool Schedule::isWithoutScheme(const QString &url)
{
    return hostnames::readUrl(url).scheme().isEmpty();
}

void Schedule::begin(int firstList, qint32 budgetLeft)
{
    begun = true;
    ended = false;
    level = 1;
    list = firstList;
    position = 0;
    levelOpen = false;
    budget = budgetLeft;
    handlerLevel = 0;
    outstanding = 0;
    aheadVisited.clear();
}

// A level's list is filled by the pages of the level before it, from the moment that level
// began: it is complete once the handler has gone past them all. Before this level's first step
// is handed out, every step handed out and not handled is one of them.
bool Schedule::isComplete(int of) const
{
    return handlerLevel >= of || (!levelOpen && handlerLevel == of - 1 && outstanding == 0);
}

std::optional<Schedule::Step> Schedule::next()
{
    if (!begun || ended)
        return std::nullopt;
    for (;;) {
        if (budget == 0) {
            ended = true;
            return Step{Step::RunEnds, QString(), list, position};
        }
        const QStringList &entries = lists[list];
        if (!levelOpen) {
            // The list is emptied and filled anew as the level before this one begins.
            if (handlerLevel < level - 1)
                return std::nullopt;
            if (entries.isEmpty()) {
                if (!isComplete(level))
                    return std::nullopt;
                ended = true;
                return Step{Step::RunEnds, QString(), list, 0};
            }
            levelOpen = true;
            position = 0;
            return Step{Step::LevelBegins, QString(), list, 0};
        }
        // Entries visited since they were queued, or about to be by a step before, are passed
        // over.
        while (position < entries.size()
               && (visitedIndex.contains(entries.at(position))
                   || aheadVisited.contains(entries.at(position))))
            ++position;
        if (position >= entries.size()) {
            if (!isComplete(level))
                return std::nullopt;
            ++level;
            list = 1 - list;
            levelOpen = false;
            continue;
        }
        const QString &url = entries.at(position);
        const Step step{isWithoutScheme(url) ? Step::WithoutScheme : Step::Page, url, list,
                        position};
        aheadVisited.insert(url);
        budget = afterOnePage(budget);
        ++outstanding;
        ++position;
        return step;
    }
}

void Schedule::handled(const Step &step)
{
    if (step.kind == Step::LevelBegins) {
        ++handlerLevel;
        return;
    }
    if (step.kind == Step::RunEnds)
        return;
    --outstanding;
    aheadVisited.remove(step.url);
}
