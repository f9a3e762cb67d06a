#include "exitstatus.h"
#include "interruption.h"
#include "mainwindow.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char missingFileError[] = "Error: file HarvelinConf.txt dosen't exist.";
const char tooLargeError[] = "Error: HarvelinConf.txt is too large.";
const char unreadError[] = "Error: HarvelinConf.txt could not be read.";

// Every line becomes a pattern that is compiled once and run over every page; far past this,
// a configuration only exhausts memory before the first request.
constexpr qint64 maxConfigurationSize = 1024 * 1024;

// The longest any of the program's waits may be set to: a day.
constexpr int maxSettingSeconds = 86400;

// How reading the configuration's bytes ended.
enum class Reading { Whole, TooLarge, Silent, Failed, Interrupted };

#ifdef Q_OS_UNIX

// Opened without waiting: a pipe with no writer yet would otherwise hold the open itself, where
// no signal can end the run.
int openWithoutWaiting(const QString &name, QString *reason)
{
    const int descriptor =
        ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *reason = qt_error_string(errno);
        return -1;
    }
    struct stat status = {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        // In Qt's words, as QFile says it.
        *reason = QIODevice::tr("file to open is a directory");
        return -1;
    }
    return descriptor;
}

// Everything the descriptor gives, up to one byte past the bound. A file is judged by its size
// first. A pipe or a device has none: it is read a piece at a time as the bytes come, each wait
// cut after idleSeconds without a byte and ended by a termination signal.
Reading readBounded(int descriptor, int idleSeconds, QByteArray &content, int &error)
{
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        error = errno;
        return Reading::Failed;
    }
    if (S_ISREG(status.st_mode) && status.st_size > maxConfigurationSize)
        return Reading::TooLarge;
    using Clock = std::chrono::steady_clock;
    const auto idle = std::chrono::seconds(idleSeconds);
    Clock::time_point silentFrom = Clock::now() + idle;
    int signalSocket = pendingTerminationDescriptor();
    char piece[64 * 1024];
    for (;;) {
        if (terminationSignal())
            return Reading::Interrupted;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(silentFrom - Clock::now());
        pollfd watched[2] = {{descriptor, POLLIN, 0}, {signalSocket, POLLIN, 0}};
        const int ready =
            ::poll(watched, signalSocket >= 0 ? 2 : 1, int(qMax<qint64>(0, wait.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            error = errno;
            return Reading::Failed;
        }
        if (ready == 0)
            return Reading::Silent;
        // A byte for a signal that no longer ends anything is not looked at again.
        if (watched[1].revents && !terminationSignal())
            signalSocket = -1;
        if (!watched[0].revents)
            continue;
        const qint64 room = maxConfigurationSize + 1 - content.size();
        const ssize_t got =
            ::read(descriptor, piece, std::size_t(qMin<qint64>(room, sizeof piece)));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0) {
            error = errno;
            return Reading::Failed;
        }
        if (got == 0)
            return Reading::Whole;
        content.append(piece, int(got));
        if (content.size() > maxConfigurationSize)
            return Reading::TooLarge;
        silentFrom = Clock::now() + idle;
    }
}

#endif

struct Refusal {
    QString warning;
    int status;
    const char *label;
};

Refusal refusalOf(Reading reading, const QString &path, int idleSeconds, int error)
{
    if (reading == Reading::TooLarge)
        return {QStringLiteral("Error: HarvelinConf.txt is larger than %1 bytes (1 MiB), the most "
                               "that is read; no request was made.")
                    .arg(maxConfigurationSize),
                exitstatus::configurationInvalid, tooLargeError};
    if (reading == Reading::Silent)
        return {QStringLiteral("Error: nothing came from HarvelinConf.txt (%1) for %2 s; no "
                               "request was made.")
                    .arg(path, QString::number(idleSeconds)),
                exitstatus::configurationMissing, unreadError};
    return {QStringLiteral("Error: HarvelinConf.txt (%1) could not be read: %2; no request was "
                           "made.")
                .arg(path, qt_error_string(error)),
            exitstatus::configurationMissing, unreadError};
}

// A line's text is what stands before its first NUL byte, read as UTF-8.
QString lineText(const QByteArray &line)
{
    return QString::fromUtf8(line.constData(), int(qstrnlen(line.constData(), uint(line.size()))));
}

void chopLineFeed(QString &text)
{
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
}

} // namespace

// Every setting of a number of seconds (HARVELIN_IDLE_SECONDS, HARVELIN_SCAN_SECONDS) is read
// here, once a run, and alike: from 1 to a day.
int MainWindow::readSeconds(const char *variable, int fallback, const QString &instead)
{
    return readWholeNumber(variable, maxSettingSeconds, fallback,
                           QStringLiteral("a whole number of seconds"), instead.arg(fallback));
}

// Every setting that is a number (the seconds, HARVELIN_PARALLEL) is read here, once a run, and
// alike: decimal digits only, leading zeros allowed (010 is ten), from 1 to `most`. A sign, a
// space, a fraction or a base prefix (0x3) is refused with the same warning, and the default is
// used.
int MainWindow::readWholeNumber(const char *variable, int most, int fallback, const QString &what,
                                const QString &instead)
{
    if (!qEnvironmentVariableIsSet(variable))
        return fallback;
    const QByteArray value = qgetenv(variable);
    int number = 0;
    bool valid = !value.isEmpty();
    for (const char digit : value) {
        valid = valid && digit >= '0' && digit <= '9';
        if (!valid)
            break;
        number = number * 10 + (digit - '0');
        valid = number <= most;
    }
    if (valid && number > 0)
        return number;
    console.warn(QStringLiteral("Warning: %1 must be %2 from 1 to %3; %4 instead.")
                     .arg(QLatin1String(variable), what)
                     .arg(most)
                     .arg(instead));
    return fallback;
}

bool MainWindow::openConfiguration()
{
    configurationPath = QFileInfo(configFile).absoluteFilePath();
#ifdef Q_OS_UNIX
    QString reason;
    const int descriptor = openWithoutWaiting(configFile.fileName(), &reason);
    if (descriptor >= 0
        && configFile.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return true;
    if (descriptor >= 0) {
        reason = configFile.errorString();
        ::close(descriptor);
    }
#else
    if (configFile.open(QIODevice::ReadOnly))
        return true;
    const QString reason = configFile.errorString();
#endif
    console.warn(QStringLiteral("%1 (%2: %3)")
                     .arg(QLatin1String(missingFileError), configurationPath, reason));
    stop(exitstatus::configurationMissing, QString::fromLatin1(missingFileError));
    return false;
}

bool MainWindow::readConfiguration()
{
    QByteArray content;
    int error = 0;
#ifdef Q_OS_UNIX
    const Reading reading = readBounded(configFile.handle(), idleSeconds, content, error);
#else
    content = configFile.read(maxConfigurationSize + 1);
    const Reading reading =
        content.size() > maxConfigurationSize ? Reading::TooLarge : Reading::Whole;
#endif
    configFile.close();
    if (reading != Reading::Whole) {
        // No page will be scanned, so no empty report is left behind.
        reportFile.remove();
        // A signal ends the run from the event loop, with nothing to say.
        if (reading != Reading::Interrupted) {
            const Refusal refusal = refusalOf(reading, configurationPath, idleSeconds, error);
            console.warn(refusal.warning);
            stop(refusal.status, QString::fromLatin1(refusal.label));
        }
        return false;
    }

    // Line by line as a file in text mode reads: each line up to its line feed, a carriage
    // return right before that line feed dropped and every other kept.
    int position = 0;
    int lineNumber = 0;
    auto nextLine = [this, &content, &position, &lineNumber] {
        const int feed = content.indexOf('\n', position);
        QByteArray line = content.mid(position, feed < 0 ? -1 : feed + 1 - position);
        position += line.size();
        if (line.endsWith("\r\n"))
            line.remove(line.size() - 2, 1);
        ++lineNumber;
        if (line.contains('\0'))
            console.warn(QStringLiteral("Warning: line %1 of HarvelinConf.txt holds a NUL byte; "
                                        "the line ends there.")
                             .arg(lineNumber));
        return line;
    };
    startUrl = lineText(nextLine());
    chopLineFeed(startUrl);

    QString budget = lineText(nextLine());
    chopLineFeed(budget);
    requestsLeft = budget.toInt();

    while (position < content.size())
        patterns.append(lineText(nextLine()));
    for (QString &pattern : patterns)
        chopLineFeed(pattern);
    return true;
}
