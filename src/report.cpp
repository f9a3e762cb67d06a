#include "exitstatus.h"
#include "interruption.h"
#include "mainwindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

const char reportPrefix[] = "HarvelinOutput_";
const char reportTimeFormat[] = "dd.MM.yyyy-hh.mm.ss.zzz";
const char reportSuffix[] = ".txt";
const char cannotCreateError[] = "Error: cannot create the report file.";
const char cannotWriteError[] = "Error: could not write the report file.";
const char goneError[] = "Error: the report file is gone.";

// Runs started in the same millisecond in one folder take the next free number instead.
constexpr int maxReportNumber = 1000;

QString numberedName(const QString &name, int number)
{
    if (number < 2)
        return name;
    return name.left(name.size() - int(qstrlen(reportSuffix))) + QLatin1Char('_')
        + QString::number(number) + QLatin1String(reportSuffix);
}

// A dangling symbolic link does not exist for QFileInfo::exists, yet it takes the name.
bool nameTaken(const QString &name)
{
    const QFileInfo info(name);
    return info.exists() || info.isSymLink();
}

} // namespace

void MainWindow::nameReport()
{
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(reportTimeFormat));
    reportFile.setFileName(QLatin1String(reportPrefix) + stamp + QLatin1String(reportSuffix));
}

bool MainWindow::openReport()
{
    // Created exclusively: no earlier report and nothing a link points to is ever replaced.
    const QString stamped = reportFile.fileName();
    for (int number = 1; number <= maxReportNumber; ++number) {
        reportFile.setFileName(numberedName(stamped, number));
        // Unbuffered: each block goes to the system as the crawl writes it, and a write cut
        // short is retried at once, so that the system says why it failed.
        if (reportFile.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::NewOnly
                            | QIODevice::Unbuffered)) {
            if (!pendingReport.isOpen())
                pendingReport.open(QIODevice::WriteOnly);
            reportStream.setDevice(&pendingReport);
            reportPath = QFileInfo(reportFile).absoluteFilePath();
            return true;
        }
        if (!nameTaken(reportFile.fileName()))
            break;
    }
    console.warn(QStringLiteral("Error: cannot create the report file %1: %2")
                     .arg(QFileInfo(reportFile).absoluteFilePath(), reportFile.errorString()));
    stop(exitstatus::reportNotCreated, QString::fromLatin1(cannotCreateError));
    return false;
}

bool MainWindow::flushReport()
{
    // Each page block goes to the system at once, so an interrupted or killed run loses none.
    reportStream.flush();
    QByteArray &pending = pendingReport.buffer();
    const char *data = pending.constData();
    qint64 left = pending.size();
    while (left > 0 && !reportFailed) {
        // A write the system cuts short is followed by one that fails with the reason.
        const qint64 written = reportFile.write(data, left);
        if (written <= 0) {
            reportFailed = true;
            console.warn(QStringLiteral("Error: could not write the report file %1: %2")
                             .arg(reportPath, reportFile.errorString()));
            // What reached the file stays there; nothing more is written to it.
            reportFile.close();
            stop(exitstatus::reportNotWritten, QString::fromLatin1(cannotWriteError));
        }
        data += qMax<qint64>(written, 0);
        left -= qMax<qint64>(written, 0);
    }
    pending.clear();
    pendingReport.seek(0);
    return !reportFailed;
}

// What the stream holds of a block that will not be finished never reaches the file: the report
// keeps whole blocks only.
void MainWindow::dropBlock()
{
    reportStream.flush();
    pendingReport.buffer().clear();
    pendingReport.seek(0);
}

// Whether the path the run gives for its report still leads to the file it wrote: the folder
// or the file may have been removed, moved or replaced meanwhile, and then no report is there.
bool MainWindow::reportStillThere()
{
#ifdef Q_OS_UNIX
    struct stat written = {};
    struct stat named = {};
    if (::fstat(reportFile.handle(), &written) == 0
        && ::stat(QFile::encodeName(reportPath).constData(), &named) == 0
        && written.st_dev == named.st_dev && written.st_ino == named.st_ino)
        return true;
#else
    if (QFileInfo::exists(reportPath))
        return true;
#endif
    console.warn(QStringLiteral("Error: the report file %1 is no longer there: it was removed, "
                                "moved or replaced during the run.")
                     .arg(reportPath));
    stop(exitstatus::reportNotWritten, QString::fromLatin1(goneError));
    return false;
}

void MainWindow::writeSiteHeader(const QString &url)
{
    reportStream << "Site: " << url << "\n";
}

void MainWindow::writePatternHeader(const QString &pattern)
{
    reportStream << QStringLiteral("\nRegex: ") + pattern + QLatin1Char('\n');
}

void MainWindow::writeEntryLine(const QString &text, quint32 count)
{
    reportStream << text << " (" << count << " times)\n";
}

void MainWindow::writeClosingSeparator()
{
    reportStream << "\n\n";
    flushReport();
}

void MainWindow::end()
{
    // Nothing is sent past the end of a run; should it be, it is not waited for.
    fetcher.stop();
    // A signal that came first ends the run from the event loop, without END; one that comes
    // from here on finds the run finished, and it ends with its own status and Done: line.
    if (!closeRun())
        return;
    reportStream << "\nEND\n";
    // A trailer that did not reach the file, or a file that is no longer where Done: would say,
    // must not look like a finished run.
    if (!flushReport() || !reportStillThere()) {
        reopenRun();
        return;
    }
    reportFile.close();
    console.summarize(reportPath);
    QCoreApplication::exit(startPageFailed ? exitstatus::startPageFailed : exitstatus::done);
}
