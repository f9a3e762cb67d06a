#include "fixtures.h"
#include "harvelinrun.h"
#include "mainwindow.h"
#include "pagescan.h"
#include "reporttext.h"
#include "siteserver.h"

#include <QDir>
#include <QLabel>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

// Whole crawls against local sites: what is requested, in what order, and what the report says.
using Site = QMap<QString, QByteArray>;
// Lets a Site be a test data column. The alias also keeps the comma between the map's template
// arguments out of the macro, which would take it for a second argument.
Q_DECLARE_METATYPE(Site)

class tst_Crawl : public QObject {
    Q_OBJECT

private slots:
    void crawlAsUserRunsIt_data();
    void crawlAsUserRunsIt();
    void labelCountsDownTheBudget_data();
    void labelCountsDownTheBudget();
    void invalidPatternStopsTheRunBeforeItStarts();
    void longRunOfVisitedEntriesIsSkipped();
    void nextRequestLeavesWhileAPageIsScanned();
    void pageScanAgreesWithPlainSearch();
    void bodiesAreDecoded_data();
    void bodiesAreDecoded();
    void proxiesAreChosenAsQtChoseThem_data();
    void proxiesAreChosenAsQtChoseThem();
};

namespace {

QByteArray ok(const QByteArray &body)
{
    return SiteServer::response(body);
}

// Deflated with zlib's window bits: 15 for the zlib wrapper, -15 for raw deflate.
QByteArray deflated(const QByteArray &data, int windowBits)
{
    // Zeroed fields make zlib use its own allocator.
    z_stream stream = {};
    deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the output can have, so the single deflate call with
    // Z_FINISH below has room to write the whole stream. The buffer is then cut to the bytes
    // really written.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

} // namespace

void tst_Crawl::crawlAsUserRunsIt_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QByteArray>("report");
    // 0, or 1 where the start page failed.
    QTest::addColumn<int>("status");

    // A small site: the start page links two pages, the first of them a third one.
    const Site small{
        {"http://s.test/i.html", ok("cat http://s.test/a.html http://s.test/b.html")},
        {"http://s.test/a.html", ok("cat cat http://s.test/c.html")},
        {"http://s.test/b.html", ok("dog")},
        {"http://s.test/c.html", ok("cat http://s.test/i.html")},
    };
    // One report block: the page's URL, then a section for each pattern that matched. b.html holds
    // only "dog", so it is requested in the rows below but has no block.
    const QByteArray smallStart = "Site: http://s.test/i.html\n\nRegex: cat\ncat (1 times)\n\n\n";
    const QByteArray smallA = "Site: http://s.test/a.html\n\nRegex: cat\ncat (2 times)\n\n\n";
    const QByteArray smallC = "Site: http://s.test/c.html\n\nRegex: cat\ncat (1 times)\n\n\n";

    // The budget counts pages after the start page, which is fetched whatever its value.
    QTest::newRow("budget 0: start page only")
        << small << QByteArray("http://s.test/i.html\n0\ncat\n")
        << QStringList{"http://s.test/i.html"} << smallStart + "\nEND\n"
        << 0;
    QTest::newRow("budget of letters acts as 0")
        << small << QByteArray("http://s.test/i.html\nmany\ncat\n")
        << QStringList{"http://s.test/i.html"} << smallStart + "\nEND\n"
        << 0;
    // The second page is the last of level 1: the budget test ends the run, not the level switch.
    QTest::newRow("budget spent at the end of a level")
        << small << QByteArray("http://s.test/i.html\n2\ncat\n")
        << QStringList{"http://s.test/i.html", "http://s.test/a.html", "http://s.test/b.html"}
        << smallStart + smallA + "\nEND\n"
        << 0;
    // After a.html the budget of 1 is spent, so b.html is not requested although it stands in the
    // same level.
    QTest::newRow("budget spent inside a level")
        << small << QByteArray("http://s.test/i.html\n1\ncat\n")
        << QStringList{"http://s.test/i.html", "http://s.test/a.html"}
        << smallStart + smallA + "\nEND\n"
        << 0;
    // A budget that starts below zero counts down and away from it, so it never ends the run. The
    // end comes when c.html adds only i.html, which has been visited, and no entry is left to
    // request.
    QTest::newRow("negative budget runs until a level is empty")
        << small << QByteArray("http://s.test/i.html\n-1\ncat\n")
        << QStringList{"http://s.test/i.html", "http://s.test/a.html", "http://s.test/b.html",
                       "http://s.test/c.html"}
        << smallStart + smallA + smallC + "\nEND\n"
        << 0;
    // The carriage returns must be stripped from every line. Left on, they would become part of
    // the URL and of the pattern "cat", and the report would differ from the one of the row above.
    QTest::newRow("crlf configuration")
        << small << QByteArray("http://s.test/i.html\r\n-1\r\ncat\r\n")
        << QStringList{"http://s.test/i.html", "http://s.test/a.html", "http://s.test/b.html",
                       "http://s.test/c.html"}
        << smallStart + smallA + smallC + "\nEND\n"
        << 0;

    // a.html stands twice in level 1 and again in level 2, b.html in both levels.
    const Site repeats{
        {"http://r.test/i.html",
         ok("http://r.test/a.html http://r.test/a.html http://r.test/b.html")},
        {"http://r.test/a.html",
         ok("cat http://r.test/b.html http://r.test/c.html http://r.test/a.html")},
        {"http://r.test/b.html", ok("http://r.test/a.html")},
        {"http://r.test/c.html", ok("cat")},
    };
    // Level 1 holds a, a, b. Pages a and b then fill level 2 with b, c, a, a, of which only c is
    // new. Four requests are made in all, and the blocks are those of a and c, the two pages with
    // "cat".
    QTest::newRow("repeated links requested once")
        << repeats << QByteArray("http://r.test/i.html\n10\ncat\n")
        << QStringList{"http://r.test/i.html", "http://r.test/a.html", "http://r.test/b.html",
                       "http://r.test/c.html"}
        << QByteArray("Site: http://r.test/a.html\n\nRegex: cat\ncat (1 times)\n\n\n"
                      "Site: http://r.test/c.html\n\nRegex: cat\ncat (1 times)\n\n\n\nEND\n")
        << 0;

    const Site selfLinks{
        {"http://m.test/i.html", ok("http://m.test/i.html http://m.test/a.html")},
        {"http://m.test/a.html", ok("http://m.test/a.html http://m.test/i.html")},
    };
    // Level 1 is i, a and level 2 is a, i. The start page must count as visited from the
    // beginning, or it would be requested again, and with a negative budget nothing else stops the
    // run.
    QTest::newRow("links to itself and to the start")
        << selfLinks << QByteArray("http://m.test/i.html\n-1\ncat\n")
        << QStringList{"http://m.test/i.html", "http://m.test/a.html"} << QByteArray("\nEND\n")
        << 0;

    // Texts are compared exactly: the network sees the same page twice.
    const Site lookalikes{
        {"http://k.test/i.html",
         ok("http://k.test/a.html http://K.test/a.html http://t.test/x http://t.test")},
        {"http://k.test/a.html", ok("cat")},
        {"http://t.test/", ok("dog")},
    };
    // The host goes out in lower case and an empty path as "/", so the server sees two pairs of
    // equal requests. The report keeps each link as the page wrote it, which is why there are four
    // blocks with four different headings.
    QTest::newRow("case and trailing slash make new links")
        << lookalikes << QByteArray("http://k.test/i.html\n-1\ncat\ndog\n")
        << QStringList{"http://k.test/i.html", "http://k.test/a.html", "http://k.test/a.html",
                       "http://t.test/", "http://t.test/"}
        << QByteArray("Site: http://k.test/a.html\n\nRegex: cat\ncat (1 times)\n\n\n"
                      "Site: http://K.test/a.html\n\nRegex: cat\ncat (1 times)\n\n\n"
                      "Site: http://t.test/\n\nRegex: dog\ndog (1 times)\n\n\n"
                      "Site: http://t.test\n\nRegex: dog\ndog (1 times)\n\n\n\nEND\n")
        << 0;

    // Links without a scheme spend budget but reach no network; the third page is the budget's
    // last.
    const Site schemeless{
        {"http://n.test/i.html", ok("see plain.test, version 1.2.3 and http://n.test/a.html")},
        {"http://n.test/a.html", ok("cat")},
    };
    // plain.test and 1.2.3 are both taken for links and use up two of the budget of 3. a.html is
    // the third entry and is still fetched.
    QTest::newRow("links without a scheme")
        << schemeless << QByteArray("http://n.test/i.html\n3\ncat\n")
        << QStringList{"http://n.test/i.html", "http://n.test/a.html"}
        << QByteArray("Site: http://n.test/a.html\n\nRegex: cat\ncat (1 times)\n\n\n\nEND\n") << 0;

    // Error pages are pages: their bodies are scanned and their links followed, redirects not.
    const Site errors{
        {"http://e.test/i.html", ok("http://e.test/missing.html http://e.test/moved.html")},
        {"http://e.test/missing.html", SiteServer::response("cat http://e.test/found.html", 404)},
        {"http://e.test/moved.html",
         SiteServer::response("cat cat", 301, "Location: http://e.test/target.html\r\n")},
        {"http://e.test/found.html", ok("cat")},
        {"http://e.test/target.html", ok("cat cat cat")},
    };
    // target.html is on the server only to show that it is not asked for: the Location header is
    // ignored, and the body of moved.html names no link. found.html is reached through the body of
    // the 404 page.
    QTest::newRow("404 and 301 bodies scanned")
        << errors << QByteArray("http://e.test/i.html\n-1\ncat\n")
        << QStringList{"http://e.test/i.html", "http://e.test/missing.html",
                       "http://e.test/moved.html", "http://e.test/found.html"}
        << QByteArray("Site: http://e.test/missing.html\n\nRegex: cat\ncat (1 times)\n\n\n"
                      "Site: http://e.test/moved.html\n\nRegex: cat\ncat (2 times)\n\n\n"
                      "Site: http://e.test/found.html\n\nRegex: cat\ncat (1 times)\n\n\n\nEND\n")
        << 0;

    const Site binary{
        {"http://b.test/i.html", ok(bytes("caf\xc3\xa9 x\0y na\xc3\xafve \xff\xfe x\0z"))},
    };
    // "x\0y" and "x\0z" are different matches that both read "x" once cut at the NUL, hence 2
    // times. \w+e finds only "ve", because the two bytes of the letter before it are no word
    // characters. The bytes FF FE form one match and decode to two replacement characters.
    QTest::newRow("nul bytes and non-ascii text")
        << binary
        << QByteArray("http://b.test/i.html\n5\ncaf\xc3\xa9\nx.[yz]\n\\w+e\n[\\x80-\\xff]+\n")
        << QStringList{"http://b.test/i.html"}
        << QByteArray("Site: http://b.test/i.html\n\nRegex: caf\xc3\xa9\ncaf\xc3\xa9 (1 times)\n"
                      "\nRegex: x.[yz]\nx (2 times)\n\nRegex: \\w+e\nve (1 times)\n"
                      "\nRegex: [\\x80-\\xff]+\n\xc3\xa9 (1 times)\n\xc3\xaf (1 times)\n"
                      "\xef\xbf\xbd\xef\xbf\xbd (1 times)\n\n\n\nEND\n")
        << 0;

    // Patterns that match only empty text, or nothing, leave no trace; one configured twice
    // is listed twice, in configuration order.
    const Site patterns{{"http://p.test/i.html", ok("b10 b9 Zeta alpha 10")}};
    // a* gives 3: one a in Zeta and two in alpha, each a run of its own. "10" comes before "9"
    // since texts are sorted as text, not as numbers. The pattern "nothing" gets no section, and
    // the blank line is no pattern.
    QTest::newRow("pattern sections in configuration order")
        << patterns << QByteArray("http://p.test/i.html\n0\nnothing\n\\d+\n\na*\n\\d+\n")
        << QStringList{"http://p.test/i.html"}
        << QByteArray(
               "Site: http://p.test/i.html\n\nRegex: \\d+\n10 (2 times)\n9 (1 times)\n"
               "\nRegex: a*\na (3 times)\n\nRegex: \\d+\n10 (2 times)\n9 (1 times)\n\n\n\nEND\n")
        << 0;

    // The second match of each pattern begins where a run of its first class ended or goes
    // on, past a repeated empty group: each is counted as the plain search counts it.
    const Site runs{{"http://r.test/i.html", ok(" -  aa\raaa\ra -1-2")}};
    // For the first pattern the page is taken as " -", then two spaces, then " -" again before the
    // 1. Each match begins with a space because [-]* may be empty, and ()* adds nothing between
    // the space and the last character.
    QTest::newRow("matches after a run and a repeated empty group")
        << runs
        << QByteArray("http://r.test/i.html\n0\n[-]* ()*[- ]\n.{2,}\\r()+a\n\\d*-\\d(?:)*\n")
        << QStringList{"http://r.test/i.html"}
        << QByteArray(
               "Site: http://r.test/i.html\n\nRegex: [-]* ()*[- ]\n   (1 times)\n - (2 times)\n"
               "\nRegex: .{2,}\\r()+a\n -  aa\ra (1 times)\naa\ra (1 times)\n"
               "\nRegex: \\d*-\\d(?:)*\n-1 (1 times)\n-2 (1 times)\n\n\n\nEND\n")
        << 0;

    // A keyword list with repeats and a blank line: each distinct line is searched once, and
    // reported on each of its lines, in configuration order.
    const Site keywords{{"http://k.test/i.html", ok("a teapot, a kettle, tea and pot")}};
    // "tea" and "pot" are each found twice, once inside "teapot" and once alone. \bpot\b finds
    // only the word that stands alone.
    QTest::newRow("keyword lines, repeated and blank")
        << keywords
        << QByteArray("http://k.test/i.html\n0\ntea\npot\ntea\n\nkettle\nteapot\n\\bpot\\b\n")
        << QStringList{"http://k.test/i.html"}
        << QByteArray(
               "Site: http://k.test/i.html\n\nRegex: tea\ntea (2 times)\n\nRegex: pot\npot (2 "
               "times)\n\nRegex: tea\ntea (2 times)\n\nRegex: kettle\nkettle (1 times)\n"
               "\nRegex: teapot\nteapot (1 times)\n\nRegex: \\bpot\\b\npot (1 times)\n\n\n\nEND\n")
        << 0;

    // The start URL has no scheme, so no request reaches the server. The report is still created
    // and closed with its trailer, and the status is 1.
    QTest::newRow("unreachable start url") << Site() << QByteArray("nowhere.test\n5\n.\n")
                                           << QStringList() << QByteArray("\nEND\n") << 1;

    // The next page's request goes out while a page is scanned: these rows hold it to the
    // request doRequests makes afterwards. Links without a scheme on the way spend the budget
    // before it: here the budget ends on aa.test, and b.html is never requested.
    const Site early{
        {"http://q.test/i.html",
         ok("http://q.test/a.html 1.2.3 aa.test http://q.test/b.html http://q.test/c.html")},
        {"http://q.test/a.html", ok("cat http://q.test/a.html http://q.test/d.html")},
        {"http://q.test/b.html", ok("cat")},
        {"http://q.test/c.html", ok("cat")},
        {"http://q.test/d.html", ok("cat")},
    };
    const QByteArray earlyA = "Site: http://q.test/a.html\n\nRegex: cat\ncat (1 times)\n\n\n";
    QTest::newRow("budget ends on links without a scheme")
        << early << QByteArray("http://q.test/i.html\n3\ncat\n")
        << QStringList{"http://q.test/i.html", "http://q.test/a.html"} << earlyA + "\nEND\n"
        << 0;
    // Level 1 is a, 1.2.3, aa.test, b, c: exactly the budget of 5. d.html, queued by a.html for
    // level 2, is therefore not requested, and an early request for it would show up in the list.
    QTest::newRow("budget ends on the last page of a level")
        << early << QByteArray("http://q.test/i.html\n5\ncat\n")
        << QStringList{"http://q.test/i.html", "http://q.test/a.html", "http://q.test/b.html",
                       "http://q.test/c.html"}
        << earlyA
            + "Site: http://q.test/b.html\n\nRegex: cat\ncat (1 times)\n\n\n"
              "Site: http://q.test/c.html\n\nRegex: cat\ncat (1 times)\n\n\n\nEND\n"
        << 0;
    // The page in hand and its repeats later in the level are skipped, as visited by then.
    const Site repeatsAhead{
        {"http://q.test/i.html",
         ok("http://q.test/a.html http://q.test/a.html http://q.test/b.html "
            "http://q.test/a.html ftp://q.test/f.txt http://q.test/b.html")},
        {"http://q.test/a.html", ok("cat")},
        {"http://q.test/b.html", ok("cat cat")},
    };
    // Level 1 is a, a, b, a, the ftp link, b. The look ahead from a.html has to pass over its
    // repeat to find b.html. The ftp link leads to no request at the server and to no block, and
    // the status stays 0.
    QTest::newRow("repeats of the page in hand ahead in its level")
        << repeatsAhead << QByteArray("http://q.test/i.html\n-1\ncat\n")
        << QStringList{"http://q.test/i.html", "http://q.test/a.html", "http://q.test/b.html"}
        << QByteArray("Site: http://q.test/a.html\n\nRegex: cat\ncat (1 times)\n\n\n"
                      "Site: http://q.test/b.html\n\nRegex: cat\ncat (2 times)\n\n\n\nEND\n")
        << 0;
}

// Runs the program once for a row and checks it from the outside. The order of the checks helps to
// read a failure: a run that hangs is reported as such, and a wrong status shows standard error,
// before requests and report are compared.
void tst_Crawl::crawlAsUserRunsIt()
{
    QFETCH(Site, site);
    QFETCH(QByteArray, configuration);
    QFETCH(QStringList, requests);
    QFETCH(QByteArray, report);
    QFETCH(int, status);

    SiteServer server;
    // The site's keys are whole URLs, since that is what a proxy is asked for. Each reply keeps
    // its connection open, so later requests of the crawl can use it again.
    for (auto page = site.cbegin(); page != site.cend(); ++page)
        server.addReply(page.key(), SiteServer::Reply{page.value(), SiteServer::Reply::KeepAlive});
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin(configuration, server.serverPort());
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    // Compares the order too, and repeated requests as well: a page asked for once too often fails
    // here even if the report is right.
    QCOMPARE(server.requests(), requests);
    // One report is expected in every row, also where the start page failed.
    QCOMPARE(run.reportCount, 1);
    QCOMPARE(visible(run.report), visible(report));
}

void tst_Crawl::labelCountsDownTheBudget_data()
{
    QTest::addColumn<QByteArray>("budget");
    QTest::addColumn<QStringList>("labels");

    // What the label shows as each request goes out, then at the end.
    QTest::newRow("budget 3") << QByteArray("3")
                              << QStringList{"Please wait...", "Please wait...", "2", "1", "0"};
    // The count starts with the second page of level 1: a.html still goes out under "Please
    // wait...", b.html under -2, c.html under -3, and the end leaves -4.
    QTest::newRow("budget -1") << QByteArray("-1")
                               << QStringList{"Please wait...", "Please wait...", "-2", "-3", "-4"};
    QTest::newRow("budget 0") << QByteArray("0") << QStringList{"Please wait...", "Please wait..."};
    // The lowest budget stays where it is instead of wrapping round to the highest.
    QTest::newRow("lowest budget") << QByteArray("-2147483648")
                                   << QStringList{"Please wait...", "Please wait...", "-2147483648",
                                                  "-2147483648", "-2147483648"};
}

// Server and window live in this one process and share its event loop, so the label can be read at
// the moment a request arrives.
void tst_Crawl::labelCountsDownTheBudget()
{
    QFETCH(QByteArray, budget);
    QFETCH(QStringList, labels);

    SiteServer server;
    server.addPage("http://l.test/i.html", "http://l.test/a.html http://l.test/b.html");
    server.addPage("http://l.test/a.html", "http://l.test/c.html");
    server.addPage("http://l.test/b.html", "");
    server.addPage("http://l.test/c.html", "");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // The window takes its proxy from this process's environment, so the variable is set before
    // the window is built. The object has a name so that it lasts until the end of the test.
    const EnvironmentChange proxy("http_proxy",
                                  "http://127.0.0.1:" + QByteArray::number(server.serverPort()));

    // The configuration has no pattern lines: what counts here is the order of the requests. It
    // must be in place before the window is built, as the window is given no other input.
    ConfiguredDirectory directory("http://l.test/i.html\n" + budget + "\n");
    QVERIFY(directory.isValid());

    QStringList seen;
    {
        MainWindow window;
        auto *label = window.findChild<QLabel *>(QStringLiteral("labelStatus"));
        // With the label as the context object, the connection ends when the window destroys the
        // label. The server outlives the window, and a late request would otherwise read a label
        // that is gone.
        connect(&server, &SiteServer::requested, label,
                [&seen, label] { seen.append(label->text()); });
        // The report file is closed when the crawl has ended. The macro keeps the event loop
        // running while it waits, without which neither the server nor the window would make
        // progress.
        QTRY_VERIFY_WITH_TIMEOUT(!window.reportFile.isOpen(), 20000);
        seen.append(label->text());
    }
    QCOMPARE(seen, labels);
}

void tst_Crawl::invalidPatternStopsTheRunBeforeItStarts()
{
    SiteServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const HarvelinRun run =
        runHarvelin("http://s.test/i.html\n5\ncat\n(dog\n", server.serverPort(), 30000);
    // Without a window nobody could close, the run ends with the status of its error.
    QVERIFY2(run.finished, "the program waited for a user who is not there");
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.reportCount, 0);
    QCOMPARE(server.requests(), QStringList());
    // The label has room for the line only; standard error has the pattern and the reason.
    QVERIFY2(
        run.errors.contains("Error: line 4 of HarvelinConf.txt, \"(dog\", is not a valid "
                            "regular expression: Mismatched '(' and ')' in regular expression\n"),
        run.errors.constData());

    ConfiguredDirectory directory("http://s.test/i.html\n5\ncat\n\n(dog\n");
    QVERIFY(directory.isValid());
    {
        MainWindow window;
        auto *label = window.findChild<QLabel *>(QStringLiteral("labelStatus"));
        QCOMPARE(label->text(), QStringLiteral("Error: line 5 of HarvelinConf.txt is invalid."));
        QCOMPARE(window.fetcher.waiting(), 0);
        QCOMPARE(window.stoppedWith(), 4);
    }
    QCOMPARE(directory.reports(), QStringList());
}

void tst_Crawl::longRunOfVisitedEntriesIsSkipped()
{
    // Every page links back to all others: level 2 is a long run of visited entries.
    SiteServer server;
    // Each link ends with a space, which keeps it apart from the next one. The list includes the
    // page's own URL.
    QByteArray links;
    for (int i = 0; i < 300; ++i)
        links += "http://v.test/p" + QByteArray::number(i) + ".html ";
    server.addPage("http://v.test/p0.html", links);
    for (int i = 1; i < 300; ++i)
        server.addPage("http://v.test/p" + QString::number(i) + ".html", links);
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin("http://v.test/p0.html\n-1\n", server.serverPort());
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    // Level 1 has 300 entries, of which p0 has been visited. The other 299 pages then queue 299 x
    // 300 = 89700 entries for level 2, all of them visited. Passing over them must neither request
    // a page again nor keep the run from ending.
    QCOMPARE(server.requests().size(), 300);
    // Without patterns no page has a block, so the trailer is all there is.
    QCOMPARE(run.report, QByteArray("\nEND\n"));
}

void tst_Crawl::nextRequestLeavesWhileAPageIsScanned()
{
    // a.html takes a while to scan: some three million words to count. b.html, next in the
    // same level, is asked for meanwhile, before a.html's block is written; the blocks and the
    // requests still come in the order of the crawl.
    const QByteArray words = QByteArray("kettle teapot cup ").repeated(1024 * 1024);
    // The order matters: the handler below must be connected before the process starts, and it
    // looks into the process's working directory when the request for b.html arrives.
    SiteServer server;
    server.addPage("http://o.test/i.html", "http://o.test/a.html http://o.test/b.html");
    server.addPage("http://o.test/a.html", words);
    server.addPage("http://o.test/b.html", "cup");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    QByteArray reportWhenAsked;
    // Reads the report from disk at the moment b.html is asked for. That shows what the program
    // had written by then, which it could not show after the run.
    connect(&server, &SiteServer::requested, this, [&](const QString &url) {
        if (url != QLatin1String("http://o.test/b.html"))
            return;
        // If no report exists yet, value(0) gives an empty name instead of failing. The path is
        // then the directory itself, which cannot be opened for reading, and the text becomes "<no
        // report>".
        const QStringList reports =
            QDir(process.workingDirectory()).entryList({QStringLiteral("HarvelinOutput_*")});
        QFile report(process.workingDirectory() + QLatin1Char('/') + reports.value(0));
        if (report.open(QIODevice::ReadOnly))
            reportWhenAsked = report.readAll();
        else
            reportWhenAsked = "<no report>";
    });
    QVERIFY(process.start("http://o.test/i.html\n-1\n\\w+\n", server.serverPort()));
    // Generous, because a.html is 18 bytes repeated 1048576 times, which is 18 MiB of text to send
    // and scan.
    const HarvelinRun run = process.waitForEnd(120000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(server.requests(),
             QStringList({"http://o.test/i.html", "http://o.test/a.html", "http://o.test/b.html"}));
    // Each of the three words occurs once in every repeat, hence 1048576 times.
    const QByteArray blockA = reportBlock("http://o.test/a.html",
                                          reportSection("\\w+",
                                                        reportEntry("cup", 1024 * 1024)
                                                            + reportEntry("kettle", 1024 * 1024)
                                                            + reportEntry("teapot", 1024 * 1024)));
    // The start page is nothing but its two links, and \w+ splits them at the punctuation: http,
    // o, test and html come twice, a and b once.
    const QByteArray start = reportBlock(
        "http://o.test/i.html",
        reportSection("\\w+",
                      reportEntry("a", 1) + reportEntry("b", 1) + reportEntry("html", 2)
                          + reportEntry("http", 2) + reportEntry("o", 2) + reportEntry("test", 2)));
    // When b.html was asked for, the start page's block had to be on disk and a.html's not. This
    // fails if the request waits for the scan, and also if the start page's block is still held in
    // a buffer.
    QCOMPARE(visible(reportWhenAsked), visible(start));
    QCOMPARE(
        visible(run.report),
        visible(start + blockA
                + reportBlock("http://o.test/b.html", reportSection("\\w+", reportEntry("cup", 1)))
                + reportTrailer));
}

// Works out the expected report and links with plain searches first, then hands the same pages to
// a window and compares. The window is driven directly, page by page, without any download.
void tst_Crawl::pageScanAgreesWithPlainSearch()
{
    // The window scans all patterns and the links of a page at once on worker threads; the
    // report and the queued links must be those of one plain search after another.
    const QStringList patterns{"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}",
                               "\\d{3}-\\d{4}",
                               "kettle|teapot",
                               "a*",
                               "^.",
                               "\\b\\w",
                               "[\\x80-\\xff]+",
                               "x.y"};
    // A fixed seed gives the same pages in every run, so a failure can be repeated.
    QRandomGenerator random(4242);
    QList<QByteArray> pages;
    // The NUL near the end is part of the alphabet. sizeof counts the closing NUL as well, and the
    // - 1 in the loop leaves only that one out.
    const char alphabet[] = "ab x.y@c.de 555-1234 kettle teapot http://k.test/a/b.c\n\0\xc3\xa9";
    for (int i = 0; i < 30; ++i) {
        QByteArray page;
        // The upper bound is not included: pages have from 0 to 2999 bytes, so empty ones are
        // possible.
        const int size = random.bounded(0, 3000);
        for (int j = 0; j < size; ++j)
            page += alphabet[random.bounded(int(sizeof alphabet - 1))];
        pages.append(page);
    }
    QByteArray expected;
    QStringList expectedLinks;
    const std::regex linkExpression = pagescan::compile(QString::fromLatin1(pagescan::linkPattern));
    for (int i = 0; i < pages.size(); ++i) {
        const std::string text = pages.at(i).toStdString();
        QByteArray sections;
        for (const QString &pattern : patterns) {
            std::map<QString, quint32> counts;
            pagescan::successiveSearch(
                text, pagescan::compile(pattern),
                [&](const char *a, const char *b) { ++counts[pagescan::matchText(a, b)]; });
            // A pattern without a counted match has no section, and a page without sections has no
            // block. An empty heading in the window's report would therefore be a difference.
            if (counts.empty())
                continue;
            QByteArray entries;
            for (const auto &[matchText, count] : counts)
                entries += reportEntry(matchText.toUtf8(), int(count));
            sections += reportSection(pattern.toUtf8(), entries);
        }
        if (!sections.isEmpty())
            expected += reportBlock("page" + QByteArray::number(i), sections);
        // Links are gathered over all pages in page order, repeats included: nothing is left out
        // when links are queued, only later when they are requested.
        pagescan::successiveSearch(text, linkExpression, [&](const char *a, const char *b) {
            expectedLinks.append(pagescan::matchText(a, b));
        });
    }

    // The generated pages must give the comparison something to compare.
    QVERIFY(expected.count("\nRegex: ") > 100);
    QVERIFY(expectedLinks.size() > 100);

    // A start URL without a scheme and a budget of 0 keep the window's own crawl from fetching a
    // page that would mix with those supplied here.
    ConfiguredDirectory directory("unreachable.test\n0\n"
                                  + patterns.join(QLatin1Char('\n')).toUtf8() + "\n");
    QVERIFY(directory.isValid());
    QStringList links;
    {
        MainWindow window;
        for (int i = 0; i < pages.size(); ++i) {
            // Stands in for a finished download: both methods invoked below work on this member.
            window.pageContent = pages.at(i);
            // Invoked by name, so a renamed method or changed argument type shows as a false
            // result at run time, not as a compile error. A direct connection runs the method
            // before the call returns, while pageContent still holds this page.
            QVERIFY(QMetaObject::invokeMethod(&window, "addResults", Qt::DirectConnection,
                                              Q_ARG(QString, QStringLiteral("page%1").arg(i))));
            QVERIFY(
                QMetaObject::invokeMethod(&window, "addUrls", Qt::DirectConnection, Q_ARG(int, 1)));
        }
        // Level 1 is the number passed to addUrls above. It gathers the links of all pages and
        // must be copied before the window goes.
        links = window.urlLists[1];
    }
    // The file is read after the window has been destroyed, so nothing is left in its write
    // buffer. The expected text has no trailer, because the crawl itself is never run to its end
    // here.
    QCOMPARE(visible(directory.report()), visible(expected));
    QCOMPARE(links, expectedLinks);
}

void tst_Crawl::bodiesAreDecoded_data()
{
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("body");
    // What the patterns "cat" and "dog" found on the page.
    QTest::addColumn<QByteArray>("sections");
    // The start of the failure's reason, or empty.
    QTest::addColumn<QByteArray>("failure");

    const QByteArray text = "cat dog";
    const QByteArray both =
        reportSection("cat", reportEntry("cat", 1)) + reportSection("dog", reportEntry("dog", 1));
    QTest::newRow("gzip") << QByteArray("gzip") << SiteServer::gzip(text) << both << QByteArray();
    QTest::newRow("gzip in capitals")
        << QByteArray("GZIP") << SiteServer::gzip(text) << both << QByteArray();
    QTest::newRow("deflate in a zlib wrapper")
        << QByteArray("deflate") << deflated(text, 15) << both << QByteArray();
    QTest::newRow("raw deflate") << QByteArray("deflate") << deflated(text, -15) << both
                                 << QByteArray();
    QTest::newRow("gzip labelled deflate")
        << QByteArray("deflate") << SiteServer::gzip(text) << both << QByteArray();
    // After the end of the compressed stream nothing counts, not even a second gzip member.
    QTest::newRow("bytes after the stream")
        << QByteArray("gzip") << SiteServer::gzip(text) + "dog dog" << both << QByteArray();
    QTest::newRow("a second gzip member")
        << QByteArray("gzip") << SiteServer::gzip("cat ") + SiteServer::gzip("dog")
        << reportSection("cat", reportEntry("cat", 1)) << QByteArray();
    // Without its checksum and length the stream never ends, and that is no error.
    QTest::newRow("gzip cut short")
        << QByteArray("gzip") << SiteServer::gzip(text).chopped(8) << both << QByteArray();
    QTest::newRow("empty gzip body")
        << QByteArray("gzip") << QByteArray() << QByteArray() << QByteArray();
    // x-gzip is gzip's old name; a coding applied twice is undone twice.
    QTest::newRow("x-gzip") << QByteArray("x-gzip") << SiteServer::gzip(text) << both
                            << QByteArray();
    QTest::newRow("gzip applied twice")
        << QByteArray("gzip, gzip") << SiteServer::gzip(SiteServer::gzip(text)) << both
        << QByteArray();
    // Codings that were never offered are scanned as they came, and say so.
    const QByteArray undecoded =
        "the coding \"%1\" is not decoded; the body was scanned as it came";
    QTest::newRow("br scanned as it came")
        << QByteArray("br") << text << both << QByteArray(undecoded).replace("%1", "br");
    QTest::newRow("unknown coding scanned as it came")
        << QByteArray("snappy") << text << both << QByteArray(undecoded).replace("%1", "snappy");
    QTest::newRow("identity") << QByteArray("identity") << text << both << QByteArray();
    QTest::newRow("more codings than are undone")
        << QByteArray("gzip, gzip, gzip, gzip, gzip") << text << both
        << QByteArray("5 codings, more than the 4 that are decoded; the body was scanned as it "
                      "came");
    QTest::newRow("plain text labelled gzip")
        << QByteArray("gzip") << text << QByteArray()
        << QByteArray("Error while processing content unencoding: incorrect header check");
    QTest::newRow("gzip broken after its header")
        << QByteArray("gzip") << SiteServer::gzip(text).left(10) + QByteArray(20, '\xff')
        << QByteArray() << QByteArray("Error while processing content unencoding: ");
}

void tst_Crawl::bodiesAreDecoded()
{
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, sections);
    QFETCH(QByteArray, failure);

    const QByteArray url = "http://z.test/i.html";
    SiteServer server;
    server.addReply(QString::fromLatin1(url),
                    {SiteServer::response(body, 200, "Content-Encoding: " + encoding + "\r\n"),
                     SiteServer::Reply::KeepAlive});
    QVERIFY(server.listen(QHostAddress::LocalHost));

    const HarvelinRun run = runHarvelin(url + "\n0\ncat\ndog\n", server.serverPort());
    QVERIFY2(run.finished, "the run did not end by itself");
    QCOMPARE(server.requests(), QStringList{QString::fromLatin1(url)});
    const QByteArray block = sections.isEmpty() ? QByteArray() : reportBlock(url, sections);
    QCOMPARE(visible(run.report), visible(block + reportTrailer));
    // A start page that failed gives the run a status of its own.
    QVERIFY2(run.exitCode == (failure.isEmpty() ? 0 : 1), run.errors.constData());
    if (failure.isEmpty())
        QVERIFY2(!run.errors.contains("Failed:"), run.errors.constData());
    else
        QVERIFY2(run.errors.contains("Failed: " + url + " (" + failure), run.errors.constData());
}

void tst_Crawl::proxiesAreChosenAsQtChoseThem_data()
{
    // Each variable's value, or a null one to leave it unset; SERVER and CLOSED stand for
    // http://127.0.0.1:PORT of the local server and of a port where nobody listens.
    QTest::addColumn<QByteArray>("httpProxy");
    QTest::addColumn<QByteArray>("httpsProxy");
    QTest::addColumn<QByteArray>("noProxy");
    QTest::addColumn<QByteArray>("upperCase");
    QTest::addColumn<QByteArray>("url");
    // Whether the local server saw the request.
    QTest::addColumn<bool>("throughServer");
    // How the request failed, or empty.
    QTest::addColumn<QByteArray>("failure");

    // A null array, which differs from an empty one: null leaves the variable unset, while
    // QByteArray("") sets it to an empty value.
    const QByteArray none;
    const QByteArray page = "http://p.invalid/i.html";
    // p.invalid has no address: a request that goes straight to it cannot be made.
    const QByteArray direct = "Could not resolve host: p.invalid";
    // The host cannot be resolved, so a request without an error proves that it went through the
    // proxy. In the rows that bypass the proxy, the failed lookup proves the opposite.
    QTest::newRow("http_proxy for http")
        << QByteArray("SERVER") << none << none << none << page << true << QByteArray();
    QTest::newRow("no_proxy names the host")
        << QByteArray("SERVER") << none << QByteArray("p.invalid") << none << page << false
        << direct;
    // Entries are separated by commas, and the space after a comma is not part of the name.
    // ".invalid" then covers p.invalid.
    QTest::newRow("no_proxy names a domain above it")
        << QByteArray("SERVER") << none << QByteArray("other.test, .invalid") << none << page
        << false << direct;
    QTest::newRow("no_proxy with a star before the domain")
        << QByteArray("SERVER") << none << QByteArray("*.invalid") << none << page << false
        << direct;
    // Suffixes match where a dot begins, and a star alone is no wildcard.
    QTest::newRow("no_proxy names another host that ends alike")
        << QByteArray("SERVER") << none << QByteArray("invalid.p.invalid,.p.invali,p") << none
        << page << true << QByteArray();
    // If the star were a wildcard, the request would go straight to the host and fail. Here it
    // still arrives at the server.
    QTest::newRow("no_proxy star alone")
        << QByteArray("SERVER") << none << QByteArray("*") << none << page << true << QByteArray();
    QTest::newRow("upper-case NO_PROXY is not read")
        << QByteArray("SERVER") << none << none << QByteArray("NO_PROXY=p.invalid") << page << true
        << QByteArray();
    QTest::newRow("upper-case HTTP_PROXY is not read")
        << none << none << none << QByteArray("HTTP_PROXY=SERVER") << page << false << direct;
    QTest::newRow("all_proxy is not read for http")
        << none << none << none << QByteArray("all_proxy=SERVER") << page << false << direct;
    // http_proxy points to a port where nobody listens, so the request can reach the server only
    // through https_proxy. It arrives as a CONNECT for the host, which is not among the server's
    // pages, and the 404 ends the tunnel.
    QTest::newRow("https_proxy for https")
        << QByteArray("CLOSED") << QByteArray("SERVER") << none << none
        << QByteArray("https://p.invalid/i.html") << true
        << QByteArray("CONNECT tunnel failed, response 404; through the proxy 127.0.0.1:");
    // https_proxy is set but empty, which counts the same as no proxy of its own: the request
    // falls back to http_proxy.
    QTest::newRow("http_proxy for https without https_proxy")
        << QByteArray("SERVER") << QByteArray("") << none << none
        << QByteArray("https://p.invalid/i.html") << true
        << QByteArray("CONNECT tunnel failed, response 404; through the proxy 127.0.0.1:");
    // The reverse of the https row: were https_proxy used here, the connection would be refused.
    QTest::newRow("https_proxy not for http") << QByteArray("SERVER") << QByteArray("CLOSED")
                                              << none << none << page << true << QByteArray();
    // The value is dropped as a whole, not tried and failed: the error is the one of a direct
    // request, not one of connecting to the proxy.
    QTest::newRow("a proxy of another scheme is no proxy")
        << QByteArray("https://127.0.0.1:9") << none << none << none << page << false << direct;
}

// Builds the environment a row describes, fetches one page and looks at two things: whether the
// local server saw a request, and how the request failed, if it did.
void tst_Crawl::proxiesAreChosenAsQtChoseThem()
{
    QFETCH(QByteArray, httpProxy);
    QFETCH(QByteArray, httpsProxy);
    QFETCH(QByteArray, noProxy);
    QFETCH(QByteArray, upperCase);
    QFETCH(QByteArray, url);
    QFETCH(bool, throughServer);
    QFETCH(QByteArray, failure);

    SiteServer server;
    server.addPage("http://p.invalid/i.html", "cat");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // Listening once makes the system pick a free port. After close() nobody answers there, which
    // gives the address that CLOSED stands for.
    QTcpServer closedPort;
    QVERIFY(closedPort.listen(QHostAddress::LocalHost));
    const QByteArray closed = "http://127.0.0.1:" + QByteArray::number(closedPort.serverPort());
    closedPort.close();
    // Takes its argument by value because replace() changes the array in place, and the row's own
    // data must stay as it is. Text without either word passes through unchanged.
    const auto address = [&](QByteArray value) {
        return QString::fromLatin1(
            value.replace("SERVER", "http://127.0.0.1:" + QByteArray::number(server.serverPort()))
                .replace("CLOSED", closed));
    };

    HarvelinProcess process;
    // Proxy settings of the machine that runs the tests would otherwise be inherited and change
    // the outcome. They are removed first, so that the settings made below are not wiped again.
    for (const char *name : {"HTTP_PROXY", "HTTPS_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
        process.removeEnvironment(QString::fromLatin1(name));
    // Tests for null and not for empty, so that the row with an empty https_proxy really sets the
    // variable.
    if (!httpsProxy.isNull())
        process.setEnvironment(QStringLiteral("https_proxy"), address(httpsProxy));
    if (!noProxy.isNull())
        process.setEnvironment(QStringLiteral("no_proxy"), QString::fromLatin1(noProxy));
    if (!upperCase.isNull()) {
        // The column holds NAME=value. The part after the sign may be SERVER, so it goes through
        // address(), while a plain host name stays as it is.
        const QList<QByteArray> setting = upperCase.split('=');
        process.setEnvironment(QString::fromLatin1(setting.at(0)), address(setting.at(1)));
    }
    // The harness sets http_proxy to the server it is given, or unsets it for port 0.
    if (!httpProxy.isNull() && httpProxy != "SERVER")
        process.setShellCommand(
            QStringLiteral("http_proxy='%1' exec \"$0\"").arg(address(httpProxy)));
    // Port 0 leaves http_proxy unset. For a value other than SERVER the harness still gets the
    // real port, and the shell command above replaces the variable just before it turns into the
    // program with exec.
    QVERIFY(process.start(url + "\n0\ncat\n", httpProxy.isNull() ? 0 : server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    // A CONNECT counts as a request as well, so the https rows expect true although their page is
    // never delivered.
    QCOMPARE(!server.requests().isEmpty(), throughServer);
    if (failure.isEmpty())
        QVERIFY2(!run.errors.contains("Failed:"), run.errors.constData());
    else
        QVERIFY2(run.errors.contains("Failed: " + url + " (" + failure), run.errors.constData());
}

// Unlike tests that need no application object, these build widgets and wait on the event loop, so
// the main function must create the application first.
QTEST_MAIN(tst_Crawl)
#include "tst_crawl.moc"
