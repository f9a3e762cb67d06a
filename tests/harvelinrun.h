#ifndef HARVELINRUN_H
#define HARVELINRUN_H

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// What one run of the built program left behind.
struct HarvelinRun {
    bool finished = false;
    // The exit code, or -1 when a signal ended the process.
    int exitCode = -1;
    QByteArray report;
    // Where the report was, as the program should name it.
    QString reportPath;
    QByteArray errors;
    QByteArray output;
    int reportCount = 0;
};

// One run of the built program as a user starts it: a fresh working directory holding the
// configuration, no screen, and every http:// request sent to the local server on proxyPort
// (with port 0, straight to the network). Tests that act while it runs keep the object; the
// others call runHarvelin.
class HarvelinProcess {
public:
    HarvelinProcess();

    // Before the start: a variable of the program's environment set, or taken away.
    void setEnvironment(const QString &name, const QString &value);
    void removeEnvironment(const QString &name);
    void setArguments(const QStringList &list) { arguments = list; }
    // Before the start: the program runs as the last step of this bash command line, which
    // finds it as "$0" (for example 'ulimit -f 4; exec "$0"').
    void setShellCommand(const QString &command) { shellCommand = command; }
    // Before the start: runs in this folder instead of a fresh one of its own.
    void setWorkingDirectory(const QString &path) { folder = path; }

    bool start(const QByteArray &configuration, quint16 proxyPort);
    // Starts the program on whatever the working directory holds.
    bool launch(quint16 proxyPort);
    qint64 processId() const { return process.processId(); }
    QString workingDirectory() const { return folder; }
    // Keeps this thread's events flowing, for a server it runs, until the program has ended or
    // the time is up; a program still running then is killed.
    HarvelinRun waitForEnd(int timeoutMs);

private:
    QTemporaryDir directory;
    QTemporaryDir runtime;
    QProcess process;
    QProcessEnvironment environment;
    QStringList arguments;
    QString shellCommand;
    QString folder;
};

// The built program, and the version it answers to --version with.
extern const char harvelinExecutable[];
extern const char harvelinVersion[];

HarvelinRun runHarvelin(const QByteArray &configuration, quint16 proxyPort, int timeoutMs = 120000);

#endif // HARVELINRUN_H
