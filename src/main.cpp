#include "interruption.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    exitOnTerminationSignals(application);
    MainWindow window;
    window.show();
    return application.exec();
}
