#include "interruption.h"
#include "mainwindow.h"
#include "pagescan.h"

#include <QApplication>
#include <QCommandLineParser>

namespace {

// --help and --version are answered before any window exists, so they need no display and
// leave no report; Qt prints the answer and ends the process.
void answerHelpAndVersion(int &argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("harvelin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(HARVELIN_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Crawls web pages breadth-first from one start URL within a request budget and counts\n"
        "regular-expression matches per page. Reads HarvelinConf.txt from the current folder\n"
        "(line 1: start URL, line 2: budget, then one pattern per line) and writes\n"
        "HarvelinOutput_<time>.txt beside it. Failures and a summary go to standard error."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // Other arguments, Qt's own -platform among them, are left to the application.
    parser.parse(application.arguments());
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1)
        answerHelpAndVersion(argc, argv);
    QApplication application(argc, argv);
    exitOnTerminationSignals(application);
    int status = 0;
    {
        MainWindow window;
        window.show();
        status = application.exec();
    }
    // A scan still running stops at its next look at the flag; the report is closed by now.
    pagescan::stopWorkers();
    return status;
}
