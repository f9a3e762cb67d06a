#include "interruption.h"

#include <QCoreApplication>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX

namespace {

// [0] is written by the handler, [1] read by the event loop.
int signalSockets[2] = {-1, -1};
volatile std::sig_atomic_t signalPending[NSIG] = {};

// How the run ends: 0 while nothing decided it, the number of the first termination signal, or
// `closing` once the run writes its END. The handler and the window's thread settle it with one
// exchange, so a signal and the END can never both win.
constexpr int closing = -1;
std::atomic<int> runEnd{0};
// The handler touches it; only a lock-free atomic may be used there.
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool isHandled(int number)
{
    for (const int handled : handledSignals) {
        if (number == handled)
            return true;
    }
    return false;
}

// Only async-signal-safe calls here: the event loop does the real work.
void onTerminationSignal(int number)
{
    const int savedErrno = errno;
    int running = 0;
    const bool ends = runEnd.compare_exchange_strong(running, number);
    // Once the END is being written the run ends by itself in a moment, with its own status.
    if (!ends && running != closing && signalPending[number])
        _exit(128 + number);
    signalPending[number] = 1;
    // Also written for a signal that no longer ends the run: a wait for room on standard error
    // watches the socket, and gives up on it.
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

void exitOnTerminationSignals(QCoreApplication &application)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0) {
        std::perror("Warning: signals will end the program without closing the run");
        return;
    }
    auto *notifier = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
        unsigned char number = 0;
        // Only the handler below writes here, but a byte that is not one of its signals must
        // never pass for one; and a signal that came after the END changes nothing.
        if (::read(signalSockets[1], &number, 1) == 1 && isHandled(number)
            && runEnd.load() == number)
            QCoreApplication::exit(128 + number);
    });

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : handledSignals) {
        struct sigaction previous = {};
        sigaction(number, nullptr, &previous);
        // A program started under nohup, or in the background of a shell without job control,
        // was asked to ignore these; it goes on ignoring them.
        if (previous.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
}

int pendingTerminationDescriptor()
{
    return signalSockets[1];
}

int terminationSignal()
{
    const int end = runEnd.load();
    return end > 0 ? end : 0;
}

bool closeRun()
{
    int expected = 0;
    return runEnd.compare_exchange_strong(expected, closing) || expected == closing;
}

void reopenRun()
{
    int expected = closing;
    if (!runEnd.compare_exchange_strong(expected, 0))
        return;
    // Its byte still waits in the socket for the event loop, which now acts on it.
    for (const int number : handledSignals) {
        int running = 0;
        if (signalPending[number] && runEnd.compare_exchange_strong(running, number))
            return;
    }
}

#else

void exitOnTerminationSignals(QCoreApplication &) { }

int pendingTerminationDescriptor()
{
    return -1;
}

int terminationSignal()
{
    return 0;
}

bool closeRun()
{
    return true;
}

void reopenRun() { }

#endif
