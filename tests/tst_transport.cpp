#include "fixtures.h"
#include "harvelinrun.h"
#include "reporttext.h"
#include "siteserver.h"

#include <QtTest>

Q_DECLARE_METATYPE(SiteServer::Reply)

// What a server sees of the program's requests, and what the program makes of a server's
// ordinary ways, held to what Qt's network layer did before requests went through libcurl: a
// connection kept alive that closes costs no page.
class tst_Transport : public QObject {
    Q_OBJECT

private slots:
    void closedKeptConnectionCostsNoPage_data();
    void closedKeptConnectionCostsNoPage();
    void freshConnectionClosedGetsOneRequest_data();
    void freshConnectionClosedGetsOneRequest();
};

namespace {

QByteArray catBlock(const QByteArray &url)
{
    return reportBlock(url, reportSection("cat", reportEntry("cat", 1)));
}

} // namespace

void tst_Transport::closedKeptConnectionCostsNoPage_data()
{
    // How long after its first answer the server closes each connection, unannounced.
    QTest::addColumn<int>("closeAfter");
    // Whether every request after the start page's must cross the close.
    QTest::addColumn<bool>("everyPageResent");

    QTest::newRow("closed at once") << 0 << false;
    QTest::newRow("closed after 1 ms") << 1 << false;
    QTest::newRow("closed after 5 ms") << 5 << false;
    QTest::newRow("closed after 20 ms") << 20 << false;
    // Each next request arrives on the old connection before its close, is read, and never
    // answered: each is sent once more, on a new connection.
    QTest::newRow("closed when the next request comes") << 60000 << true;
}

void tst_Transport::closedKeptConnectionCostsNoPage()
{
    QFETCH(int, closeAfter);
    QFETCH(bool, everyPageResent);

    const int pages = 30;
    SiteServer server;
    QByteArray links;
    QByteArray report = catBlock("http://s.test/i.html");
    for (int page = 1; page <= pages; ++page) {
        const QByteArray url = "http://s.test/p" + QByteArray::number(page) + ".html";
        server.addPage(QString::fromLatin1(url), "cat");
        links += ' ' + url;
        report += catBlock(url);
    }
    server.addPage("http://s.test/i.html", "cat" + links);
    server.closeAfterEachAnswer(closeAfter);
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin("http://s.test/i.html\n-1\ncat\n", server.serverPort());
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(visible(run.report), visible(report + reportTrailer));
    QVERIFY2(run.errors.startsWith("Done: requested 31, failed 0,"), run.errors.constData());

    // A request is sent again only after a first try on a connection that an earlier request
    // had used, and only on a connection that no request had used.
    QHash<QString, int> tries;
    QHash<QString, bool> firstOnKeptConnection;
    QSet<int> usedConnections;
    for (const SiteServer::Received &request : server.received()) {
        const bool keptConnection = usedConnections.contains(request.connection);
        usedConnections.insert(request.connection);
        const QByteArray what = request.url.toLatin1();
        if (++tries[request.url] == 1) {
            firstOnKeptConnection.insert(request.url, keptConnection);
            continue;
        }
        QVERIFY2(tries.value(request.url) == 2, (what + " sent three times").constData());
        QVERIFY2(firstOnKeptConnection.value(request.url),
                 (what + " sent again after a try on a new connection").constData());
        QVERIFY2(!keptConnection, (what + " sent again on a connection used before").constData());
    }
    QCOMPARE(tries.value("http://s.test/i.html"), 1);
    if (everyPageResent) {
        for (int page = 1; page <= pages; ++page)
            QCOMPARE(tries.value(QStringLiteral("http://s.test/p%1.html").arg(page)), 2);
    }
}

void tst_Transport::freshConnectionClosedGetsOneRequest_data()
{
    QTest::addColumn<SiteServer::Reply>("reply");
    QTest::addColumn<QByteArray>("failure");

    QTest::newRow("closed at once")
        << SiteServer::Reply{QByteArray(), SiteServer::Reply::Close}
        << QByteArray("Empty reply from server; through the proxy 127.0.0.1:PROXY)\n");
    QTest::newRow("reset before answering")
        << SiteServer::Reply{QByteArray(), SiteServer::Reply::Reset}
        << QByteArray("Recv failure: Connection reset by peer; through the proxy "
                      "127.0.0.1:PROXY)\n");
}

void tst_Transport::freshConnectionClosedGetsOneRequest()
{
    QFETCH(SiteServer::Reply, reply);
    QFETCH(QByteArray, failure);

    SiteServer server;
    server.addReply("http://s.test/i.html", reply);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    failure.replace("PROXY", QByteArray::number(server.serverPort()));

    const HarvelinRun run = runHarvelin("http://s.test/i.html\n0\ncat\n", server.serverPort());
    QVERIFY2(run.finished, "the run did not end by itself");
    QCOMPARE(server.requests(), QStringList{"http://s.test/i.html"});
    QVERIFY2(run.exitCode == 1, run.errors.constData());
    QVERIFY2(run.errors.startsWith("Failed: http://s.test/i.html (" + failure),
             run.errors.constData());
}

QTEST_MAIN(tst_Transport)
#include "tst_transport.moc"
