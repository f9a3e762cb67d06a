#ifndef INTERRUPTION_H
#define INTERRUPTION_H

class QCoreApplication;

// Lets SIGINT, SIGTERM and SIGHUP end the event loop the way closing the window does, with the
// exit status 128 plus the signal's number that a shell expects from an interrupted program.
// A second signal of the same kind, while the first is still being handled, ends the process
// at once. Does nothing where there are no POSIX signals.
void exitOnTerminationSignals(QCoreApplication &application);

// A descriptor that turns readable once a termination signal has arrived and waits for the
// event loop, or -1. Whatever blocks outside the event loop (a write to a full pipe, a read of a
// pipe) watches it, so that one signal is enough to end the run.
int pendingTerminationDescriptor();

// The number of the signal that is to end the run, or 0 while none came. Work that keeps the
// event loop waiting (reading the configuration, compiling patterns, writing a large block)
// asks now and then, and leaves the rest undone once it is set.
int terminationSignal();

// Called right before the run writes its END. False when a signal came first: the run then
// ends with it, and no END is written. True otherwise, and from then on a signal no longer
// changes how the run ends: a run is either interrupted or finished, never both.
bool closeRun();
// The END could not be written, or the report is not where the run said: a signal ends the run
// again, and one that came meanwhile ends it now.
void reopenRun();

#endif // INTERRUPTION_H
