#include "fixtures.h"
#include "harvelinrun.h"
#include "reporttext.h"
#include "siteserver.h"

#include <QDir>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QtTest>

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

Q_DECLARE_METATYPE(SiteServer::Reply)

// What a server sees of the program's requests, and what the program makes of a server's
// ordinary ways, held to what Qt's network layer did before requests went through libcurl: a
// connection kept alive that closes costs no page, a proxy gets credentials only in the scheme
// it asks for, a URL is requested only with the scheme and host QUrl read, loopback goes past a
// proxy, cookies come back, and a name lookup that hangs is cut like a silent server.
class tst_Transport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void requestHeadsAreQts_data();
    void requestHeadsAreQts();
    void everyTunnelNamesItsHost_data();
    void everyTunnelNamesItsHost();
    void proxyWithoutASchemeIsAnHttpProxy_data();
    void proxyWithoutASchemeIsAnHttpProxy();
    void closedKeptConnectionCostsNoPage_data();
    void closedKeptConnectionCostsNoPage();
    void freshConnectionClosedGetsOneRequest_data();
    void freshConnectionClosedGetsOneRequest();
    void proxyGetsCredentialsOnlyAsItAsks_data();
    void proxyGetsCredentialsOnlyAsItAsks();
    void onlyWebUrlsWithAHostAreRequested_data();
    void onlyWebUrlsWithAHostAreRequested();
    void loopbackGoesPastTheProxy_data();
    void loopbackGoesPastTheProxy();
    void cookiesComeBackForTheRun_data();
    void cookiesComeBackForTheRun();
    void silentNameServerIsCutLikeASilentServer_data();
    void silentNameServerIsCutLikeASilentServer();
};

namespace {

QByteArray catBlock(const QByteArray &url)
{
    return reportBlock(url, reportSection("cat", reportEntry("cat", 1)));
}

// The headers every request carries after its request line and Host, in Qt's order.
const QByteArray commonHeaders = "Connection: Keep-Alive\r\n"
                                 "Accept-Encoding: gzip, deflate\r\n"
                                 "Accept-Language: en,*\r\n"
                                 "User-Agent: Mozilla/5.0\r\n";

// The harness names the proxy without credentials; these runs name it as a user would.
void useProxy(HarvelinProcess &process, const QString &proxy)
{
    process.setShellCommand(QStringLiteral("http_proxy='%1' exec \"$0\"").arg(proxy));
}

} // namespace

void tst_Transport::initTestCase()
{
    // A test run started under nohup or in the background would hand its programs ignored
    // signals, which they rightly keep ignoring.
    std::signal(SIGTERM, SIG_DFL);
}

void tst_Transport::requestHeadsAreQts_data()
{
    // What the start URL is; "SERVER" stands for the local server's address and port.
    QTest::addColumn<QByteArray>("startUrl");
    QTest::addColumn<bool>("proxied");
    // The head of the last request the server read, byte for byte.
    QTest::addColumn<QByteArray>("head");

    QTest::newRow("straight to the server")
        << QByteArray("http://SERVER/i.html") << false
        << "GET /i.html HTTP/1.1\r\nHost: SERVER\r\n" + commonHeaders;
    QTest::newRow("through a proxy")
        << QByteArray("http://s.test/i.html") << true
        << "GET http://s.test/i.html HTTP/1.1\r\nHost: s.test\r\n" + commonHeaders;
    // The host in lower case, dot segments resolved, space and the query encoded, no fragment.
    QTest::newRow("URL in QUrl's tolerant encoded form")
        << QByteArray("HTTP://S.test/a/../b/./c%7e d?q=1 2#part") << true
        << "GET http://s.test/b/c~%20d?q=1%202 HTTP/1.1\r\nHost: s.test\r\n" + commonHeaders;
    // A CONNECT's Host names the port too (RFC 9112 3.2.3), as the request line does.
    QTest::newRow("tunnel for https")
        << QByteArray("https://tls.test/i.html") << true
        << QByteArray("CONNECT tls.test:443 HTTP/1.1\r\nHost: tls.test:443\r\n"
                      "Proxy-Connection: keep-alive\r\nUser-Agent: Mozilla/5.0\r\n");
    QTest::newRow("tunnel to a port of its own")
        << QByteArray("https://tls.test:8443/i.html") << true
        << QByteArray("CONNECT tls.test:8443 HTTP/1.1\r\nHost: tls.test:8443\r\n"
                      "Proxy-Connection: keep-alive\r\nUser-Agent: Mozilla/5.0\r\n");
    QTest::newRow("tunnel to an IPv6 address")
        << QByteArray("https://[2001:db8::1]/i.html") << true
        << QByteArray("CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
                      "Proxy-Connection: keep-alive\r\nUser-Agent: Mozilla/5.0\r\n");
    // An empty query is a query still: "/x?" names another resource than "/x".
    QTest::newRow("empty query, straight to the server")
        << QByteArray("http://SERVER/i.html?") << false
        << "GET /i.html? HTTP/1.1\r\nHost: SERVER\r\n" + commonHeaders;
    QTest::newRow("empty query, through a proxy")
        << QByteArray("http://s.test/i.html?") << true
        << "GET http://s.test/i.html? HTTP/1.1\r\nHost: s.test\r\n" + commonHeaders;
    QTest::newRow("empty query before a fragment")
        << QByteArray("http://s.test/?#top") << true
        << "GET http://s.test/? HTTP/1.1\r\nHost: s.test\r\n" + commonHeaders;
    QTest::newRow("empty query and a port, through a proxy")
        << QByteArray("http://s.test:8080/a%20b?") << true
        << "GET http://s.test:8080/a%20b? HTTP/1.1\r\nHost: s.test:8080\r\n" + commonHeaders;
    // The page sets a cookie and links to a second page, whose request sends it back.
    QTest::newRow("cookie sent back")
        << QByteArray("http://s.test/cookie.html") << true
        << "GET http://s.test/i.html HTTP/1.1\r\nHost: s.test\r\nCookie: session=abc123\r\n"
            + commonHeaders;
}

void tst_Transport::requestHeadsAreQts()
{
    QFETCH(QByteArray, startUrl);
    QFETCH(bool, proxied);
    QFETCH(QByteArray, head);

    SiteServer server;
    server.addPage("http://s.test/i.html", "cat");
    server.addPage("/i.html", "cat");
    server.addReply("http://s.test/cookie.html",
                    {SiteServer::response("http://s.test/i.html", 200,
                                          "Set-Cookie: session=abc123; Path=/\r\n"),
                     SiteServer::Reply::KeepAlive});
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QByteArray address = "127.0.0.1:" + QByteArray::number(server.serverPort());
    startUrl.replace("SERVER", address);
    head.replace("SERVER", address);

    const HarvelinRun run =
        runHarvelin(startUrl + "\n1\ncat\n", proxied ? server.serverPort() : 0, 60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY(!server.received().isEmpty());
    QCOMPARE(visible(server.received().last().head), visible(head));
}

void tst_Transport::everyTunnelNamesItsHost_data()
{
    // "SERVER" stands for the local server's address and port.
    QTest::addColumn<QByteArray>("startUrl");
    // The https links of the start page, as "host:443"; the proxy is asked for a tunnel to each.
    QTest::addColumn<QStringList>("tunnels");

    QTest::newRow("after a plain request through the proxy")
        << QByteArray("http://s.test/i.html") << QStringList{"b.test:443", "c.test:443"};
    QTest::newRow("after a plain request straight to the server")
        << QByteArray("http://SERVER/i.html") << QStringList{"b.test:443", "c.test:443"};
    QTest::newRow("the same host twice")
        << QByteArray("http://s.test/i.html") << QStringList{"b.test:443", "b.test:443"};
}

// Every tunnel is refused a trusted certificate, so each link asks for one of its own; a proxy
// must answer a CONNECT without Host with 400 (RFC 9112 3.2).
void tst_Transport::everyTunnelNamesItsHost()
{
    QFETCH(QByteArray, startUrl);
    QFETCH(QStringList, tunnels);

    SiteServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QByteArray address = "127.0.0.1:" + QByteArray::number(server.serverPort());
    startUrl.replace("SERVER", address);
    QByteArray links;
    for (int i = 0; i < tunnels.size(); ++i) {
        // The link search takes no port: each tunnel is to port 443.
        const QByteArray host = tunnels.at(i).chopped(4).toLatin1();
        links += " https://" + host + "/p" + QByteArray::number(i) + ".html";
        server.addReply(tunnels.at(i),
                        {"HTTP/1.1 200 Connection established\r\n\r\n", SiteServer::Reply::Tls});
    }
    server.addPage("http://s.test/i.html", "cat" + links);
    server.addPage("/i.html", "cat" + links);

    HarvelinProcess process;
    process.setEnvironment(QStringLiteral("https_proxy"),
                           QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
    QVERIFY(process.start(startUrl + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QStringList connects;
    for (const SiteServer::Received &request : server.received()) {
        if (!request.head.startsWith("CONNECT "))
            continue;
        connects.append(request.url);
        QVERIFY2(request.header("Host") == request.url.toLatin1(), request.head.constData());
    }
    QCOMPARE(connects, tunnels);
}

void tst_Transport::proxyWithoutASchemeIsAnHttpProxy_data()
{
    // The value of http_proxy; "PORT" stands for the local server's port.
    QTest::addColumn<QString>("setting");
    // Whether the request reached the local server as a proxy; otherwise it went straight to the
    // host, which has no address.
    QTest::addColumn<bool>("throughProxy");
    // The warning the run begins with, or empty for none.
    QTest::addColumn<QByteArray>("warning");

    QTest::newRow("address and port") << "127.0.0.1:PORT" << true << QByteArray();
    // QUrl alone would read "localhost" as a scheme.
    QTest::newRow("name and port") << "localhost:PORT" << true << QByteArray();
    QTest::newRow("user, password, name and port")
        << "user:secret@localhost:PORT" << true << QByteArray();
    const QByteArray noHost = "Warning: the proxy in http_proxy cannot be used (it names no host); "
                              "the requests it is for go without a proxy.\n";
    QTest::newRow("port alone") << ":PORT" << false << noHost;
    QTest::newRow("scheme alone") << "http://" << false << noHost;
    QTest::newRow("password, no host") << "http://user:secret@:PORT" << false << noHost;
    QTest::newRow("scheme the program does not speak")
        << "https://127.0.0.1:PORT" << false
        << QByteArray("Warning: the proxy in http_proxy cannot be used (its scheme, \"https\", is "
                      "none of http, socks5 and socks5h); the requests it is for go without a "
                      "proxy.\n");
}

void tst_Transport::proxyWithoutASchemeIsAnHttpProxy()
{
    QFETCH(QString, setting);
    QFETCH(bool, throughProxy);
    QFETCH(QByteArray, warning);

    SiteServer server;
    server.addPage("http://p.invalid/i.html", "cat");
    server.requireProxyCredentials(setting.contains(QLatin1Char('@')) ? "Basic" : "", "user",
                                   "secret");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    setting.replace(QLatin1String("PORT"), QString::number(server.serverPort()));

    HarvelinProcess process;
    useProxy(process, setting);
    QVERIFY(process.start("http://p.invalid/i.html\n0\ncat\n", 0));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    if (throughProxy) {
        QCOMPARE(visible(run.report), visible(catBlock("http://p.invalid/i.html") + reportTrailer));
        QVERIFY2(run.exitCode == 0 && !run.errors.contains("Failed:"), run.errors.constData());
    } else {
        QCOMPARE(server.requests(), QStringList());
        QVERIFY2(run.errors.contains("Failed: http://p.invalid/i.html (Could not resolve host: "
                                     "p.invalid)\n"),
                 run.errors.constData());
    }
    // Said once, before anything else.
    QVERIFY2(warning.isEmpty()
                 ? !run.errors.contains("Warning")
                 : run.errors.startsWith(warning) && run.errors.indexOf("Warning", 1) < 0,
             run.errors.constData());
}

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

void tst_Transport::proxyGetsCredentialsOnlyAsItAsks_data()
{
    QTest::addColumn<QByteArray>("scheme");
    QTest::addColumn<QByteArray>("startUrl");
    // What the proxy was asked for, in order.
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QByteArray>("failure");

    const QStringList pages{"http://s.test/i.html", "http://s.test/i.html", "http://s.test/a.html",
                            "http://s.test/b.html"};
    // The first request has no credentials: the proxy's 407 names the scheme; from then on each
    // request carries them.
    QTest::newRow("Digest, http") << QByteArray("Digest") << QByteArray("http://s.test/i.html")
                                  << pages << QByteArray();
    QTest::newRow("Basic, http") << QByteArray("Basic") << QByteArray("http://s.test/i.html")
                                 << pages << QByteArray();
    // The tunnel is granted to the second CONNECT; behind it a server shows a certificate that
    // no one vouches for.
    QTest::newRow("Digest, https tunnel")
        << QByteArray("Digest") << QByteArray("https://tls.test/i.html")
        << QStringList{"tls.test:443", "tls.test:443"}
        << QByteArray("Failed: https://tls.test/i.html (SSL certificate problem: self-signed "
                      "certificate; through the proxy 127.0.0.1:");
}

void tst_Transport::proxyGetsCredentialsOnlyAsItAsks()
{
    QFETCH(QByteArray, scheme);
    QFETCH(QByteArray, startUrl);
    QFETCH(QStringList, requests);
    QFETCH(QByteArray, failure);

    SiteServer server;
    server.addPage("http://s.test/i.html", "cat http://s.test/a.html http://s.test/b.html");
    server.addPage("http://s.test/a.html", "cat");
    server.addPage("http://s.test/b.html", "cat");
    server.addReply("tls.test:443",
                    {"HTTP/1.1 200 Connection established\r\n\r\n", SiteServer::Reply::Tls});
    server.requireProxyCredentials(scheme, "user", "pass word");
    QVERIFY(server.listen(QHostAddress::LocalHost));

    HarvelinProcess process;
    useProxy(process,
             QStringLiteral("http://user:pass%20word@127.0.0.1:%1").arg(server.serverPort()));
    QVERIFY(process.start(startUrl + "\n-1\ncat\n", 0));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QCOMPARE(server.requests(), requests);
    if (failure.isEmpty()) {
        QVERIFY2(run.exitCode == 0 && !run.errors.contains("Failed:"), run.errors.constData());
        QCOMPARE(visible(run.report),
                 visible(catBlock("http://s.test/i.html") + catBlock("http://s.test/a.html")
                         + catBlock("http://s.test/b.html") + reportTrailer));
    } else {
        QVERIFY2(run.errors.startsWith(failure), run.errors.constData());
    }
    const QList<SiteServer::Received> received = server.received();
    QCOMPARE(received.first().header("Proxy-Authorization"), QByteArray());
    for (int i = 1; i < received.size(); ++i) {
        const QByteArray credentials = received.at(i).header("Proxy-Authorization");
        QVERIFY2(credentials.startsWith(scheme + ' '), received.at(i).head.constData());
    }
}

void tst_Transport::onlyWebUrlsWithAHostAreRequested_data()
{
    // "PORT" stands for the local server's port.
    QTest::addColumn<QByteArray>("startUrl");
    // Whether http_proxy names the local server too.
    QTest::addColumn<bool>("proxied");
    // Why the URL is not requested; empty where it is.
    QTest::addColumn<QByteArray>("failure");

    // QUrl reads the text before the first colon as the scheme.
    const QByteArray user = "user:secret@127.0.0.1:PORT/x";
    const QByteArray notUser = "Protocol \"user\" not supported or disabled in libcurl";
    QTest::newRow("user info without a scheme") << user << false << notUser;
    QTest::newRow("user info without a scheme, proxied") << user << true << notUser;
    const QByteArray hostAndPort = "localhost:PORT/y";
    const QByteArray notLocalhost = "Protocol \"localhost\" not supported or disabled in libcurl";
    QTest::newRow("host and port without a scheme") << hostAndPort << false << notLocalhost;
    QTest::newRow("host and port without a scheme, proxied") << hostAndPort << true << notLocalhost;
    const QByteArray noHost = "not requested: the URL has no host";
    QTest::newRow("one slash after the scheme")
        << QByteArray("http:/127.0.0.1:PORT/one") << false << noHost;
    QTest::newRow("one slash after the scheme, proxied")
        << QByteArray("http:/127.0.0.1:PORT/one") << true << noHost;
    QTest::newRow("three slashes after the scheme, proxied")
        << QByteArray("http:///127.0.0.1:PORT/one") << true << noHost;
    QTest::newRow("mail address") << QByteArray("mailto:user@127.0.0.1") << true
                                  << QByteArray("Protocol \"mailto\" not supported or disabled "
                                                "in libcurl");
    // Requested, without the user name and password, and past the proxy: the host is loopback.
    QTest::newRow("user info in an http URL")
        << QByteArray("http://user:secret@127.0.0.1:PORT/z") << true << QByteArray();
}

void tst_Transport::onlyWebUrlsWithAHostAreRequested()
{
    QFETCH(QByteArray, startUrl);
    QFETCH(bool, proxied);
    QFETCH(QByteArray, failure);

    SiteServer server;
    server.addPage("/z", "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    startUrl.replace("PORT", QByteArray::number(server.serverPort()));

    const HarvelinRun run =
        runHarvelin(startUrl + "\n0\ncat\n", proxied ? server.serverPort() : 0, 60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    if (!failure.isEmpty()) {
        QCOMPARE(server.requests(), QStringList());
        QVERIFY2(run.exitCode == 1, run.errors.constData());
        QVERIFY2(run.errors.startsWith("Failed: " + startUrl + " (" + failure + ")\n"),
                 run.errors.constData());
        QCOMPARE(run.report, reportTrailer);
        return;
    }
    QCOMPARE(server.requests(), QStringList{"/z"});
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(server.received().first().header("Authorization"), QByteArray());
}

void tst_Transport::loopbackGoesPastTheProxy_data()
{
    // "PORT" stands for the site's port.
    QTest::addColumn<QByteArray>("url");
    // Where the site listens.
    QTest::addColumn<QString>("siteAddress");
    // Whether the proxy was asked; otherwise the site was, directly.
    QTest::addColumn<bool>("throughProxy");

    QTest::newRow("localhost") << QByteArray("http://localhost:PORT/i.html") << "127.0.0.1"
                               << false;
    QTest::newRow("127.0.0.1") << QByteArray("http://127.0.0.1:PORT/i.html") << "127.0.0.1"
                               << false;
    QTest::newRow("another address of 127/8")
        << QByteArray("http://127.1.2.3:PORT/i.html") << "127.1.2.3" << false;
    QTest::newRow("127.1, read as 127.0.0.1")
        << QByteArray("http://127.1:PORT/i.html") << "127.0.0.1" << false;
    QTest::newRow("[::1]") << QByteArray("http://[::1]:PORT/i.html") << "::1" << false;
    QTest::newRow("127.0.0.1 mapped into IPv6")
        << QByteArray("http://[::ffff:127.0.0.1]:PORT/i.html") << "127.0.0.1" << false;
    QTest::newRow("https to localhost")
        << QByteArray("https://localhost:PORT/i.html") << "127.0.0.1" << false;
    // Not loopback: 0.0.0.0 reaches this machine too, but Qt asked the proxy for it.
    QTest::newRow("0.0.0.0") << QByteArray("http://0.0.0.0:PORT/i.html") << "127.0.0.1" << true;
}

void tst_Transport::loopbackGoesPastTheProxy()
{
    QFETCH(QByteArray, url);
    QFETCH(QString, siteAddress);
    QFETCH(bool, throughProxy);

    SiteServer site;
    site.addPage("/i.html", "cat");
    if (!site.listen(QHostAddress(siteAddress)))
        QSKIP(qPrintable(QLatin1String("cannot listen on ") + siteAddress));
    QTcpServer ipv6;
    if (url.contains("[::") && !ipv6.listen(QHostAddress::LocalHostIPv6))
        QSKIP("no IPv6 loopback here");
    SiteServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    url.replace("PORT", QByteArray::number(site.serverPort()));

    HarvelinProcess process;
    process.setEnvironment(QStringLiteral("https_proxy"),
                           QStringLiteral("http://127.0.0.1:%1").arg(proxy.serverPort()));
    // The site speaks no TLS: an https request to it waits until the cut.
    process.setEnvironment(QStringLiteral("HARVELIN_IDLE_SECONDS"), QStringLiteral("2"));
    QVERIFY(process.start(url + "\n0\ncat\n", proxy.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QCOMPARE(proxy.requests(),
             throughProxy ? QStringList{QString::fromLatin1(url)} : QStringList());
    if (url.startsWith("http:") && !throughProxy) {
        QCOMPARE(site.requests(), QStringList{"/i.html"});
        QCOMPARE(visible(run.report), visible(catBlock(url) + reportTrailer));
    }
}

void tst_Transport::cookiesComeBackForTheRun_data()
{
    // The start page's Set-Cookie lines; each link of it, with what its request says in Cookie
    // (empty for no such header).
    QTest::addColumn<QByteArray>("setCookies");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QList<QByteArray>>("cookies");

    const QByteArray session = "Set-Cookie: session=abc123; Path=/\r\n";
    QTest::newRow("sent back to the site")
        << session << QStringList{"http://s.test/a.html", "http://s.test/b/c.html"}
        << QList<QByteArray>{"session=abc123", "session=abc123"};
    QTest::newRow("not to another site")
        << session << QStringList{"http://other.test/a.html"} << QList<QByteArray>{""};
    // Without a Domain attribute a cookie is the host's alone.
    QTest::newRow("not to a host under it")
        << session << QStringList{"http://www.s.test/a.html"} << QList<QByteArray>{""};
    QTest::newRow("to the hosts of the domain it names")
        << QByteArray("Set-Cookie: wide=1; Domain=s.test; Path=/\r\n")
        << QStringList{"http://www.s.test/a.html"} << QList<QByteArray>{"wide=1"};
    QTest::newRow("only under its path")
        << QByteArray("Set-Cookie: cart=7; Path=/shop\r\n")
        << QStringList{"http://s.test/shop/a.html", "http://s.test/b.html"}
        << QList<QByteArray>{"cart=7", ""};
    QTest::newRow("secure, not over http")
        << QByteArray("Set-Cookie: s=1; Secure; Path=/\r\n") << QStringList{"http://s.test/a.html"}
        << QList<QByteArray>{""};
    QTest::newRow("expired at once")
        << QByteArray("Set-Cookie: gone=1; Max-Age=0; Path=/\r\n")
        << QStringList{"http://s.test/a.html"} << QList<QByteArray>{""};
    QTest::newRow("two of one path, the newer first")
        << QByteArray("Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/\r\n")
        << QStringList{"http://s.test/a.html"} << QList<QByteArray>{"b=2; a=1"};
}

void tst_Transport::cookiesComeBackForTheRun()
{
    QFETCH(QByteArray, setCookies);
    QFETCH(QStringList, links);
    QFETCH(QList<QByteArray>, cookies);

    SiteServer server;
    server.addReply("http://s.test/i.html",
                    {SiteServer::response(links.join(QLatin1Char(' ')).toLatin1(), 200, setCookies),
                     SiteServer::Reply::KeepAlive});
    for (const QString &link : links)
        server.addPage(link, "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));

    HarvelinProcess process;
    QVERIFY(process.start("http://s.test/i.html\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    const QList<SiteServer::Received> received = server.received();
    QCOMPARE(received.size(), links.size() + 1);
    for (int i = 0; i < links.size(); ++i) {
        QCOMPARE(received.at(i + 1).url, links.at(i));
        QCOMPARE(received.at(i + 1).header("Cookie"), cookies.at(i));
    }
    // Kept in memory only: the folder holds what it held, and the report.
    QCOMPARE(QDir(process.workingDirectory()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void tst_Transport::silentNameServerIsCutLikeASilentServer_data()
{
    // Whether a signal comes while the lookup waits, instead of the idle cut.
    QTest::addColumn<bool>("signalled");

    QTest::newRow("no answer, idle cut") << false;
    QTest::newRow("SIGTERM during the lookup") << true;
}

// The program runs in a mount namespace of its own, where /etc/resolv.conf names a name server
// on a loopback address that reads each query and never answers.
void tst_Transport::silentNameServerIsCutLikeASilentServer()
{
    QFETCH(bool, signalled);

    if (QProcess::execute(QStringLiteral("unshare"), {"-m", "true"}) != 0)
        QSKIP("no private mount namespace here (unshare -m needs CAP_SYS_ADMIN)");
    QUdpSocket nameServer;
    QHostAddress address;
    for (int attempt = 0; attempt < 20 && nameServer.state() != QAbstractSocket::BoundState;
         ++attempt) {
        address = QHostAddress(QStringLiteral("127.%1.%2.%3")
                                   .arg(QRandomGenerator::global()->bounded(1, 255))
                                   .arg(QRandomGenerator::global()->bounded(1, 255))
                                   .arg(QRandomGenerator::global()->bounded(1, 255)));
        nameServer.bind(address, 53);
    }
    if (nameServer.state() != QAbstractSocket::BoundState)
        QSKIP("cannot listen on port 53 of a loopback address");
    QTemporaryDir directory;
    const QString resolver = directory.filePath(QStringLiteral("resolv.conf"));
    // The lookup alone would take 30 s.
    QVERIFY(writeFile(resolver,
                      "nameserver " + address.toString().toLatin1()
                          + "\noptions timeout:30 attempts:1\n"));

    HarvelinProcess process;
    process.setShellCommand(
        QStringLiteral("exec unshare -m /bin/bash -c 'mount --bind \"$1\" /etc/resolv.conf && "
                       "exec \"$0\"' \"$0\" '%1'")
            .arg(resolver));
    if (!signalled)
        process.setEnvironment(QStringLiteral("HARVELIN_IDLE_SECONDS"), QStringLiteral("2"));
    QVERIFY(process.start("http://silent.test/i.html\n0\ncat\n", 0));
    // The program's start, under load or a sanitizer, is not what is measured.
    QTRY_VERIFY_WITH_TIMEOUT(nameServer.hasPendingDatagrams(), 30000);
    HarvelinRun run;
    if (signalled) {
        QVERIFY(::kill(pid_t(process.processId()), SIGTERM) == 0);
        run = process.waitForEnd(1000);
        QVERIFY2(run.finished, "the signal did not end the run within a second");
        QCOMPARE(run.exitCode, 128 + SIGTERM);
        QCOMPARE(run.report, QByteArray());
        return;
    }
    run = process.waitForEnd(20000);
    QVERIFY2(run.finished, "the run waited for the name server");
    QVERIFY2(run.exitCode == 1, run.errors.constData());
    QVERIFY2(run.errors.startsWith(
                 "Failed: http://silent.test/i.html (aborted after 2 s without data)\n"),
             run.errors.constData());
    QCOMPARE(run.report, reportTrailer);
}

QTEST_MAIN(tst_Transport)
#include "tst_transport.moc"
