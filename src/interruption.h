#ifndef INTERRUPTION_H
#define INTERRUPTION_H

class QCoreApplication;

// Lets SIGINT, SIGTERM and SIGHUP end the event loop the way closing the window does, with the
// exit status 128 plus the signal's number that a shell expects from an interrupted program.
// A second signal of the same kind, while the first is still being handled, ends the process
// at once. Does nothing where there are no POSIX signals.
void exitOnTerminationSignals(QCoreApplication &application);

// A descriptor that turns readable once a termination signal has arrived and waits for the
// event loop, or -1. Whatever blocks outside the event loop (a write to a full pipe) watches
// it, so that one signal is enough to end the run.
int pendingTerminationDescriptor();

#endif // INTERRUPTION_H
