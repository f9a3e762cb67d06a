// Serves a folder of sites (folder/host/path) through the proxy protocol, for the demo and the
// benchmarks. Prints the port it listens on, then serves until it is stopped.
#include "siteserver.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: harvelin-siteserver FOLDER [REQUEST-LOG]\n");
        return 2;
    }
    SiteServer server;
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
