#include "exitstatus.h"
#include "mainwindow.h"

#include <QFileInfo>

namespace {

const char missingFileError[] = "Error: file HarvelinConf.txt dosen't exist.";
const char tooLargeError[] = "Error: HarvelinConf.txt is too large.";

// Every line becomes a pattern that is compiled once and run over every page; far past this,
// a configuration only exhausts memory before the first request.
constexpr qint64 maxConfigurationSize = 1024 * 1024;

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
    console.warn(QStringLiteral("%1 (%2: %3)")
                     .arg(QLatin1String(missingFileError), QFileInfo(configFile).absoluteFilePath(),
                          configFile.errorString()));
    stop(exitstatus::configurationMissing, QString::fromLatin1(missingFileError));
    return false;
}

bool MainWindow::readConfiguration()
{
    // Read line by line, never more than the bound in all (a pipe or a device has no size to
    // check first), so that a huge file costs no more than the bound.
    qint64 left = maxConfigurationSize;
    bool tooLarge = false;
    QByteArray buffer(int(maxConfigurationSize) + 2, Qt::Uninitialized);
    auto nextLine = [this, &left, &tooLarge, &buffer] {
        // Qt reads one byte less than it is given room for: up to one past the bound.
        const qint64 read = configFile.readLine(buffer.data(), left + 2);
        if (read <= 0)
            return QByteArray();
        left -= read;
        tooLarge = tooLarge || left < 0;
        return QByteArray::fromRawData(buffer.constData(), int(read));
    };
    startUrl = lineText(nextLine());
    chopLineFeed(startUrl);

    QString budget = lineText(nextLine());
    chopLineFeed(budget);
    requestsLeft = budget.toInt();

    while (!tooLarge && !configFile.atEnd())
        patterns.append(lineText(nextLine()));
    configFile.close();
    for (QString &pattern : patterns)
        chopLineFeed(pattern);
    if (!tooLarge)
        return true;

    console.warn(QStringLiteral("Error: HarvelinConf.txt is larger than %1 bytes (1 MiB), the "
                                "most that is read; no request was made.")
                     .arg(maxConfigurationSize));
    // No page will be scanned, so no empty report is left behind.
    reportFile.remove();
    patterns.clear();
    stop(exitstatus::configurationInvalid, QString::fromLatin1(tooLargeError));
    return false;
}
