// Serves a folder of sites (folder/host/path) through the proxy protocol, for the demo and the
// benchmarks. Prints the port it listens on, then serves until it is stopped.
#include "siteserver.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments();
    SiteServer server;
    if (arguments.size() > 2 && arguments.at(1) == QLatin1String("--delay")) {
        server.setDelay(arguments.at(2).toInt());
        arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
    }
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: harvelin-siteserver [--delay MS] FOLDER [REQUEST-LOG]\n");
        return 2;
    }
    server.serveDirectory(arguments.at(1));
    if (arguments.size() > 2)
        server.setLogFile(arguments.at(2));
    if (!server.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("%d\n", int(server.serverPort()));
    std::fflush(stdout);
    return application.exec();
}
