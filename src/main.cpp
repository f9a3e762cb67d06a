#include "interruption.h"
#include "mainwindow.h"
#include "pagescan.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    exitOnTerminationSignals(application);
    int status = 0;
    {
        MainWindow window;
        window.show();
        status = application.exec();
    }
    // A scan of the library cannot be stopped: it is abandoned, not waited for. The report is
    // closed by now.
    if (pagescan::workersBusy()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
