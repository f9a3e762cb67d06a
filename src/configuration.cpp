#include "mainwindow.h"

namespace {

const char missingFileError[] = "Error: file HarvelinConf.txt dosen't exist.";

// A line's text is what stands before its first NUL byte, read as UTF-8.
QString lineText(const QByteArray &line)
{
    return QString::fromUtf8(line.constData(), int(qstrnlen(line.constData(), uint(line.size()))));
}

void chopLineFeed(QString &text)
{
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
}

} // namespace

bool MainWindow::openConfiguration()
{
    if (configFile.open(QIODevice::ReadOnly | QIODevice::Text))
        return true;
    showStatus(QString::fromLatin1(missingFileError));
    return false;
}

void MainWindow::readConfiguration()
{
    startUrl = lineText(configFile.readLine());
    chopLineFeed(startUrl);

    QString budget = lineText(configFile.readLine());
    chopLineFeed(budget);
    requestsLeft = budget.toInt();

    while (!configFile.atEnd())
        patterns.append(lineText(configFile.readLine()));
    configFile.close();
    for (QString &pattern : patterns)
        chopLineFeed(pattern);
}
