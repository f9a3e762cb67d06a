#include "harvelinrun.h"
#include "pagescan.h"
#include "siteserver.h"

#include <QtTest>

// What the web throws at a crawler: pages that drive the matcher deep or for long, bodies that
// never end or end too soon, and servers that break the protocol or fall silent. The program
// must finish every run and say on standard error what failed.
using Reply = SiteServer::Reply;
Q_DECLARE_METATYPE(SiteServer::Reply)

class tst_Hostile : public QObject {
    Q_OBJECT

private slots:
    void hostilePagesAreScanned_data();
    void hostilePagesAreScanned();
    void scanCutKeepsEarlierMatchesAndTheCrawlGoesOn();
    void brokenServersAreSurvived_data();
    void brokenServersAreSurvived();
    void startPageFailuresAreTold_data();
    void startPageFailuresAreTold();
};

namespace {

QByteArray block(const QByteArray &url, const QByteArray &sections)
{
    return "Site: " + url + "\n" + sections + "\n\n";
}

QByteArray section(const QByteArray &pattern, const QByteArray &entries)
{
    return "\nRegex: " + pattern + "\n" + entries;
}

QByteArray entry(const QByteArray &text, int count)
{
    return text + " (" + QByteArray::number(count) + " times)\n";
}

const QByteArray start = "http://h.test/i.html";

} // namespace

void tst_Hostile::hostilePagesAreScanned_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QByteArray>("patterns");
    QTest::addColumn<QByteArray>("report");

    const int megabyte = 1024 * 1024;
    // Every page ends with a link, so a crawl that goes on after the long match visits it.
    const QByteArray next = " http://h.test/next.html";
    const QByteArray nextBlock =
        block("http://h.test/next.html", section("next", entry("next", 1)));

    const QByteArray line(megabyte, 'x');
    // Each line is a match of its own; the line feeds between them are empty matches.
    QTest::newRow("1 MB line, dot star")
        << "a\n" + line + "\n" + next << QByteArray(".*\nnext\n")
        << block(start,
                 section(".*", entry(next, 1) + entry("a", 1) + entry(line, 1))
                     + section("next", entry("next", 1)))
            + block("http://h.test/next.html",
                    section(".*", entry("next", 1)) + section("next", entry("next", 1)));

    const QByteArray title = "<title>" + QByteArray(megabyte, 't') + "</title>";
    QTest::newRow("1 MB title") << "<html>" + title + next
                                << QByteArray("<title>[^<]*</title>\nnext\n")
                                << block(start,
                                         section("<title>[^<]*</title>", entry(title, 1))
                                             + section("next", entry("next", 1)))
            + nextBlock;

    // The long text is a link without a scheme: queued, spending budget, reaching no network.
    const QByteArray word = QByteArray(megabyte, 'w') + ".test";
    QTest::newRow("1 MB word run as a link")
        << word + next << QByteArray("w+\\.test\nnext\n")
        << block(start, section("w+\\.test", entry(word, 1)) + section("next", entry("next", 1)))
            + nextBlock;

    // Past where the library's own matcher ran out of a 1 GiB stack.
    QByteArray alternation;
    for (int i = 0; i < 2 * megabyte; ++i)
        alternation += "ab";
    QTest::newRow("4 MB alternation repeat")
        << "\"" + alternation + "\"" + next << QByteArray("\"(a|b)*\"\nnext\n")
        << block(start,
                 section("\"(a|b)*\"", entry("\"" + alternation + "\"", 1))
                     + section("next", entry("next", 1)))
            + nextBlock;

    QByteArray copies;
    for (int i = 0; i < 50000; ++i)
        copies += "http://h.test/next.html ";
    QTest::newRow("fifty thousand copies of a link")
        << copies << QByteArray("next\n")
        << block(start, section("next", entry("next", 50000))) + nextBlock;
}

void tst_Hostile::hostilePagesAreScanned()
{
    QFETCH(QByteArray, page);
    QFETCH(QByteArray, patterns);
    QFETCH(QByteArray, report);

    SiteServer server;
    server.addPage(QString::fromLatin1(start), page);
    server.addPage("http://h.test/next.html", "next");
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin(start + "\n-1\n" + patterns, server.serverPort(), 600000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(server.requests(),
             QStringList({QString::fromLatin1(start), "http://h.test/next.html"}));
    // Compare sizes first: a megabyte-long failure message helps no one.
    QCOMPARE(run.report.size(), report.size() + 5);
    QVERIFY(run.report == report + "\nEND\n");
    QCOMPARE(run.errors.contains("Warning"), false);
}

void tst_Hostile::scanCutKeepsEarlierMatchesAndTheCrawlGoesOn()
{
    // The back-reference pattern backtracks over the run of a's for longer than anyone waits:
    // its scan of the page is cut, the matches found before the run stay in the report.
    SiteServer server;
    server.addPage(QString::fromLatin1(start),
                   "cat cat " + QByteArray(40, 'a') + " cat http://h.test/next.html");
    server.addPage("http://h.test/next.html", "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));

    qputenv("HARVELIN_SCAN_SECONDS", "1");
    const HarvelinRun run =
        runHarvelin(start + "\n-1\n(a+)+\\1b|cat\ncat\n", server.serverPort(), 120000);
    qunsetenv("HARVELIN_SCAN_SECONDS");
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(server.requests(),
             QStringList({QString::fromLatin1(start), "http://h.test/next.html"}));
    QCOMPARE(
        visible(run.report),
        visible(block(start,
                      section("(a+)+\\1b|cat", entry("cat", 2)) + section("cat", entry("cat", 3)))
                + block("http://h.test/next.html",
                        section("(a+)+\\1b|cat", entry("cat", 1)) + section("cat", entry("cat", 1)))
                + "\nEND\n"));
    QVERIFY2(
        run.errors.contains("Failed: http://h.test/i.html (scan of pattern 1 cut after 1 s)\n"),
        run.errors.constData());
    // A cut scan is no failed request.
    QVERIFY2(run.errors.contains("Done: requested 2, failed 0,"), run.errors.constData());
}

void tst_Hostile::brokenServersAreSurvived_data()
{
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("sections");
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<int>("attempts");

    const QByteArray page = "http://bad.test/p.html";
    const QByteArray cats = section("cat", entry("cat", 2));
    const QByteArray closed = "Failed: http://bad.test/p.html (";
    QTest::newRow("body shorter than its length")
        << page << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::Close}
        << cats << closed << 1;
    QTest::newRow("connection reset mid-body")
        << page << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::Reset}
        << cats << closed << 1;
    QTest::newRow("chunked body cut off")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\ncat cat \r\n10\r\nca",
                 Reply::Close}
        << cats << closed << 1;
    // Qt's network layer itself sends a request again, up to three times, when the connection
    // closes before a valid response; the program still handles one reply.
    QTest::newRow("bad status line")
        << page << Reply{"HTTP/1.1 abc\r\nContent-Length: 7\r\n\r\ncat cat", Reply::Close}
        << QByteArray() << closed << 4;
    QTest::newRow("no status line")
        << page << Reply{"cat cat\r\n\r\ncat cat", Reply::Close} << QByteArray() << closed << 4;
    QTest::newRow("404 with body")
        << page << Reply{SiteServer::response("cat cat", 404), Reply::KeepAlive} << cats
        << QByteArray("Failed: http://bad.test/p.html (HTTP 404 Not Found)") << 1;
    QTest::newRow("500 with body")
        << page << Reply{SiteServer::response("cat cat", 500), Reply::KeepAlive} << cats
        << QByteArray("Failed: http://bad.test/p.html (HTTP 500 Internal Server Error)") << 1;
    QTest::newRow("301 with body")
        << page
        << Reply{SiteServer::response("cat cat", 301, "Location: http://h.test/elsewhere.html\r\n"),
                 Reply::KeepAlive}
        << cats << QByteArray() << 1;
    QTest::newRow("binary body")
        << page
        << Reply{SiteServer::response(QByteArray("\0cat\xff\xfe\0cat\x80", 11)), Reply::KeepAlive}
        << cats << QByteArray() << 1;
    QTest::newRow("empty body") << page
                                << Reply{SiteServer::response(QByteArray()), Reply::KeepAlive}
                                << QByteArray() << QByteArray() << 1;
    QTest::newRow("gzip body") << page
                               << Reply{SiteServer::response(SiteServer::gzip("cat cat"), 200,
                                                             "Content-Encoding: gzip\r\n"),
                                        Reply::KeepAlive}
                               << cats << QByteArray() << 1;
    // 300 MiB of zeros in about 300 KB: cut at 256 MiB, after the cats at its start.
    QTest::newRow("gzip bomb") << page
                               << Reply{SiteServer::response(
                                            SiteServer::gzipBomb("cat cat", qint64(300) << 20), 200,
                                            "Content-Encoding: gzip\r\n"),
                                        Reply::KeepAlive}
                               << cats
                               << QByteArray("Failed: http://bad.test/p.html (body cut at 256 MiB)")
                               << 1;

    // Qt asks the proxy for a tunnel to port 21; the answer is installed there. Whatever the
    // proxy would do, no tunnel is asked for and the crawl goes on.
    const QByteArray ftp = "ftp://bad.test/p.txt";
    const QByteArray ftpFailure =
        "Failed: ftp://bad.test/p.txt (not requested: FTP transfers can stall for good)";
    QTest::newRow("ftp, proxy answers 403")
        << ftp << Reply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", Reply::Close}
        << QByteArray() << ftpFailure << 0;
    QTest::newRow("ftp, proxy answers 501")
        << ftp << Reply{"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n", Reply::Close}
        << QByteArray() << ftpFailure << 0;
    QTest::newRow("ftp, proxy answers 200 then closes")
        << ftp << Reply{"HTTP/1.1 200 Connection established\r\n\r\n", Reply::Close} << QByteArray()
        << ftpFailure << 0;

    // These rows wait the program's real minute of silence.
    const QByteArray silence = "Failed: http://bad.test/p.html (aborted after 60 s without data)";
    QTest::newRow("accepts and never answers")
        << page << Reply{QByteArray(), Reply::Hang} << QByteArray() << silence << 1;
    QTest::newRow("silent after part of the body")
        << page << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::KeepAlive}
        << cats << silence << 1;
    // Slow but alive: six bytes over thirty seconds are never cut.
    QTest::newRow("one byte every 5 s for 30 s")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", Reply::KeepAlive, "catcat", 5000}
        << cats << QByteArray() << 1;
}

void tst_Hostile::brokenServersAreSurvived()
{
    QFETCH(QByteArray, link);
    QFETCH(Reply, reply);
    QFETCH(QByteArray, sections);
    QFETCH(QByteArray, failure);
    QFETCH(int, attempts);

    SiteServer server;
    server.addPage(QString::fromLatin1(start), link + " http://after.test/ok.html");
    server.addReply(QString::fromLatin1(link), reply);
    server.addReply("bad.test:21", reply);
    server.addPage("http://after.test/ok.html", "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin(start + "\n-1\ncat\n", server.serverPort(), 600000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QStringList requests{QString::fromLatin1(start)};
    for (int i = 0; i < attempts; ++i)
        requests.append(QString::fromLatin1(link));
    requests.append("http://after.test/ok.html");
    QCOMPARE(server.requests().join(QLatin1Char(' ')), requests.join(QLatin1Char(' ')));
    const QByteArray badBlock = sections.isEmpty() ? QByteArray() : block(link, sections);
    QCOMPARE(visible(run.report),
             visible(badBlock + block("http://after.test/ok.html", section("cat", entry("cat", 1)))
                     + "\nEND\n"));
    const QByteArray summary = "Done: requested 3, failed "
        + QByteArray(failure.isEmpty() ? "0" : "1")
        + ", links without a scheme 0 (each spent budget). Report: " + run.reportPath.toUtf8()
        + "\n";
    if (failure.isEmpty()) {
        QCOMPARE(run.errors, summary);
    } else {
        QVERIFY2(run.errors.contains(failure), run.errors.constData());
        // One line for the failure, then the summary.
        QVERIFY2(run.errors.count('\n') == 2, run.errors.constData());
        QVERIFY2(run.errors.endsWith(summary), run.errors.constData());
    }
}

void tst_Hostile::startPageFailuresAreTold_data()
{
    QTest::addColumn<QByteArray>("startUrl");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<QByteArray>("counts");

    const QByteArray one = "requested 1, failed 1, links without a scheme 0";
    QTest::newRow("host not found")
        << QByteArray("http://nowhere.invalid/i.html") << "none"
        << QByteArray("Failed: http://nowhere.invalid/i.html (Host nowhere.invalid not found)")
        << one;
    QTest::newRow("connection refused")
        << QByteArray("http://127.0.0.1:CLOSED/i.html") << "none"
        << QByteArray("Failed: http://127.0.0.1:CLOSED/i.html (Connection refused)") << one;
    QTest::newRow("wrong proxy") << QByteArray("http://s.test/i.html") << "closed"
                                 << QByteArray("Failed: http://s.test/i.html (Connection refused; "
                                               "through the proxy 127.0.0.1:CLOSED)")
                                 << one;
    // The proxy opens the tunnel; at its end a server shows a certificate no one vouches for.
    QTest::newRow("untrusted TLS certificate")
        << QByteArray("https://tls.test/i.html") << "server"
        << QByteArray("Failed: https://tls.test/i.html (SSL handshake failed: The certificate is "
                      "self-signed, and untrusted")
        << one;
    QTest::newRow("404") << QByteArray("http://s.test/missing.html") << "server"
                         << QByteArray("Failed: http://s.test/missing.html (HTTP 404 Not Found)")
                         << one;
    // Links without a scheme spend budget but never fail aloud.
    QTest::newRow("links without a scheme")
        << QByteArray("http://s.test/i.html") << "server" << QByteArray()
        << QByteArray("requested 1, failed 0, links without a scheme 2");
}

void tst_Hostile::startPageFailuresAreTold()
{
    QFETCH(QByteArray, startUrl);
    QFETCH(QString, proxy);
    QFETCH(QByteArray, failure);
    QFETCH(QByteArray, counts);

    SiteServer server;
    server.addPage("http://s.test/i.html", "cat aa.test 1.2.3");
    server.addReply("tls.test:443",
                    Reply{"HTTP/1.1 200 Connection established\r\n\r\n", Reply::Tls});
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpServer closedPort;
    QVERIFY(closedPort.listen(QHostAddress::LocalHost));
    const QByteArray closed = QByteArray::number(closedPort.serverPort());
    closedPort.close();
    startUrl.replace("CLOSED", closed);
    failure.replace("CLOSED", closed);

    const quint16 proxyPort = proxy == "server" ? server.serverPort()
        : proxy == "closed"                     ? quint16(closed.toUInt())
                                                : 0;
    const HarvelinRun run = runHarvelin(startUrl + "\n5\ncat\n", proxyPort);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    const QByteArray report = failure.isEmpty()
        ? block(startUrl, section("cat", entry("cat", 1))) + "\nEND\n"
        : QByteArray("\nEND\n");
    QCOMPARE(visible(run.report), visible(report));
    const QByteArray summary =
        "Done: " + counts + " (each spent budget). Report: " + run.reportPath.toUtf8() + "\n";
    QVERIFY2(run.errors.endsWith(summary), run.errors.constData());
    if (failure.isEmpty())
        QCOMPARE(run.errors.contains("Failed"), false);
    else
        QVERIFY2(run.errors.contains(failure), run.errors.constData());
}

QTEST_MAIN(tst_Hostile)
#include "tst_hostile.moc"
