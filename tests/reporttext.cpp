/*
 * Joins report text from the inside out, entries into a section and sections into a block, and
 * spells out invisible bytes for failure messages.
 */
#include "reporttext.h"

const QByteArray reportTrailer = "\nEND\n";

QByteArray reportEntry(const QByteArray &text, int count)
{
    return text + " (" + QByteArray::number(count) + " times)\n";
}

QByteArray reportSection(const QByteArray &pattern, const QByteArray &entries)
{
    return "\nRegex: " + pattern + "\n" + entries;
}

QByteArray reportBlock(const QByteArray &url, const QByteArray &sections)
{
    return "Site: " + url + "\n" + sections + "\n\n";
}

QByteArray visible(const QByteArray &bytes)
{
    QByteArray out;
    for (char c : bytes) {
        // A real line break follows the spelled one, so long text still shows as lines.
        if (c == '\n')
            out += "\\n\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}
