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
    while (arguments.size() > 2 && arguments.at(1).startsWith(QLatin1String("--"))) {
        const QString option = arguments.takeAt(1);
        if (option == QLatin1String("--delay")) {
            server.setDelay(arguments.takeAt(1).toInt());
        } else if (option == QLatin1String("--gzip-bomb") && arguments.size() > 3) {
            // --gzip-bomb URL MIB: URL answers with MIB mebibytes of zeros, gzip-compressed.
            const QString url = arguments.takeAt(1);
            const qint64 zeros = arguments.takeAt(1).toLongLong() << 20;
            server.addReply(url,
                            {SiteServer::response(SiteServer::gzipBomb("cat", zeros), 200,
                                                  "Content-Encoding: gzip\r\n"),
                             SiteServer::Reply::KeepAlive});
        } else if (option == QLatin1String("--endless") && arguments.size() > 4) {
            // --endless URL HEAD PATTERN: URL answers with HEAD, then PATTERN over and over for
            // as long as the client reads.
            const QString url = arguments.takeAt(1);
            const QByteArray head = arguments.takeAt(1).toUtf8();
            const QByteArray pattern = arguments.takeAt(1).toUtf8();
            server.addReply(url, {head, SiteServer::Reply::Endless, pattern});
        } else {
            arguments.clear();
        }
    }
    if (arguments.size() < 2) {
        std::fprintf(stderr,
                     "usage: harvelin-siteserver [--delay MS] [--gzip-bomb URL MIB] "
                     "[--endless URL HEAD PATTERN] FOLDER [REQUEST-LOG]\n");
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
