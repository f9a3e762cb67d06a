#include "console.h"
#include "interruption.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// Standard error may be a pipe that nobody reads. A write to it then blocks for good, and the
// event loop would never see the signal that is to end the run; so the wait for room watches
// for that signal too, and drops the rest of the text when it comes.
void writeErrors(const QByteArray &text)
{
#ifdef Q_OS_UNIX
    const char *data = text.constData();
    std::size_t left = std::size_t(text.size());
    while (left > 0) {
        pollfd watched[2] = {{STDERR_FILENO, POLLOUT, 0},
                             {pendingTerminationDescriptor(), POLLIN, 0}};
        const int ready = ::poll(watched, watched[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (watched[1].revents & POLLIN)
            || (watched[0].revents & (POLLERR | POLLNVAL)))
            return;
        // No more than a pipe takes at once once it has room, so the write itself cannot block.
        const ssize_t written = ::write(STDERR_FILENO, data, std::min<std::size_t>(left, PIPE_BUF));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        data += written;
        left -= std::size_t(written);
    }
#else
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
    std::fflush(stderr);
#endif
}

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
    writeErrors("\r\033[K");
    progressShown = false;
}

void Console::warn(const QString &text)
{
    clearProgress();
    writeErrors(text.toUtf8() + '\n');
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
    writeErrors("\r\033[K" + line.toUtf8());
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
