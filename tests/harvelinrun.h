#ifndef HARVELINRUN_H
#define HARVELINRUN_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// One run of the built program as a user starts it: a fresh working directory holding the
// configuration, no screen, and every http:// request sent to the local server on proxyPort.
struct HarvelinRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray report;
    QByteArray errors;
    int reportCount = 0;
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
