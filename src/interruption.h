#ifndef INTERRUPTION_H
#define INTERRUPTION_H

class QCoreApplication;

// Lets SIGINT, SIGTERM and SIGHUP end the event loop the way closing the window does, with the
// exit status 128 plus the signal's number that a shell expects from an interrupted program.
// A second signal of the same kind, while the first is still being handled, ends the process
// at once. Does nothing where there are no POSIX signals.
void exitOnTerminationSignals(QCoreApplication &application);

#endif // INTERRUPTION_H
