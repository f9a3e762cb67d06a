#ifndef HARVELINRUN_H
#define HARVELINRUN_H

#include <QByteArray>
#include <QProcess>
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
    int reportCount = 0;
};

// One run of the built program as a user starts it: a fresh working directory holding the
// configuration, no screen, and every http:// request sent to the local server on proxyPort
// (with port 0, straight to the network). Tests that act while it runs keep the object; the others
// call runHarvelin.
class HarvelinProcess {
public:
    bool start(const QByteArray &configuration, quint16 proxyPort);
    // Starts the program on whatever the working directory holds.
    bool launch(quint16 proxyPort);
    qint64 processId() const { return process.processId(); }
    QString workingDirectory() const { return directory.path(); }
    // Keeps this thread's events flowing, for a server it runs, until the program has ended or
    // the time is up; a program still running then is killed.
    HarvelinRun waitForEnd(int timeoutMs);

private:
    QTemporaryDir directory;
    QTemporaryDir runtime;
    QProcess process;
};

HarvelinRun runHarvelin(const QByteArray &configuration, quint16 proxyPort, int timeoutMs = 120000);

// A fresh working directory holding a configuration, current while the object lives, for
// windows constructed inside the test process.
class ConfiguredDirectory {
public:
    explicit ConfiguredDirectory(const QByteArray &configuration);
    ~ConfiguredDirectory();
    bool isValid() const { return valid; }
    // The report files the window created here.
    QStringList reports() const;

private:
    QTemporaryDir directory;
    QString previous;
    bool valid = false;
};

// A literal with NUL bytes in it, all of it.
template <std::size_t N>
QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, int(N - 1));
}

// Makes line ends and other invisible bytes visible, so a failed comparison can be read.
QByteArray visible(const QByteArray &bytes);

#endif // HARVELINRUN_H
