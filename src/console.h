#ifndef CONSOLE_H
#define CONSOLE_H

#include <QByteArray>
#include <QString>

#include <initializer_list>

// A text that a server, a page or the configuration chose: a URL, a reason phrase, a pattern.
// Its bytes are UTF-8 as far as they are valid. Only as much is kept as a line can show.
class ChosenText {
public:
    ChosenText(const QString &text);
    ChosenText(const QByteArray &bytes);
    const QByteArray &bytes() const { return kept; }

private:
    QByteArray kept;
};

// What the user learns on standard error beside the report, which never says it: the requests
// that failed and why, the progress of the crawl when a person watches a terminal, and at the
// end what the run did and where its report is.
//
// Every text written here is first made harmless, here and nowhere else, so that no server, page
// or configuration can move the cursor, retitle the window or write the clipboard of the
// terminal that shows it: each C0 or C1 control character and DEL is written as \xNN (its code in
// hexadecimal), and so is each byte that is not part of valid UTF-8. Nor can it make the line read
// otherwise than it is: each Unicode formatting character (a bidirectional override, a zero-width
// space, a line separator) is written as \uNNNN. A chosen text shows at most its first 200
// characters, followed by "..." when it had more.
class Console {
public:
    Console();

    void requestFailed(const QString &url, const QByteArray &reason);
    // A line of its own that must not land in the middle of the progress line. %1, %2, ... in
    // the text stand for the chosen texts, in their order.
    void warn(const QString &text, std::initializer_list<ChosenText> chosen = {});
    void pageHandled(const QString &url, bool withoutScheme, qint32 budgetLeft, quint64 matches);
    void summarize(const QString &reportPath);

    // How a chosen text is shown: harmless, and cut.
    static QByteArray harmless(const ChosenText &text);

private:
    void clearProgress();

    bool terminal = false;
    bool progressShown = false;
    int pages = 0;
    int failures = 0;
    int linksWithoutScheme = 0;
};

#endif // CONSOLE_H
