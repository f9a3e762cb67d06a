#include "harvelinrun.h"

#include "fixtures.h"
#include "siteserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

const char harvelinExecutable[] = HARVELIN_EXECUTABLE;
const char harvelinVersion[] = HARVELIN_VERSION;

HarvelinProcess::HarvelinProcess()
    : environment(QProcessEnvironment::systemEnvironment()), folder(directory.path())
{
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.remove(QStringLiteral("no_proxy"));
    environment.remove(QStringLiteral("NO_PROXY"));
    // As the scripts do: Qt warns on standard error without a runtime folder of the user's own.
    if (environment.value(QStringLiteral("XDG_RUNTIME_DIR")).isEmpty())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
}

void HarvelinProcess::setEnvironment(const QString &name, const QString &value)
{
    environment.insert(name, value);
}

void HarvelinProcess::removeEnvironment(const QString &name)
{
    environment.remove(name);
}

bool HarvelinProcess::start(const QByteArray &configuration, quint16 proxyPort)
{
    return writeFile(folder + QStringLiteral("/HarvelinConf.txt"), configuration)
        && launch(proxyPort);
}

bool HarvelinProcess::launch(quint16 proxyPort)
{
    // A copy, so one launch's port doesn't linger for the next. Port 0 also drops an http_proxy
    // that was inherited or set through setEnvironment.
    QProcessEnvironment used = environment;
    if (proxyPort != 0)
        used.insert(QStringLiteral("http_proxy"),
                    QStringLiteral("http://127.0.0.1:%1").arg(proxyPort));
    else
        used.remove(QStringLiteral("http_proxy"));
    process.setWorkingDirectory(folder);
    process.setProcessEnvironment(used);
    // After -c, bash takes the first word behind the command as $0 and the rest as $1 onwards, so
    // a shell command must pass "$@" for the arguments to reach the program.
    if (shellCommand.isEmpty())
        process.start(QString::fromLocal8Bit(harvelinExecutable), arguments);
    else
        process.start(QStringLiteral("/bin/bash"),
                      QStringList{"-c", shellCommand, QString::fromLocal8Bit(harvelinExecutable)}
                          + arguments);
    return process.waitForStarted();
}

HarvelinRun HarvelinProcess::waitForEnd(int timeoutMs)
{
    HarvelinRun run;
    // The server answers from this thread's events, so keep them flowing while waiting. Not an
    // event loop: once a window in this process has ended its run, every new loop returns at once.
    QDeadlineTimer deadline(timeoutMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(5);
    run.finished = process.state() == QProcess::NotRunning;
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
    }
    // All the program sent is in the servers' sockets by now, but what it sent last (a request
    // sent early and then dropped, one that a signal cut short) may not have been read yet. The
    // requests a test compares are all that the program made, however soon its end was noticed;
    // reading them takes a turn or two of this thread's events.
    const QDeadlineTimer reading(30000);
    while (SiteServer::anyHoldsUnread() && !reading.hasExpired())
        QTest::qWait(1);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = process.readAllStandardError();
    run.output = process.readAllStandardOutput();

    const QDir workingDirectory(folder);
    const QStringList reports =
        workingDirectory.entryList({QStringLiteral("HarvelinOutput_*.txt")}, QDir::Files);
    run.reportCount = reports.size();
    if (reports.size() == 1) {
        run.reportPath = QFileInfo(workingDirectory.filePath(reports.first())).absoluteFilePath();
        QFile report(run.reportPath);
        if (report.open(QIODevice::ReadOnly))
            run.report = report.readAll();
    }
    return run;
}

HarvelinRun runHarvelin(const QByteArray &configuration, quint16 proxyPort, int timeoutMs)
{
    HarvelinProcess process;
    // A failed start yields the defaults: finished false, exitCode -1, reportCount 0.
    if (!process.start(configuration, proxyPort))
        return HarvelinRun();
    return process.waitForEnd(timeoutMs);
}
