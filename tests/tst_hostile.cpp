#include "harvelinrun.h"
#include "pagescan.h"
#include "siteserver.h"

#include <QtTest>

// What the web throws at a crawler: pages that drive the matcher deep, bodies that never end
// or end too soon, and servers that break the protocol. The program must finish every run.
using Reply = SiteServer::Reply;
Q_DECLARE_METATYPE(SiteServer::Reply)

class tst_Hostile : public QObject {
    Q_OBJECT

private slots:
    void hostilePagesAreScanned_data();
    void hostilePagesAreScanned();
    void searchPastTheStackIsLeftOutWithWarning();
    void brokenServersAreSurvived_data();
    void brokenServersAreSurvived();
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

    QByteArray alternation;
    for (int i = 0; i < 150 * 1024; ++i)
        alternation += "ab";
    QTest::newRow("300 KB alternation repeat")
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

void tst_Hostile::searchPastTheStackIsLeftOutWithWarning()
{
    // A repeated group goes to the library, whose matcher recurses once per byte: far longer
    // than any worker stack holds for one match attempt.
    const QByteArray line(int(pagescan::deepStackSize() / 64), 'x');
    SiteServer server;
    server.addPage(QString::fromLatin1(start), "cat\n" + line + "\n http://h.test/next.html");
    server.addPage("http://h.test/next.html", "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin(start + "\n-1\n(?:.)*\ncat\n", server.serverPort(), 600000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    // Only the section that could not be searched is missing; the links were still found.
    QCOMPARE(visible(run.report),
             visible(block(start, section("cat", entry("cat", 1)))
                     + block("http://h.test/next.html",
                             section("(?:.)*", entry("cat", 1)) + section("cat", entry("cat", 1)))
                     + "\nEND\n"));
    QVERIFY2(run.errors.contains("Warning: pattern \"(?:.)*\" on http://h.test/i.html"),
             run.errors.constData());
}

void tst_Hostile::brokenServersAreSurvived_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("sections");
    QTest::addColumn<QByteArray>("warning");
    QTest::addColumn<int>("attempts");

    const QByteArray cats = section("cat", entry("cat", 2));
    QTest::newRow("body shorter than its length")
        << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::Close} << cats
        << QByteArray() << 1;
    QTest::newRow("connection reset mid-body")
        << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::Reset} << cats
        << QByteArray() << 1;
    QTest::newRow("chunked body cut off")
        << Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\ncat cat \r\n10\r\nca",
                 Reply::Close}
        << cats << QByteArray() << 1;
    // Qt's network layer itself sends a request again, up to three times, when the connection
    // closes before a valid response; the program still handles one reply.
    QTest::newRow("bad status line")
        << Reply{"HTTP/1.1 abc\r\nContent-Length: 7\r\n\r\ncat cat", Reply::Close} << QByteArray()
        << QByteArray() << 4;
    QTest::newRow("no status line")
        << Reply{"cat cat\r\n\r\ncat cat", Reply::Close} << QByteArray() << QByteArray() << 4;
    QTest::newRow("404 with body") << Reply{SiteServer::response("cat cat", 404), Reply::KeepAlive}
                                   << cats << QByteArray() << 1;
    QTest::newRow("500 with body") << Reply{SiteServer::response("cat cat", 500), Reply::KeepAlive}
                                   << cats << QByteArray() << 1;
    QTest::newRow("301 with body")
        << Reply{SiteServer::response("cat cat", 301, "Location: http://h.test/elsewhere.html\r\n"),
                 Reply::KeepAlive}
        << cats << QByteArray() << 1;
    QTest::newRow("binary body")
        << Reply{SiteServer::response(QByteArray("\0cat\xff\xfe\0cat\x80", 11)), Reply::KeepAlive}
        << cats << QByteArray() << 1;
    QTest::newRow("empty body") << Reply{SiteServer::response(QByteArray()), Reply::KeepAlive}
                                << QByteArray() << QByteArray() << 1;
    QTest::newRow("gzip body") << Reply{SiteServer::response(SiteServer::gzip("cat cat"), 200,
                                                             "Content-Encoding: gzip\r\n"),
                                        Reply::KeepAlive}
                               << cats << QByteArray() << 1;
    // 300 MiB of zeros in about 300 KB: cut at 256 MiB, after the cats at its start.
    QTest::newRow("gzip bomb")
        << Reply{SiteServer::response(SiteServer::gzipBomb("cat cat", qint64(300) << 20), 200,
                                      "Content-Encoding: gzip\r\n"),
                 Reply::KeepAlive}
        << cats
        << QByteArray(
               "Warning: the body of http://bad.test/p.html passed 256 MiB; it is cut there.")
        << 1;
}

void tst_Hostile::brokenServersAreSurvived()
{
    QFETCH(Reply, reply);
    QFETCH(QByteArray, sections);
    QFETCH(QByteArray, warning);
    QFETCH(int, attempts);

    SiteServer server;
    server.addPage(QString::fromLatin1(start), "http://bad.test/p.html http://after.test/ok.html");
    server.addReply("http://bad.test/p.html", reply);
    server.addPage("http://after.test/ok.html", "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin(start + "\n-1\ncat\n", server.serverPort(), 600000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QStringList requests{QString::fromLatin1(start)};
    for (int i = 0; i < attempts; ++i)
        requests.append("http://bad.test/p.html");
    requests.append("http://after.test/ok.html");
    QCOMPARE(server.requests().join(QLatin1Char(' ')), requests.join(QLatin1Char(' ')));
    const QByteArray badBlock =
        sections.isEmpty() ? QByteArray() : block("http://bad.test/p.html", sections);
    QCOMPARE(visible(run.report),
             visible(badBlock + block("http://after.test/ok.html", section("cat", entry("cat", 1)))
                     + "\nEND\n"));
    if (warning.isEmpty())
        QCOMPARE(run.errors.contains("Warning"), false);
    else
        QVERIFY2(run.errors.contains(warning), run.errors.constData());
}

QTEST_MAIN(tst_Hostile)
#include "tst_hostile.moc"
