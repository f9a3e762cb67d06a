// Start-up from whatever bytes the configuration file holds: reading, checking and compiling
// the patterns, naming and opening the report, issuing the first request.
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Long pattern lines only measure how slowly the library compiles them.
    if (size > 2048)
        return 0;
    static int argc = 1;
    static char name[] = "fuzz_configuration";
    static char *argv[] = {name, nullptr};
    static QApplication *application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // A proxy that refuses at once: no request ever leaves this machine.
        qputenv("http_proxy", "http://127.0.0.1:9");
        return new QApplication(argc, argv);
    }();
    static QTemporaryDir directory;
    Q_UNUSED(application);
    QDir::setCurrent(directory.path());

    QFile config(QStringLiteral("HarvelinConf.txt"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    config.write(reinterpret_cast<const char *>(data), qint64(size));
    config.close();
    {
        MainWindow window;
    }
    for (const QString &report : QDir().entryList({QStringLiteral("HarvelinOutput_*")}))
        QFile::remove(report);
    return 0;
}
