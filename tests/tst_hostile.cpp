#include "harvelinrun.h"
#include "pagescan.h"
#include "reporttext.h"
#include "siteserver.h"

#include <QtTest>

#include <zlib.h>

#include <algorithm>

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
    void unusableScanTimeIsTold_data();
    void unusableScanTimeIsTold();
    void brokenServersAreSurvived_data();
    void brokenServersAreSurvived();
    void startPageFailuresAreTold_data();
    void startPageFailuresAreTold();
    void configuredTextsReachStandardErrorHarmless_data();
    void configuredTextsReachStandardErrorHarmless();
};

namespace {

const QByteArray start = "http://h.test/i.html";

// How long a connection attempt took changes from run to run.
QByteArray withoutTimes(const QByteArray &errors)
{
    return QString::fromUtf8(errors)
        .replace(QRegularExpression(QStringLiteral(" after \\d+ ms")),
                 QStringLiteral(" after N ms"))
        .toUtf8();
}

// Whether text holds what a terminal could take for a command: a control character other than
// the line feed, or bytes that are not UTF-8 (a lone 0x9B begins a control sequence); or a
// formatting character that makes the line read otherwise than it is (U+202E).
bool holdsControls(const QByteArray &text)
{
    const QString decoded = QString::fromUtf8(text.constData(), text.size());
    // Bytes that are not UTF-8 were decoded as U+FFFD, which encodes otherwise.
    if (decoded.toUtf8() != text)
        return true;
    return std::any_of(decoded.cbegin(), decoded.cend(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\n'))
            || (c.unicode() >= 0x7F && c.unicode() <= 0x9F) || c.category() == QChar::Other_Format;
    });
}

// A body in chunks of at most 16 bytes, and the last chunk.
QByteArray chunks(const QByteArray &body)
{
    QByteArray framed;
    for (int at = 0; at < body.size(); at += 16) {
        const QByteArray piece = body.mid(at, 16);
        framed += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

// Deflated in a zlib wrapper.
QByteArray deflated(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(int(size), '\0');
    compress(reinterpret_cast<Bytef *>(out.data()), &size,
             reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()));
    out.truncate(int(size));
    return out;
}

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
        reportBlock("http://h.test/next.html", reportSection("next", reportEntry("next", 1)));

    const QByteArray line(megabyte, 'x');
    // Each line is a match of its own; the line feeds between them are empty matches.
    QTest::newRow("1 MB line, dot star")
        << "a\n" + line + "\n" + next << QByteArray(".*\nnext\n")
        << reportBlock(start,
                       reportSection(
                           ".*", reportEntry(next, 1) + reportEntry("a", 1) + reportEntry(line, 1))
                           + reportSection("next", reportEntry("next", 1)))
            + reportBlock("http://h.test/next.html",
                          reportSection(".*", reportEntry("next", 1))
                              + reportSection("next", reportEntry("next", 1)));

    const QByteArray title = "<title>" + QByteArray(megabyte, 't') + "</title>";
    QTest::newRow("1 MB title") << "<html>" + title + next
                                << QByteArray("<title>[^<]*</title>\nnext\n")
                                << reportBlock(
                                       start,
                                       reportSection("<title>[^<]*</title>", reportEntry(title, 1))
                                           + reportSection("next", reportEntry("next", 1)))
            + nextBlock;

    // The long text is a link without a scheme: queued, spending budget, reaching no network.
    const QByteArray word = QByteArray(megabyte, 'w') + ".test";
    QTest::newRow("1 MB word run as a link")
        << word + next << QByteArray("w+\\.test\nnext\n")
        << reportBlock(start,
                       reportSection("w+\\.test", reportEntry(word, 1))
                           + reportSection("next", reportEntry("next", 1)))
            + nextBlock;

    // Past where the library's own matcher ran out of a 1 GiB stack.
    QByteArray alternation;
    for (int i = 0; i < 2 * megabyte; ++i)
        alternation += "ab";
    QTest::newRow("4 MB alternation repeat")
        << "\"" + alternation + "\"" + next << QByteArray("\"(a|b)*\"\nnext\n")
        << reportBlock(start,
                       reportSection("\"(a|b)*\"", reportEntry("\"" + alternation + "\"", 1))
                           + reportSection("next", reportEntry("next", 1)))
            + nextBlock;

    QByteArray copies;
    for (int i = 0; i < 50000; ++i)
        copies += "http://h.test/next.html ";
    QTest::newRow("fifty thousand copies of a link")
        << copies << QByteArray("next\n")
        << reportBlock(start, reportSection("next", reportEntry("next", 50000))) + nextBlock;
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

    HarvelinProcess process;
    process.setEnvironment(QStringLiteral("HARVELIN_SCAN_SECONDS"), QStringLiteral("1"));
    QVERIFY(process.start(start + "\n-1\n(a+)+\\1b|cat\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(120000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(server.requests(),
             QStringList({QString::fromLatin1(start), "http://h.test/next.html"}));
    QCOMPARE(visible(run.report),
             visible(reportBlock(start,
                                 reportSection("(a+)+\\1b|cat", reportEntry("cat", 2))
                                     + reportSection("cat", reportEntry("cat", 3)))
                     + reportBlock("http://h.test/next.html",
                                   reportSection("(a+)+\\1b|cat", reportEntry("cat", 1))
                                       + reportSection("cat", reportEntry("cat", 1)))
                     + reportTrailer));
    QVERIFY2(
        run.errors.contains("Failed: http://h.test/i.html (scan of pattern 1 cut after 1 s)\n"),
        run.errors.constData());
    // A cut scan is no failed request.
    QVERIFY2(run.errors.contains("Done: requested 2, failed 0,"), run.errors.constData());
}

void tst_Hostile::unusableScanTimeIsTold_data()
{
    QTest::addColumn<QString>("seconds");
    QTest::newRow("zero") << "0";
    QTest::newRow("past a day") << "86401";
    QTest::newRow("not a number") << "ten";
    QTest::newRow("a fraction") << "0.5";
}

void tst_Hostile::unusableScanTimeIsTold()
{
    QFETCH(QString, seconds);

    SiteServer server;
    server.addPage(QString::fromLatin1(start), "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    process.setEnvironment(QStringLiteral("HARVELIN_SCAN_SECONDS"), seconds);
    QVERIFY(process.start(start + "\n0\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    QVERIFY2(run.errors.contains("Warning: HARVELIN_SCAN_SECONDS must be a whole number of seconds "
                                 "from 1 to 86400; cutting scans after 10 s instead.\n"),
             run.errors.constData());
    QCOMPARE(
        visible(run.report),
        visible(reportBlock(start, reportSection("cat", reportEntry("cat", 1))) + reportTrailer));
}

void tst_Hostile::brokenServersAreSurvived_data()
{
    QTest::addColumn<QByteArray>("link");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("sections");
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<int>("attempts");
    // How long the program waits for a silent server; 0 leaves its default of a minute.
    QTest::addColumn<int>("idleSeconds");

    const QByteArray page = "http://bad.test/p.html";
    const QByteArray cats = reportSection("cat", reportEntry("cat", 2));
    const QByteArray closed = "Failed: http://bad.test/p.html (";
    QTest::newRow("body shorter than its length")
        << page << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::Close}
        << cats << closed << 1 << 0;
    QTest::newRow("connection reset mid-body")
        << page << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::Reset}
        << cats
        << closed + "Recv failure: Connection reset by peer; through the proxy 127.0.0.1:PROXY)\n"
        << 1 << 0;
    QTest::newRow("chunked body cut off")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\ncat cat \r\n10\r\nca",
                 Reply::Close}
        << cats << closed << 1 << 0;
    // Without a valid status line nothing of the answer is taken, and the request is not sent
    // again.
    QTest::newRow("bad status line")
        << page << Reply{"HTTP/1.1 abc\r\nContent-Length: 7\r\n\r\ncat cat", Reply::Close}
        << QByteArray() << closed + "Unsupported HTTP version in response" << 1 << 0;
    QTest::newRow("no status line")
        << page << Reply{"cat cat\r\n\r\ncat cat", Reply::Close} << QByteArray()
        << closed + "Received HTTP/0.9 when not allowed" << 1 << 0;
    QTest::newRow("404 with body")
        << page << Reply{SiteServer::response("cat cat", 404), Reply::KeepAlive} << cats
        << QByteArray("Failed: http://bad.test/p.html (HTTP 404 Not Found)") << 1 << 0;
    QTest::newRow("500 with body")
        << page << Reply{SiteServer::response("cat cat", 500), Reply::KeepAlive} << cats
        << QByteArray("Failed: http://bad.test/p.html (HTTP 500 Internal Server Error)") << 1 << 0;
    QTest::newRow("301 with body")
        << page
        << Reply{SiteServer::response("cat cat", 301, "Location: http://h.test/elsewhere.html\r\n"),
                 Reply::KeepAlive}
        << cats << QByteArray() << 1 << 0;
    QTest::newRow("binary body")
        << page
        << Reply{SiteServer::response(QByteArray("\0cat\xff\xfe\0cat\x80", 11)), Reply::KeepAlive}
        << cats << QByteArray() << 1 << 0;
    QTest::newRow("empty body") << page
                                << Reply{SiteServer::response(QByteArray()), Reply::KeepAlive}
                                << QByteArray() << QByteArray() << 1 << 0;
    QTest::newRow("gzip body") << page
                               << Reply{SiteServer::response(SiteServer::gzip("cat cat"), 200,
                                                             "Content-Encoding: gzip\r\n"),
                                        Reply::KeepAlive}
                               << cats << QByteArray() << 1 << 0;
    // 300 MiB of zeros in about 300 KB: cut at 256 MiB, after the cats at its start.
    QTest::newRow("gzip bomb") << page
                               << Reply{SiteServer::response(
                                            SiteServer::gzipBomb("cat cat", qint64(300) << 20), 200,
                                            "Content-Encoding: gzip\r\n"),
                                        Reply::KeepAlive}
                               << cats
                               << QByteArray("Failed: http://bad.test/p.html (body cut at 256 MiB)")
                               << 1 << 0;

    // Heads that never end, and chunk sizes no one can read: libcurl's bounds end the request
    // long before memory runs short.
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("endless status line") << page << Reply{"HTTP/1.1 404 ", Reply::Endless, "a"}
                                         << QByteArray()
                                         << closed
            + "Too large response header line: over 102400 bytes; through the proxy "
              "127.0.0.1:PROXY)\n" << 1 << 0;
    QTest::newRow("endless header lines")
        << page << Reply{"HTTP/1.1 200 OK\r\n", Reply::Endless, "X-Filler: a\r\n"} << QByteArray()
        << closed + "Too large response headers: " << 1 << 0;
    QTest::newRow("one endless header")
        << page << Reply{"HTTP/1.1 200 OK\r\nX-Long: ", Reply::Endless, "a"} << QByteArray()
        << closed
            + "Too large response header line: over 102400 bytes; through the proxy "
              "127.0.0.1:PROXY)\n"
        << 1 << 0;
    QTest::newRow("endless chunk-size line") << page << Reply{chunked, Reply::Endless, "1"}
                                             << QByteArray()
                                             << closed
            + "Too long hexadecimal number in chunked-encoding; through the proxy "
              "127.0.0.1:PROXY)\n" << 1 << 0;
    QTest::newRow("negative chunk size")
        << page << Reply{chunked + "-10\r\n", Reply::Endless, "a"} << QByteArray()
        << closed
            + "Illegal or missing hexadecimal sequence in chunked-encoding; through the "
              "proxy 127.0.0.1:PROXY)\n"
        << 1 << 0;

    // A reason phrase is the server's to choose; standard error shows its controls as \xNN.
    const auto notFound = [](const QByteArray &phrase) {
        return Reply{"HTTP/1.1 404 " + phrase + "\r\nContent-Length: 7\r\n\r\ncat cat",
                     Reply::KeepAlive};
    };
    const QByteArray status404 = "Failed: http://bad.test/p.html (HTTP 404 ";
    QTest::newRow("reason phrase sets the title and clears the screen")
        << page << notFound("\x1b]0;pwned\x07\x1b[2J") << cats
        << status404 + "\\x1B]0;pwned\\x07\\x1B[2J)\n"
        << 1 << 0;
    QTest::newRow("reason phrase writes the clipboard")
        << page << notFound("\x1b]52;c;cHduZWQ=\x07") << cats
        << status404 + "\\x1B]52;c;cHduZWQ=\\x07)\n"
        << 1 << 0;
    QTest::newRow("reason phrase rings the bell and deletes")
        << page
        << notFound("Not\x07"
                    "Found\x7f")
        << cats << status404 + "Not\\x07Found\\x7F)\n"
        << 1 << 0;
    // A carriage return would draw the forged line over the real one.
    QTest::newRow("reason phrase with a bare carriage return")
        << page << notFound("\rDone: requested 1, failed 0. Report: /tmp/FORGED.txt") << cats
        << status404 + "\\x0DDone: requested 1, failed 0. Report: /tmp/FORGED.txt)\n"
        << 1 << 0;
    // 0x9B alone is the one-byte control sequence introducer: not UTF-8, shown as its byte.
    QTest::newRow("reason phrase with a lone 0x9B byte") << page
                                                         << notFound("\x9b"
                                                                     "2J")
                                                         << cats << status404 + "\\x9B2J)\n"
                                                         << 1 << 0;
    QTest::newRow("reason phrase with U+009B in UTF-8") << page
                                                        << notFound("\xc2\x9b"
                                                                    "2J")
                                                        << cats << status404 + "\\x9B2J)\n"
                                                        << 1 << 0;
    // Invisible characters that would make the line read otherwise: U+202E shows the rest of it
    // backwards, U+200B and U+2066 hide where a word ends or a direction begins.
    QTest::newRow("reason phrase with a right-to-left override")
        << page
        << notFound("Not \xe2\x80\xae"
                    "dnuoF")
        << cats << status404 + "Not \\u202EdnuoF)\n"
        << 1 << 0;
    QTest::newRow("reason phrase with zero-width and isolating characters")
        << page << notFound("Not\xe2\x80\x8b Found\xe2\x81\xa6\xef\xbb\xbf") << cats
        << status404 + "Not\\u200B Found\\u2066\\uFEFF)\n"
        << 1 << 0;
    QTest::newRow("reason phrase in UTF-8 stays as it is")
        << page << notFound("Nicht gefunden: \xc3\xa4\xe2\x82\xac") << cats
        << status404 + "Nicht gefunden: \xc3\xa4\xe2\x82\xac)\n"
        << 1 << 0;
    // The reason, "HTTP 404 " and all, shows 200 characters.
    QTest::newRow("reason phrase of 64 KiB") << page << notFound(QByteArray(64 * 1024, 'x')) << cats
                                             << status404 + QByteArray(200 - 9, 'x') + "...)\n"
                                             << 1 << 0;

    // The request goes out on the connection kept alive from the start page; closed before any
    // answer, it is sent once more on a new connection, which the server closes too.
    const QByteArray sentAgain =
        "; sent again on a new connection after the kept-alive one closed; through the proxy "
        "127.0.0.1:PROXY)\n";
    QTest::newRow("closes at once") << page << Reply{QByteArray(), Reply::Close} << QByteArray()
                                    << closed + "Empty reply from server" + sentAgain << 2 << 0;
    QTest::newRow("resets before answering")
        << page << Reply{QByteArray(), Reply::Reset} << QByteArray()
        << closed + "Recv failure: Connection reset by peer" + sentAgain << 2 << 0;

    // libcurl builds no request over 1 MiB: a longer link is not sent, and says why; one a
    // little shorter is sent.
    const QByteArray longPath = "http://bad.test/" + QByteArray(1024 * 1024, 'a') + ".html";
    QTest::newRow("link of 1 MiB")
        << longPath << Reply{SiteServer::response("cat cat"), Reply::KeepAlive} << QByteArray()
        << "Failed: http://bad.test/" + QByteArray(184, 'a')
            + "... (not sent: a URL of 1048597 bytes makes a request longer than libcurl sends "
              "(1 MiB); through the proxy 127.0.0.1:PROXY)\n"
        << 0 << 0;
    QTest::newRow("link just under 1 MiB")
        << longPath.left(1000 * 1000) + ".html"
        << Reply{SiteServer::response("cat cat"), Reply::KeepAlive} << cats << QByteArray() << 1
        << 0;

    // Qt asks the proxy for a tunnel to port 21; the answer is installed there. Whatever the
    // proxy would do, no tunnel is asked for and the crawl goes on.
    const QByteArray ftp = "ftp://bad.test/p.txt";
    const QByteArray ftpFailure =
        "Failed: ftp://bad.test/p.txt (not requested: FTP transfers can stall for good)";
    QTest::newRow("ftp, proxy answers 403")
        << ftp << Reply{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", Reply::Close}
        << QByteArray() << ftpFailure << 0 << 0;
    QTest::newRow("ftp, proxy answers 501")
        << ftp << Reply{"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n", Reply::Close}
        << QByteArray() << ftpFailure << 0 << 0;
    QTest::newRow("ftp, proxy answers 200 then closes")
        << ftp << Reply{"HTTP/1.1 200 Connection established\r\n\r\n", Reply::Close} << QByteArray()
        << ftpFailure << 0 << 0;

    // Links are requested over http and https only: an ftps link fails at once, and the proxy
    // is asked for no tunnel.
    QTest::newRow("ftps, not among the protocols")
        << QByteArray("ftps://bad.test/p.txt")
        << Reply{"HTTP/1.1 200 Connection established\r\n\r\n", Reply::Close} << QByteArray()
        << QByteArray("Failed: ftps://bad.test/p.txt (Protocol \"ftps\" not supported or disabled "
                      "in libcurl)\n")
        << 0 << 0;

    // The program's wait for a silent server is shortened to two seconds here; a server that
    // sends a byte every half second is still never cut, though it takes longer than that.
    const QByteArray silence = "Failed: http://bad.test/p.html (aborted after 2 s without data)";
    QTest::newRow("accepts and never answers")
        << page << Reply{QByteArray(), Reply::Hang} << QByteArray() << silence << 1 << 2;
    QTest::newRow("silent after part of the body")
        << page << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncat cat", Reply::KeepAlive}
        << cats << silence << 1 << 2;
    QTest::newRow("one byte every 0.5 s for 3 s")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", Reply::KeepAlive, "catcat", 500}
        << cats << QByteArray() << 1 << 2;

    // A gzip stream of one stored block gives each byte of its data as it comes; the stream is
    // cut short by the close, which is no error.
    QTest::newRow("gzip body, a byte every 0.5 s for 3.5 s")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n"
                     + QByteArray("\x1f\x8b\x08\0\0\0\0\0\0\xff\x01\x07\0\xf8\xff", 15),
                 Reply::Close, "cat cat", 500}
        << cats << QByteArray() << 1 << 2;

    // Bytes that never become page keep nothing alive: a head must be whole within the wait from
    // when the request went out, and after it only decoded body counts. Each of these servers
    // would hold the request for as long as it likes, or until long after the cut.
    const QByteArray noHead =
        "Failed: http://bad.test/p.html (no complete response head after 2 s)\n";
    QTest::newRow("head trickled, a byte every 0.25 s")
        << page
        << Reply{QByteArray(), Reply::KeepAlive,
                 "HTTP/1.1 200 OK\r\nX-Slow: " + QByteArray(60, 'a')
                     + "\r\nContent-Length: 7\r\n\r\ncat cat",
                 250}
        << QByteArray() << noHead << 1 << 2;
    QTest::newRow("a header line every 0.5 s, then closed")
        << page
        << Reply{"HTTP/1.1 200 OK\r\n", Reply::Close, QByteArray("X-Slow: b\r\n").repeated(30), 500,
                 11}
        << QByteArray() << noHead << 1 << 2;
    const QByteArray interim = "HTTP/1.1 102 Processing\r\n\r\n";
    QTest::newRow("interim responses, one every 0.5 s")
        << page
        << Reply{QByteArray(), Reply::KeepAlive,
                 interim.repeated(30) + "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ncat cat", 500,
                 int(interim.size())}
        << QByteArray() << noHead << 1 << 2;
    const QByteArray stalled = "Failed: http://bad.test/p.html (aborted after 2 s without data)\n";
    QTest::newRow("endless chunk extension")
        << page << Reply{chunked + "8\r\ncat cat \r\n10;", Reply::Endless, "a"} << cats << stalled
        << 1 << 2;
    // Each five bytes are an empty stored block, which inflates to nothing.
    QTest::newRow("gzip of endless empty blocks")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n"
                     + SiteServer::gzipUnfinished("cat cat "),
                 Reply::Endless, QByteArray("\0\0\0\xff\xff", 5)}
        << cats << stalled << 1 << 2;

    // The server closes the connection in the middle of the head: there is no page.
    const QByteArray headCut = "Failed: http://bad.test/p.html (Connection closed before the end "
                               "of the response head; through the proxy 127.0.0.1:PROXY)\n";
    QTest::newRow("head cut by the close")
        << page << Reply{"HTTP/1.1 200 OK\r\nX-A: b\r\n", Reply::Close} << QByteArray() << headCut
        << 1 << 0;
    QTest::newRow("closed after the status line")
        << page << Reply{"HTTP/1.1 200 OK\r\n", Reply::Close} << QByteArray() << headCut << 1 << 0;

    // Every gzip a server may send is inflated: under its old name, applied more than once, as a
    // transfer coding.
    const QByteArray twice = SiteServer::gzip(SiteServer::gzip("cat cat"));
    QTest::newRow("x-gzip") << page
                            << Reply{SiteServer::response(SiteServer::gzip("cat cat"), 200,
                                                          "Content-Encoding: x-gzip\r\n"),
                                     Reply::KeepAlive}
                            << cats << QByteArray() << 1 << 0;
    QTest::newRow("gzip, gzip") << page
                                << Reply{SiteServer::response(twice, 200,
                                                              "Content-Encoding: gzip, gzip\r\n"),
                                         Reply::KeepAlive}
                                << cats << QByteArray() << 1 << 0;
    QTest::newRow("gzip in two Content-Encoding lines")
        << page
        << Reply{SiteServer::response(twice, 200,
                                      "Content-Encoding: gzip\r\nContent-Encoding: x-gzip\r\n"),
                 Reply::KeepAlive}
        << cats << QByteArray() << 1 << 0;
    QTest::newRow("deflate, then gzip")
        << page
        << Reply{SiteServer::response(SiteServer::gzip(deflated("cat cat")), 200,
                                      "Content-Encoding: deflate, gzip\r\n"),
                 Reply::KeepAlive}
        << cats << QByteArray() << 1 << 0;
    QTest::newRow("gzip in Transfer-Encoding before chunked")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                     + chunks(SiteServer::gzip("cat cat")),
                 Reply::KeepAlive}
        << cats << QByteArray() << 1 << 0;
    QTest::newRow("gzip in both fields")
        << page
        << Reply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: gzip, "
                 "chunked\r\n\r\n"
                     + chunks(twice),
                 Reply::KeepAlive}
        << cats << QByteArray() << 1 << 0;
    // What cannot be decoded is scanned as it came, and says so.
    QTest::newRow("br") << page
                        << Reply{SiteServer::response("cat cat", 200, "Content-Encoding: br\r\n"),
                                 Reply::KeepAlive}
                        << cats
                        << closed
            + "the coding \"br\" is not decoded; the body was scanned as it "
              "came; through the proxy 127.0.0.1:PROXY)\n"
                        << 1 << 0;
    QTest::newRow("gzip after a coding no one knows")
        << page
        << Reply{SiteServer::response("cat cat", 200, "Content-Encoding: snappy, gzip\r\n"),
                 Reply::KeepAlive}
        << cats
        << closed
            + "the coding \"snappy\" is not decoded; the body was scanned as it came; "
              "through the proxy 127.0.0.1:PROXY)\n"
        << 1 << 0;
    // A wrong trailer comes after all the data: what it inflated is scanned, and the line names
    // the check.
    QByteArray wrongCrc = SiteServer::gzip("cat cat");
    wrongCrc[wrongCrc.size() - 8] = char(wrongCrc.at(wrongCrc.size() - 8) ^ 1);
    QByteArray wrongLength = SiteServer::gzip("cat cat");
    wrongLength[wrongLength.size() - 4] = char(wrongLength.at(wrongLength.size() - 4) ^ 1);
    QTest::newRow("gzip with a wrong CRC")
        << page
        << Reply{SiteServer::response(wrongCrc, 200, "Content-Encoding: gzip\r\n"),
                 Reply::KeepAlive}
        << cats
        << closed
            + "Error while processing content unencoding: incorrect data check (the CRC-32 "
              "in the gzip trailer does not match the data)"
        << 1 << 0;
    QTest::newRow("gzip with a wrong length")
        << page
        << Reply{SiteServer::response(wrongLength, 200, "Content-Encoding: gzip\r\n"),
                 Reply::KeepAlive}
        << cats
        << closed
            + "Error while processing content unencoding: incorrect length check (the length "
              "in the gzip trailer does not match the data)"
        << 1 << 0;
}

void tst_Hostile::brokenServersAreSurvived()
{
    QFETCH(QByteArray, link);
    QFETCH(Reply, reply);
    QFETCH(QByteArray, sections);
    QFETCH(QByteArray, failure);
    QFETCH(int, attempts);
    QFETCH(int, idleSeconds);

    SiteServer server;
    server.addPage(QString::fromLatin1(start), link + " http://after.test/ok.html");
    server.addReply(QString::fromLatin1(link), reply);
    server.addReply("bad.test:21", reply);
    server.addReply("bad.test:990", reply);
    server.addPage("http://after.test/ok.html", "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    failure.replace("PROXY", QByteArray::number(server.serverPort()));

    HarvelinProcess process;
    if (idleSeconds > 0)
        process.setEnvironment("HARVELIN_IDLE_SECONDS", QString::number(idleSeconds));
    QVERIFY(process.start(start + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(600000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QStringList requests{QString::fromLatin1(start)};
    for (int i = 0; i < attempts; ++i)
        requests.append(QString::fromLatin1(link));
    requests.append("http://after.test/ok.html");
    QCOMPARE(server.requests().join(QLatin1Char(' ')), requests.join(QLatin1Char(' ')));
    const QByteArray badBlock = sections.isEmpty() ? QByteArray() : reportBlock(link, sections);
    QCOMPARE(visible(run.report),
             visible(badBlock
                     + reportBlock("http://after.test/ok.html",
                                   reportSection("cat", reportEntry("cat", 1)))
                     + "\nEND\n"));
    const QByteArray summary = "Done: requested 3, failed "
        + QByteArray(failure.isEmpty() ? "0" : "1")
        + ", links without a scheme 0 (each spent budget). Report: " + run.reportPath.toUtf8()
        + "\n";
    QVERIFY2(!holdsControls(run.errors), visible(run.errors).constData());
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

    // The time a connection took is written as "after N ms".
    const QByteArray one = "requested 1, failed 1, links without a scheme 0";
    QTest::newRow("host not found")
        << QByteArray("http://nowhere.invalid/i.html") << "none"
        << QByteArray("Failed: http://nowhere.invalid/i.html (Could not resolve host: "
                      "nowhere.invalid)\n")
        << one;
    QTest::newRow("connection refused")
        << QByteArray("http://127.0.0.1:CLOSED/i.html") << "none"
        << QByteArray("Failed: http://127.0.0.1:CLOSED/i.html (Failed to connect to 127.0.0.1 port "
                      "CLOSED after N ms: Couldn't connect to server (Connection refused))\n")
        << one;
    QTest::newRow("wrong proxy") << QByteArray("http://s.test/i.html") << "closed"
                                 << QByteArray("Failed: http://s.test/i.html (Failed to connect to "
                                               "127.0.0.1 port CLOSED after N ms: Couldn't connect "
                                               "to server (Connection refused); through the proxy "
                                               "127.0.0.1:CLOSED)\n")
                                 << one;
    // The proxy opens the tunnel; at its end a server shows a certificate no one vouches for.
    QTest::newRow("untrusted TLS certificate")
        << QByteArray("https://tls.test/i.html") << "server"
        << QByteArray("Failed: https://tls.test/i.html (SSL certificate problem: self-signed "
                      "certificate; through the proxy 127.0.0.1:SERVER)\n")
        << one;
    // The server closes the connection in the middle of the head: no page came.
    QTest::newRow("response head cut short")
        << QByteArray("http://s.test/cut.html") << "server"
        << QByteArray("Failed: http://s.test/cut.html (Connection closed before the end of the "
                      "response head; through the proxy 127.0.0.1:SERVER)\n")
        << one;
    QTest::newRow("404") << QByteArray("http://s.test/missing.html") << "server"
                         << QByteArray("Failed: http://s.test/missing.html (HTTP 404 Not Found)")
                         << one;
    // A start URL without a scheme is never requested: it fails aloud, and the summary counts it
    // with the links without a scheme.
    QTest::newRow("start url without a scheme")
        << QByteArray("nowhere.test") << "none"
        << QByteArray("Failed: nowhere.test (not requested: the URL has no scheme)\n")
        << QByteArray("requested 0, failed 1, links without a scheme 1");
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
    server.addReply("http://s.test/cut.html", Reply{"HTTP/1.1 200 OK\r\nX-A: b\r\n", Reply::Close});
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpServer closedPort;
    QVERIFY(closedPort.listen(QHostAddress::LocalHost));
    const QByteArray closed = QByteArray::number(closedPort.serverPort());
    closedPort.close();
    startUrl.replace("CLOSED", closed);
    failure.replace("CLOSED", closed);
    failure.replace("SERVER", QByteArray::number(server.serverPort()));

    const quint16 proxyPort = proxy == "server" ? server.serverPort()
        : proxy == "closed"                     ? quint16(closed.toUInt())
                                                : 0;
    const HarvelinRun run = runHarvelin(startUrl + "\n5\ncat\n", proxyPort);
    QVERIFY2(run.finished, "the run did not end by itself");
    // A script learns from the status alone that the start page failed.
    QVERIFY2(run.exitCode == (failure.isEmpty() ? 0 : 1), run.errors.constData());
    const QByteArray report = failure.isEmpty()
        ? reportBlock(startUrl, reportSection("cat", reportEntry("cat", 1))) + "\nEND\n"
        : QByteArray("\nEND\n");
    QCOMPARE(visible(run.report), visible(report));
    const QByteArray summary =
        "Done: " + counts + " (each spent budget). Report: " + run.reportPath.toUtf8() + "\n";
    QVERIFY2(run.errors.endsWith(summary), run.errors.constData());
    if (failure.isEmpty())
        QCOMPARE(run.errors.contains("Failed"), false);
    else
        QVERIFY2(withoutTimes(run.errors).contains(failure), run.errors.constData());
}

void tst_Hostile::configuredTextsReachStandardErrorHarmless_data()
{
    QTest::addColumn<QByteArray>("configuration");
    // Standard error is a terminal (script(1) gives it one), so the progress line is written.
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("status");

    // The server knows no page: every request fails with 404.
    QTest::newRow("start URL with controls")
        << QByteArray("http://s.test/\x1b]0;pwned\x07\xc2\x9b\n0\ncat\n") << false
        << QByteArray("Failed: http://s.test/\\x1B]0;pwned\\x07\\x9B (HTTP 404 Not Found)\n") << 1;
    QTest::newRow("start URL of 300 characters")
        << "http://s.test/" + QByteArray(286, 'a') + "\n0\ncat\n"
        << false << "Failed: http://s.test/" + QByteArray(186, 'a') + "... (HTTP 404 Not Found)\n"
        << 1;
    QTest::newRow("start URL with a right-to-left override")
        << QByteArray("http://s.test/\xe2\x80\xaelmth.exe\n0\ncat\n") << false
        << QByteArray("Failed: http://s.test/\\u202Elmth.exe (HTTP 404 Not Found)\n") << 1;
    QTest::newRow("invalid pattern with controls")
        << QByteArray("http://s.test/i.html\n0\n(\x1b]0;pwned\x07\n") << false
        << QByteArray("Error: line 3 of HarvelinConf.txt, \"(\\x1B]0;pwned\\x07\", is not a valid "
                      "regular expression: Mismatched '(' and ')' in regular expression\n")
        << 4;
    QTest::newRow("progress line on a terminal")
        << QByteArray("http://s.test/\x1b]0;pwned\x07\n0\ncat\n") << true
        << QByteArray("1 pages done, 0 left, 0 matches: http://s.test/\\x1B]0;pwned\\x07") << 1;
}

void tst_Hostile::configuredTextsReachStandardErrorHarmless()
{
    QFETCH(QByteArray, configuration);
    QFETCH(bool, terminal);
    QFETCH(QByteArray, expected);
    QFETCH(int, status);

    SiteServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    // What the terminal showed comes back on script's standard output, sent on as standard error.
    if (terminal)
        process.setShellCommand(QStringLiteral("exec script -qefc \"$0\" /dev/null >&2"));
    QVERIFY(process.start(configuration, server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    QVERIFY2(run.errors.contains(expected), visible(run.errors).constData());
    // The console's own control sequences (rewriting the progress line) and the terminal's line
    // ends are all the controls there may be.
    QByteArray shown = run.errors;
    shown.replace("\r\033[K", "").replace("\r\n", "\n");
    QVERIFY2(!holdsControls(shown), visible(run.errors).constData());
}

QTEST_MAIN(tst_Hostile)
#include "tst_hostile.moc"
