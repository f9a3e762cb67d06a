#include "interruption.h"

#include <QCoreApplication>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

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
    if (signalPending[number])
        _exit(128 + number);
    signalPending[number] = 1;
    const int savedErrno = errno;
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
        // never pass for one.
        if (::read(signalSockets[1], &number, 1) == 1 && isHandled(number))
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

#else

void exitOnTerminationSignals(QCoreApplication &) { }

int pendingTerminationDescriptor()
{
    return -1;
}

#endif
