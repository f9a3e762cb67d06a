#include "displayprobe.h"

#include <QtGlobal>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// X11 display N listens on TCP port 6000 + N, or on this socket, first in the abstract namespace.
constexpr int firstTcpPort = 6000;
const char socketPath[] = "/tmp/.X11-unix/X";

// The opening of an X11 connection: little-endian, protocol 11.0, no authorization. Any server
// answers it at once, if only to refuse it.
const char connectionSetup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct DisplayName {
    bool valid = false;
    bool local = false;
    QByteArray host;
    int number = 0;
};

// [protocol/][host]:number[.screen]; "unix" or no host means the local socket.
DisplayName parse(QByteArray text)
{
    DisplayName name;
    const int colon = text.lastIndexOf(':');
    const int slash = text.indexOf('/');
    QByteArray protocol;
    if (slash > 0 && slash < colon) {
        protocol = text.left(slash);
        text = text.mid(slash + 1);
    }
    const int numberAt = text.lastIndexOf(':') + 1;
    if (numberAt == 0 || text.startsWith('/'))
        return name;
    name.host = text.left(numberAt - 1);
    // host::number is DECnet, which nothing here speaks.
    if (name.host.endsWith(':'))
        return name;
    if (name.host.startsWith('[') && name.host.endsWith(']'))
        name.host = name.host.mid(1, name.host.size() - 2);
    QByteArray digits = text.mid(numberAt);
    digits.truncate(digits.indexOf('.') < 0 ? digits.size() : digits.indexOf('.'));
    bool isNumber = false;
    name.number = digits.toInt(&isNumber, 10);
    if (!isNumber || name.number < 0 || name.number > 59535 || digits.startsWith('+'))
        return name;
    name.local = protocol == "unix" || name.host.isEmpty() || name.host == "unix";
    name.valid = true;
    return name;
}

int remaining(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // qBound is ambiguous for a qint64 on Qt 6, which adds an overload for mixed types.
    return int(std::clamp<qint64>(left, 0, 60000));
}

bool waitFor(int descriptor, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd watched = {descriptor, events, 0};
        const int ready = ::poll(&watched, 1, remaining(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

// A connected socket, -1 where nothing listens, or -2 when the time ran out first.
int connectTo(const sockaddr *address, socklen_t length, Clock::time_point deadline)
{
    const int descriptor =
        ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    if (::connect(descriptor, address, length) == 0)
        return descriptor;
    if (errno == EINPROGRESS) {
        int error = 0;
        socklen_t size = sizeof error;
        if (!waitFor(descriptor, POLLOUT, deadline)) {
            ::close(descriptor);
            return -2;
        }
        if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            return descriptor;
    }
    ::close(descriptor);
    return -1;
}

int connectLocal(int number, Clock::time_point deadline)
{
    const QByteArray path = socketPath + QByteArray::number(number);
    for (const bool abstract : {true, false}) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const int offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size());
        const int descriptor =
            connectTo(reinterpret_cast<const sockaddr *>(&address), length, deadline);
        if (descriptor != -1)
            return descriptor;
    }
    return -1;
}

int connectRemote(const QByteArray &host, int number, Clock::time_point deadline)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray port = QByteArray::number(firstTcpPort + number);
    if (::getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0)
        return -1;
    int descriptor = -1;
    for (addrinfo *address = found; address && descriptor == -1; address = address->ai_next)
        descriptor = connectTo(address->ai_addr, address->ai_addrlen, deadline);
    ::freeaddrinfo(found);
    return descriptor;
}

DisplayAnswer ask(const DisplayName &name, Clock::time_point deadline)
{
    const int descriptor = name.local ? connectLocal(name.number, deadline)
                                      : connectRemote(name.host, name.number, deadline);
    if (descriptor == -2)
        return DisplayAnswer::Silent;
    if (descriptor < 0)
        return DisplayAnswer::Unknown;
    DisplayAnswer answer = DisplayAnswer::Silent;
    if (::send(descriptor, connectionSetup, sizeof connectionSetup, MSG_NOSIGNAL)
        != ssize_t(sizeof connectionSetup)) {
        answer = DisplayAnswer::Unknown;
    } else if (waitFor(descriptor, POLLIN, deadline)) {
        // A refusal, an acceptance or a closed connection: whatever it is, it came.
        answer = DisplayAnswer::Answers;
    }
    ::close(descriptor);
    return answer;
}

} // namespace

DisplayAnswer askDisplay(const QByteArray &display, int milliseconds)
{
    const DisplayName name = parse(display);
    if (!name.valid)
        return DisplayAnswer::Unknown;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // The lookup of a host name cannot be given a time, so the question is asked on a thread of
    // its own; one that outlasts the wait is left to end with the process.
    auto answer = std::make_shared<std::promise<DisplayAnswer>>();
    std::future<DisplayAnswer> answered = answer->get_future();
    std::thread([answer, name, deadline] { answer->set_value(ask(name, deadline)); }).detach();
    if (answered.wait_until(deadline + std::chrono::milliseconds(100)) != std::future_status::ready)
        return DisplayAnswer::Silent;
    return answered.get();
}

#else

DisplayAnswer askDisplay(const QByteArray &, int)
{
    return DisplayAnswer::Unknown;
}

#endif
