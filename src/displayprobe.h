#ifndef DISPLAYPROBE_H
#define DISPLAYPROBE_H

#include <QByteArray>

// Whether the X display that a DISPLAY value names answers the opening of a connection. Qt waits
// for that answer without end, so a display that accepts connections and then says nothing (a
// stale ssh tunnel, a hung server) would hold the start for ever, with no word on any stream.
enum class DisplayAnswer {
    Answers, // it answered, or closed the connection: Qt goes on from there
    Silent, // it took the connection, or its name's lookup, and said nothing in the time given
    Unknown, // not a display we can reach this way (no server there, a name we do not parse)
};

DisplayAnswer askDisplay(const QByteArray &display, int milliseconds);

#endif // DISPLAYPROBE_H
