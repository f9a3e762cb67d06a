#ifndef HARVELINRUN_H
#define HARVELINRUN_H

#include <QByteArray>
#include <QString>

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

// Makes line ends and other invisible bytes visible, so a failed comparison can be read.
QByteArray visible(const QByteArray &bytes);

#endif // HARVELINRUN_H
