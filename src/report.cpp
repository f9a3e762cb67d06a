#include "mainwindow.h"

#include <QCoreApplication>
#include <QDateTime>

namespace {

const char reportPrefix[] = "HarvelinOutput_";
const char reportTimeFormat[] = "dd.MM.yyyy-hh.mm.ss.zzz";
const char reportSuffix[] = ".txt";

} // namespace

void MainWindow::nameReport()
{
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(reportTimeFormat));
    reportFile.setFileName(QLatin1String(reportPrefix) + stamp + QLatin1String(reportSuffix));
}

void MainWindow::openReport()
{
    // A report that cannot be created does not stop the run; its text is simply lost.
    reportFile.open(QIODevice::WriteOnly | QIODevice::Text);
    reportStream.setDevice(&reportFile);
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
}

void MainWindow::end()
{
    reportStream << "\nEND\n";
    // The stream delivers what it still buffers when its device is about to close.
    reportFile.close();
    QCoreApplication::quit();
}
