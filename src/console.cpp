#include "console.h"
#include "interruption.h"

#include <QByteArray>
#include <QChar>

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
// for that signal too, and drops the rest of the text when it comes. While there is room the
// text is written, signal or not: the line that follows a finished run's END must not be lost
// to a signal that came too late to stop it.
void writeErrors(const QByteArray &text)
{
#ifdef Q_OS_UNIX
    const char *data = text.constData();
    std::size_t left = std::size_t(text.size());
    while (left > 0) {
        pollfd watched[2] = {{STDERR_FILENO, POLLOUT, 0},
                             {pendingTerminationDescriptor(), POLLIN, 0}};
        // The descriptor is quiet again once the event loop has taken up the signal, and a line
        // may still follow in the same turn of it (a request that ended beside the signal): a
        // run that a signal ends waits for no room at all.
        const int wait = terminationSignal() ? 0 : -1;
        const int ready = ::poll(watched, watched[1].fd >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        const bool room = watched[0].revents & POLLOUT;
        if (ready <= 0 || (!room && (watched[1].revents & POLLIN))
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

// The most of one chosen text that a line shows, in characters, and what marks a text cut there.
constexpr int maxShownCharacters = 200;
const char cutMark[] = "...";

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of text, with its code point;
// 0 when the first byte begins none.
int sequenceLength(const uchar *text, int size, uint *codePoint)
{
    const uchar lead = text[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    int length = 0;
    uint value = 0;
    uint lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (size < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((text[i] & 0xC0u) != 0x80u)
            return 0;
        value = (value << 6) | (text[i] & 0x3Fu);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

bool isControl(uint codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// Invisible characters that change how the rest of a line reads: bidirectional overrides and
// isolates (after U+202E the line shows backwards), zero-width characters, and the line and
// paragraph separators that some terminals break lines at.
bool isFormatting(uint codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

void appendEscaped(QByteArray &out, uint code)
{
    out += "\\x" + QByteArray::number(code, 16).toUpper().rightJustified(2, '0');
}

// \u202E, or \U000E0001 beyond the first 65,536 code points.
void appendCodePoint(QByteArray &out, uint code)
{
    const bool wide = code > 0xFFFF;
    out += (wide ? "\\U" : "\\u")
        + QByteArray::number(code, 16).toUpper().rightJustified(wide ? 8 : 4, '0');
}

// Controls and bytes that are not UTF-8 written as \xNN, formatting characters as \uNNNN, the rest
// as it is; at most `limit` characters, or all of them with a negative limit.
QByteArray escaped(const QByteArray &text, int limit)
{
    const auto *data = reinterpret_cast<const uchar *>(text.constData());
    QByteArray shown;
    shown.reserve(text.size());
    int characters = 0;
    for (int i = 0; i < text.size(); ++characters) {
        if (characters == limit) {
            shown += cutMark;
            break;
        }
        uint codePoint = 0;
        const int length = sequenceLength(data + i, text.size() - i, &codePoint);
        if (length == 0) {
            appendEscaped(shown, data[i]);
            ++i;
            continue;
        }
        if (isControl(codePoint))
            appendEscaped(shown, codePoint);
        else if (isFormatting(codePoint))
            appendCodePoint(shown, codePoint);
        else
            shown.append(text.constData() + i, length);
        i += length;
    }
    return shown;
}

// One pass, so that a "%2" inside a chosen text stays as it is.
QByteArray filledIn(const QByteArray &text, std::initializer_list<ChosenText> chosen)
{
    QByteArray line;
    for (int i = 0; i < text.size(); ++i) {
        const int number = i + 1 < text.size() ? text.at(i + 1) - '0' : 0;
        if (text.at(i) == '%' && number >= 1 && number <= int(chosen.size())) {
            line += Console::harmless(*(chosen.begin() + number - 1));
            ++i;
        } else {
            line += text.at(i);
        }
    }
    return line;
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

// Enough is kept to show the most a line shows and to see that there was more: a character takes
// at most two UTF-16 code units, or four bytes of UTF-8 (a stray byte counts as one character).
ChosenText::ChosenText(const QString &text) : kept(text.left(2 * maxShownCharacters + 1).toUtf8())
{
}

ChosenText::ChosenText(const QByteArray &bytes) : kept(bytes.left(4 * maxShownCharacters + 1)) { }

QByteArray Console::harmless(const ChosenText &text)
{
    return escaped(text.bytes(), maxShownCharacters);
}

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

// The program's own words pass too, for what they quote: a folder's name, a system's message.
void Console::warn(const QString &text, std::initializer_list<ChosenText> chosen)
{
    clearProgress();
    writeErrors(escaped(filledIn(text.toUtf8(), chosen), -1) + '\n');
}

void Console::requestFailed(const QString &url, const QByteArray &reason)
{
    ++failures;
    warn(QStringLiteral("Failed: %1 (%2)"), {url, reason});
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
                       .arg(QString::fromUtf8(harmless(url)));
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
