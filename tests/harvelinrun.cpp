#include "harvelinrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

bool HarvelinProcess::start(const QByteArray &configuration, quint16 proxyPort)
{
    QFile config(directory.filePath(QStringLiteral("HarvelinConf.txt")));
    if (!config.open(QIODevice::WriteOnly) || config.write(configuration) != configuration.size())
        return false;
    config.close();
    return launch(proxyPort);
}

bool HarvelinProcess::launch(quint16 proxyPort)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    if (proxyPort != 0)
        environment.insert(QStringLiteral("http_proxy"),
                           QStringLiteral("http://127.0.0.1:%1").arg(proxyPort));
    else
        environment.remove(QStringLiteral("http_proxy"));
    environment.remove(QStringLiteral("no_proxy"));
    environment.remove(QStringLiteral("NO_PROXY"));

    // As the scripts do: Qt warns on standard error without a runtime folder of the user's own.
    if (environment.value(QStringLiteral("XDG_RUNTIME_DIR")).isEmpty())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());

    process.setWorkingDirectory(directory.path());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(HARVELIN_EXECUTABLE), QStringList());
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
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = process.readAllStandardError();

    const QStringList reports =
        QDir(directory.path()).entryList({QStringLiteral("HarvelinOutput_*.txt")}, QDir::Files);
    run.reportCount = reports.size();
    if (reports.size() == 1) {
        run.reportPath = QFileInfo(directory.filePath(reports.first())).absoluteFilePath();
        QFile report(run.reportPath);
        if (report.open(QIODevice::ReadOnly))
            run.report = report.readAll();
    }
    return run;
}

HarvelinRun runHarvelin(const QByteArray &configuration, quint16 proxyPort, int timeoutMs)
{
    HarvelinProcess process;
    if (!process.start(configuration, proxyPort))
        return HarvelinRun();
    return process.waitForEnd(timeoutMs);
}

QByteArray visible(const QByteArray &bytes)
{
    QByteArray out;
    for (char c : bytes) {
        if (c == '\n')
            out += "\\n\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

ConfiguredDirectory::ConfiguredDirectory(const QByteArray &configuration)
    : previous(QDir::currentPath())
{
    QFile config(directory.filePath(QStringLiteral("HarvelinConf.txt")));
    valid = directory.isValid() && config.open(QIODevice::WriteOnly)
        && config.write(configuration) == configuration.size()
        && QDir::setCurrent(directory.path());
}

ConfiguredDirectory::~ConfiguredDirectory()
{
    QDir::setCurrent(previous);
}

QStringList ConfiguredDirectory::reports() const
{
    return QDir(directory.path()).entryList({QStringLiteral("HarvelinOutput_*")}, QDir::Files);
}
