#ifndef REPORTTEXT_H
#define REPORTTEXT_H

#include <QByteArray>

#include <cstddef>

// The report's records as the suites expect them, spelled once.

// "TEXT (COUNT times)" and its line end.
QByteArray reportEntry(const QByteArray &text, int count);
// A pattern's header followed by its entry lines.
QByteArray reportSection(const QByteArray &pattern, const QByteArray &entries);
// A page's whole block: its site header, its sections and the closing separator.
QByteArray reportBlock(const QByteArray &url, const QByteArray &sections);
// The line that closes a run that finished by itself.
extern const QByteArray reportTrailer;

// A literal with NUL bytes in it, all of it.
template <std::size_t N>
QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, int(N - 1));
}

// Makes line ends and other invisible bytes visible, so a failed comparison can be read.
QByteArray visible(const QByteArray &bytes);

#endif // REPORTTEXT_H
