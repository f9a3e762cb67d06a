#include "exitstatus.h"
#include "mainwindow.h"

#include <QFileInfo>

#include <vector>

namespace {

const char missingFileError[] = "Error: file HarvelinConf.txt dosen't exist.";
const char tooLargeError[] = "Error: HarvelinConf.txt is too large.";

// Every line becomes a pattern that is compiled once and run over every page; far past this,
// a configuration only exhausts memory before the first request.
constexpr qint64 maxConfigurationSize = 1024 * 1024;

// The longest any of the program's waits may be set to: a day.
constexpr int maxSettingSeconds = 86400;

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

// Every setting of a number of seconds is read alike: decimal digits only, leading zeros
// allowed (010 is ten), from 1 to a day. A sign, a space, a fraction or a base prefix (0x3) is
// refused with the same warning, and the default is used.
int MainWindow::readSeconds(const char *variable, int fallback, const QString &instead)
{
    if (!qEnvironmentVariableIsSet(variable))
        return fallback;
    const QByteArray value = qgetenv(variable);
    int seconds = 0;
    bool valid = !value.isEmpty();
    for (const char digit : value) {
        valid = valid && digit >= '0' && digit <= '9';
        if (!valid)
            break;
        seconds = seconds * 10 + (digit - '0');
        valid = seconds <= maxSettingSeconds;
    }
    if (valid && seconds > 0)
        return seconds;
    console.warn(QStringLiteral("Warning: %1 must be a whole number of seconds from 1 to %2; %3 "
                                "instead.")
                     .arg(QLatin1String(variable))
                     .arg(maxSettingSeconds)
                     .arg(instead.arg(fallback)));
    return fallback;
}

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
    // A file is judged by its size before a line is read. A pipe or a device has none: it is
    // read a piece at a time, and never further than the bound.
    bool tooLarge = !configFile.isSequential() && configFile.size() > maxConfigurationSize;
    qint64 left = maxConfigurationSize;
    std::vector<char> piece(configFile.isSequential() ? 64 * 1024 : 0);
    auto nextLine = [this, &tooLarge, &left, &piece] {
        QByteArray line;
        if (!configFile.isSequential()) {
            line = configFile.readLine();
            left -= line.size();
        }
        while (configFile.isSequential() && left >= 0 && !line.endsWith('\n')) {
            // Qt reads one byte less than it is given room for: up to one past the bound.
            const qint64 read =
                configFile.readLine(piece.data(), qMin<qint64>(left + 2, qint64(piece.size())));
            if (read <= 0)
                break;
            line.append(piece.data(), int(read));
            left -= read;
        }
        tooLarge = tooLarge || left < 0;
        return line;
    };
    if (!tooLarge) {
        startUrl = lineText(nextLine());
        chopLineFeed(startUrl);

        QString budget = lineText(nextLine());
        chopLineFeed(budget);
        requestsLeft = budget.toInt();

        // Up to the end of the data, not of what has arrived so far: a pipe may be slow.
        for (QByteArray line; !tooLarge && !(line = nextLine()).isEmpty();)
            patterns.append(lineText(line));
    }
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
