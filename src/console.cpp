#include "console.h"

#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

int terminalWidth()
{
#ifdef Q_OS_UNIX
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

} // namespace

Console::Console()
{
#ifdef Q_OS_UNIX
    terminal = isatty(STDERR_FILENO) == 1;
#endif
}

void Console::clearProgress()
{
    if (!progressShown)
        return;
    std::fputs("\r\033[K", stderr);
    progressShown = false;
}

void Console::warn(const QString &text)
{
    clearProgress();
    std::fprintf(stderr, "%s\n", qUtf8Printable(text));
    std::fflush(stderr);
}

void Console::requestFailed(const QString &url, const QString &reason)
{
    ++failures;
    warn(QStringLiteral("Failed: %1 (%2)").arg(url, reason));
}

void Console::pageHandled(const QString &url, bool withoutScheme, qint32 budgetLeft,
                          quint64 matches)
{
    ++pages;
    if (withoutScheme)
        ++linksWithoutScheme;
    if (!terminal)
        return;
    const QString left =
        budgetLeft < 0 ? QStringLiteral("no limit") : QStringLiteral("%1 left").arg(budgetLeft);
    QString line = QStringLiteral("%1 pages done, %2, %3 matches: %4")
                       .arg(pages)
                       .arg(left)
                       .arg(matches)
                       .arg(url);
    // A line longer than the terminal wraps, and "\r" then rewrites only its last part.
    const int width = terminalWidth() - 1;
    if (line.size() > width)
        line = line.left(qMax(width - 3, 0)) + QStringLiteral("...");
    std::fprintf(stderr, "\r\033[K%s", qUtf8Printable(line));
    std::fflush(stderr);
    progressShown = true;
}

void Console::summarize(const QString &reportPath)
{
    warn(QStringLiteral("Done: requested %1, failed %2, links without a scheme %3 (each spent "
                        "budget). Report: %4")
             .arg(pages - linksWithoutScheme)
             .arg(failures)
             .arg(linksWithoutScheme)
             .arg(reportPath));
}
