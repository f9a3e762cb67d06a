#ifndef CONSOLE_H
#define CONSOLE_H

#include <QString>

// What the user learns on standard error beside the report, which never says it: the requests
// that failed and why, the progress of the crawl when a person watches a terminal, and at the
// end what the run did and where its report is.
class Console {
public:
    Console();

    void requestFailed(const QString &url, const QString &reason);
    // A line of its own that must not land in the middle of the progress line.
    void warn(const QString &text);
    void pageHandled(const QString &url, bool withoutScheme, qint32 budgetLeft, quint64 matches);
    void summarize(const QString &reportPath);

private:
    void clearProgress();

    bool terminal = false;
    bool progressShown = false;
    int pages = 0;
    int failures = 0;
    int linksWithoutScheme = 0;
};

#endif // CONSOLE_H
