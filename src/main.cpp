#include "console.h"
#include "displayprobe.h"
#include "exitstatus.h"
#include "interruption.h"
#include "mainwindow.h"
#include "pagescan.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

// The platform Qt begins with where nobody chose one. Qt 5 names it in its public headers; Qt 6
// keeps the name to itself, and begins with xcb wherever it was built with xcb.
#if defined(QT_QPA_DEFAULT_PLATFORM_NAME)
#define USUAL_PLATFORM QT_QPA_DEFAULT_PLATFORM_NAME
#elif QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && QT_CONFIG(xcb)
#define USUAL_PLATFORM "xcb"
#endif

namespace {

const char description[] =
    "Crawls web pages breadth-first from one start URL within a request budget and counts\n"
    "regular-expression matches per page. Reads HarvelinConf.txt from the current folder\n"
    "(line 1: start URL, line 2: budget, then one pattern per line) and writes\n"
    "HarvelinOutput_<time>.txt beside it. Failures and a summary go to standard error.\n"
    "\n"
    "Settings, from the environment (whole numbers in decimal):\n"
    "  HARVELIN_PARALLEL      requests in flight at once, 1 to 64 (default 1); the\n"
    "                         requests and the report are the same at any number\n"
    "  HARVELIN_IDLE_SECONDS  how long a request may go without a byte, 1 to 86400\n"
    "                         (default 60)\n"
    "  HARVELIN_SCAN_SECONDS  how long one pattern may scan one page, 1 to 86400\n"
    "                         (default 10)";

// How long a named display has to answer the opening of a connection: a display that answers
// at all does so at once, even across an ssh tunnel.
constexpr int displayAnswerMilliseconds = 3000;

// Qt's own options that take the next argument as their value. Qt skips such an option silently
// when nothing follows it, so the run would go on with a choice the user did not make.
const char *const qtOptionsWithValue[] = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowtitle",       "qwindowicon",   "session",
    "style",           "stylesheet",         "display",
};

// Started with a standard descriptor closed, the process would hand that number to the next
// file it opens: the signal socket could become standard error, and every warning a signal.
void keepStandardDescriptorsOpen()
{
#ifdef Q_OS_UNIX
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1)
            continue;
        const int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != descriptor) {
            ::dup2(opened, descriptor);
            ::close(opened);
        }
    }
#endif
}

// A report past the file-size limit (ulimit -f) or a standard error whose reader went away must
// fail the write with a reason, not kill the process in the middle of a block.
void failWritesInsteadOfDying()
{
#ifdef Q_OS_UNIX
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void describe(QCommandLineParser &parser)
{
    QCoreApplication::setApplicationName(QStringLiteral("harvelin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HARVELIN_VERSION));
    parser.setApplicationDescription(QString::fromLatin1(description));
    parser.addHelpOption();
    parser.addVersionOption();
}

int refuse(const QCommandLineParser &parser, const QString &problem)
{
    std::fprintf(stderr, "harvelin: %s\n\n%s", qUtf8Printable(problem),
                 qUtf8Printable(parser.helpText()));
    return exitstatus::usage;
}

// Qt would print the answer unchecked and exit with 0: a full disk or a closed pipe must not
// pass for an answer given.
int answer(const QString &text, const char *what)
{
    const QByteArray bytes = text.toLocal8Bit();
    if (std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout)
            == std::size_t(bytes.size())
        && std::fflush(stdout) == 0)
        return exitstatus::done;
    const int error = errno;
    std::fprintf(stderr, "harvelin: could not write the %s: %s\n", what, std::strerror(error));
    return exitstatus::answerNotWritten;
}

// Qt's options are written with one dash or two.
QByteArray optionName(const char *argument)
{
    QByteArray name(argument);
    if (name.startsWith("--"))
        name.remove(0, 1);
    return name.startsWith('-') ? name.mid(1) : QByteArray();
}

QString qtOptionWithoutValue(int argc, char *argv[])
{
    const QByteArray last = optionName(argv[argc - 1]);
    for (const char *option : qtOptionsWithValue) {
        if (last == option)
            return QString::fromLocal8Bit(argv[argc - 1]);
    }
    return QString();
}

// --help and --version are answered before any window exists, so they need no display and
// leave no report; so is one of Qt's options that lacks its value refused.
std::optional<int> answerBeforeAnyWindow(int &argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    describe(parser);
    // Other arguments, Qt's own -platform among them, are judged once Qt has taken its own.
    parser.parse(application.arguments());
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        return answer(parser.helpText(), "help");
    if (parser.isSet(QStringLiteral("version")))
        return answer(QCoreApplication::applicationName() + QLatin1Char(' ')
                          + QCoreApplication::applicationVersion() + QLatin1Char('\n'),
                      "version");
    const QString lacking = qtOptionWithoutValue(argc, argv);
    if (!lacking.isEmpty())
        return refuse(parser, QStringLiteral("Missing value after '%1'.").arg(lacking));
    return std::nullopt;
}

// What is left once QApplication has taken Qt's own options: anything at all is a mistake.
bool argumentsUnderstood(const QApplication &application)
{
    QCommandLineParser parser;
    describe(parser);
    QString problem;
    if (!parser.parse(application.arguments()))
        problem = parser.errorText();
    else if (!parser.positionalArguments().isEmpty())
        problem =
            QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first());
    if (problem.isEmpty())
        return true;
    refuse(parser, problem);
    return false;
}

// The value of the last of Qt's options of that name, as Qt takes it; null when there is none.
QByteArray qtOptionValue(int argc, char *argv[], const char *option)
{
    QByteArray value;
    for (int i = 1; i + 1 < argc; ++i) {
        if (optionName(argv[i]) == option)
            value = argv[++i];
    }
    return value;
}

// The platform chosen with -platform or QT_QPA_PLATFORM, or null where nobody chose one.
QByteArray chosenPlatform(int argc, char *argv[])
{
    const QByteArray option = qtOptionValue(argc, argv, "platform");
    if (!option.isNull())
        return option;
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return qgetenv("QT_QPA_PLATFORM");
    return QByteArray();
}

// Where Qt would begin with the X11 platform: the display it would connect to.
QByteArray x11Display(int argc, char *argv[])
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && defined(USUAL_PLATFORM)
    const QByteArray chosen = chosenPlatform(argc, argv);
    const QByteArray first = chosen.isNull() ? QByteArray(USUAL_PLATFORM)
                                             : chosen.split(';').first().split(':').first();
    if (first != "xcb")
        return QByteArray();
    const QByteArray option = qtOptionValue(argc, argv, "display");
    return option.isNull() ? qgetenv("DISPLAY") : option;
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return QByteArray();
#endif
}

QtMessageHandler qtMessages = nullptr;
bool quietAboutMissingDisplay = false;

// While QApplication starts its platform. Where the usual platform fails for want of a display
// and the offscreen one takes over, Qt explains why at length; the one line of our own says it
// shorter. Where the chosen platform cannot start at all, Qt aborts the process: the run ends
// instead with a status that says so.
void whilePlatformStarts(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool platformNoise = quietAboutMissingDisplay && type != QtFatalMsg && context.category
        && (std::strcmp(context.category, "qt.qpa.xcb") == 0
            || std::strcmp(context.category, "qt.qpa.plugin") == 0);
    if (!platformNoise)
        qtMessages(type, context, message);
    if (type == QtFatalMsg) {
        std::fputs("harvelin: the window system could not be started; nothing was done.\n", stderr);
        std::_Exit(exitstatus::platformFailed);
    }
}

// Where nobody chose a platform, the usual one is tried first and the offscreen one, which
// needs no display, after it: over ssh, in a container or from cron the run still happens.
bool offerOffscreenFallback(int argc, char *argv[])
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && defined(USUAL_PLATFORM)
    if (!chosenPlatform(argc, argv).isNull())
        return false;
    qputenv("QT_QPA_PLATFORM", USUAL_PLATFORM ";offscreen");
    quietAboutMissingDisplay = true;
    return true;
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return false;
#endif
}

enum class DisplayCheck { Usual, Offscreen, Fails };

// A display that takes the connection and never answers would hold QApplication for ever. Where
// nobody chose a platform, the run goes offscreen instead, as without a display; where X11 was
// chosen, it cannot start.
DisplayCheck checkNamedDisplay(int argc, char *argv[], bool fallbackOffered)
{
    const QByteArray display = x11Display(argc, argv);
    if (display.isEmpty()
        || askDisplay(display, displayAnswerMilliseconds) != DisplayAnswer::Silent)
        return DisplayCheck::Usual;
    const QByteArray shown = Console::harmless(ChosenText(display));
    const int seconds = displayAnswerMilliseconds / 1000;
    if (!fallbackOffered) {
        std::fprintf(stderr,
                     "Error: display %s does not answer (nothing in %d s); the chosen platform "
                     "cannot start, nothing was done.\n",
                     shown.constData(), seconds);
        return DisplayCheck::Fails;
    }
    std::fprintf(stderr,
                 "Display %s does not answer (nothing in %d s): running without a window (Qt's "
                 "offscreen platform).\n",
                 shown.constData(), seconds);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return DisplayCheck::Offscreen;
}

// Platforms on which no person can see the window, let alone close it.
bool isWindowless()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")
        || platform == QLatin1String("minimalegl");
}

} // namespace

int main(int argc, char *argv[])
{
    keepStandardDescriptorsOpen();
    failWritesInsteadOfDying();
    if (argc > 1) {
        if (const std::optional<int> status = answerBeforeAnyWindow(argc, argv))
            return *status;
    }
    const bool fallbackOffered = offerOffscreenFallback(argc, argv);
    const DisplayCheck display = checkNamedDisplay(argc, argv, fallbackOffered);
    if (display == DisplayCheck::Fails)
        return exitstatus::platformFailed;
    qtMessages = qInstallMessageHandler(whilePlatformStarts);
    QApplication application(argc, argv);
    qInstallMessageHandler(qtMessages);
    // Nothing of ours runs in a child process, so nothing else inherits the choice.
    if (fallbackOffered)
        qunsetenv("QT_QPA_PLATFORM");
    if (!argumentsUnderstood(application))
        return exitstatus::usage;
    const bool windowless = isWindowless();
    if (fallbackOffered && windowless && display == DisplayCheck::Usual)
        std::fputs("No display: running without a window (Qt's offscreen platform).\n", stderr);
    exitOnTerminationSignals(application);
    int status = exitstatus::done;
    {
        MainWindow window;
        // Nobody can close a window that nobody sees: an error ends the run instead.
        if (windowless)
            window.endRunWhenStopped();
        if (const int number = terminationSignal()) {
            // It came while the run was starting, which the start left undone.
            status = 128 + number;
        } else if (windowless && window.stoppedWith() != exitstatus::done) {
            status = window.stoppedWith();
        } else {
            // A window that nobody can see is not shown: nothing is painted for it.
            if (!windowless)
                window.show();
            status = application.exec();
        }
    }
    // A scan still running stops at its next look at the flag; the report is closed by now.
    pagescan::stopWorkers();
    return status;
}
