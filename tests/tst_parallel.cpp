#include "fetcher.h"
#include "fixtures.h"
#include "harvelinrun.h"
#include "httpclient.h"
#include "reporttext.h"
#include "schedule.h"
#include "siteserver.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

// Many requests in flight: the same requests and the same report as one at a time, whatever
// order the answers come back in, and every promise of a run kept.
using Site = QMap<QString, QByteArray>;
Q_DECLARE_METATYPE(Site)

class tst_Parallel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sameCrawlOneAtATimeAndEightAtOnce_data();
    void sameCrawlOneAtATimeAndEightAtOnce();
    void proxyAndTlsApplyToEachRequest_data();
    void proxyAndTlsApplyToEachRequest();
    void signalEndsTheRunWithRequestsInFlight_data();
    void signalEndsTheRunWithRequestsInFlight();
    void serverHoldingEveryConnectionIsCutPageByPage();
    void reportThatCannotBeWrittenEndsTheCrawl();
    void heldBodiesStayWithinTheirBound();
    void settingIsReadLikeTheOthers_data();
    void settingIsReadLikeTheOthers();
};

namespace {

const QByteArray hang = "\x01hang";
// A CONNECT answered, then TLS with a certificate that no one trusts.
const QByteArray untrusted = "\x01tls";

QByteArray ok(const QByteArray &body)
{
    return SiteServer::response(body);
}

QString page(int number)
{
    return QStringLiteral("http://p.test/%1.html").arg(number);
}

QByteArray links(int first, int last)
{
    QByteArray text;
    for (int number = first; number <= last; ++number)
        text += page(number).toLatin1() + ' ';
    return text;
}

struct Crawl {
    HarvelinRun run;
    QStringList requests;
    int mostAtOnce = 0;
};

// One run of the program with `parallel` requests in flight against the site; pages marked
// `hang` are never answered. At more than one, the answers to `together` come only once all of
// them were asked for, the last asked first.
// With `proxyScheme`, the server plays a proxy that wants credentials in that scheme, and the
// program is given them in http_proxy and https_proxy.
Crawl crawl(const Site &site, const QByteArray &configuration, int parallel,
            const QStringList &together = {}, int idleSeconds = 0, int closeAfter = -1,
            const QByteArray &proxyScheme = QByteArray())
{
    SiteServer server;
    for (auto entry = site.cbegin(); entry != site.cend(); ++entry) {
        if (entry.value() == hang)
            server.addReply(entry.key(), SiteServer::Reply{QByteArray(), SiteServer::Reply::Hang});
        else if (entry.value() == untrusted)
            server.addReply(entry.key(),
                            SiteServer::Reply{"HTTP/1.1 200 Connection established\r\n\r\n",
                                              SiteServer::Reply::Tls});
        else
            server.addReply(entry.key(), SiteServer::Reply{entry.value()});
    }
    if (parallel > 1)
        server.holdTogether(together);
    server.closeAfterEachAnswer(closeAfter);
    if (!proxyScheme.isEmpty())
        server.requireProxyCredentials(proxyScheme, "user", "pass word");
    Crawl result;
    if (!server.listen(QHostAddress::LocalHost))
        return result;
    HarvelinProcess process;
    if (!proxyScheme.isEmpty()) {
        const QString proxy =
            QStringLiteral("http://user:pass%20word@127.0.0.1:%1").arg(server.serverPort());
        process.setShellCommand(
            QStringLiteral("http_proxy='%1' https_proxy='%1' exec \"$0\"").arg(proxy));
    }
    process.setEnvironment(QStringLiteral("HARVELIN_PARALLEL"), QString::number(parallel));
    if (idleSeconds > 0)
        process.setEnvironment(QStringLiteral("HARVELIN_IDLE_SECONDS"),
                               QString::number(idleSeconds));
    if (!process.start(configuration, proxyScheme.isEmpty() ? server.serverPort() : 0))
        return result;
    result.run = process.waitForEnd(120000);
    // The report's name holds the time of the run, and the proxy's port is the run's own;
    // everything else must be the same.
    result.run.errors.replace(result.run.reportPath.toUtf8(), "REPORT");
    result.run.errors.replace("127.0.0.1:" + QByteArray::number(server.serverPort()), "PROXY");
    result.requests = server.requests();
    result.mostAtOnce = server.mostAtOnce();
    return result;
}

QStringList sorted(QStringList list, bool once)
{
    list.sort();
    if (once)
        list.removeDuplicates();
    return list;
}

// Never kill(0, ...): that would signal this whole process group.
bool signalProcess(const HarvelinProcess &process, int number)
{
    const qint64 id = process.processId();
    return id > 0 && ::kill(pid_t(id), number) == 0;
}

QByteArray catBlock(const QString &url, int count = 1)
{
    return reportBlock(url.toLatin1(), reportSection("cat", reportEntry("cat", count)));
}

} // namespace

void tst_Parallel::initTestCase()
{
    // A test run started under nohup or in the background would hand its programs ignored
    // signals, which they rightly keep ignoring.
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, SIG_DFL);
}

void tst_Parallel::sameCrawlOneAtATimeAndEightAtOnce_data()
{
    QTest::addColumn<Site>("site");
    QTest::addColumn<QByteArray>("configuration");
    // Answered together, last asked first, when eight may be in flight.
    QTest::addColumn<QStringList>("together");
    // 0 for the usual wait; the server's close of kept-alive connections, -1 for none.
    QTest::addColumn<int>("idleSeconds");
    QTest::addColumn<int>("closeAfter");
    QTest::addColumn<int>("status");

    // Six pages on the first level, each linking two of the second; pages 1 to 6 link 7 to 12.
    Site levels{{page(0), ok("cat " + links(1, 6))}};
    for (int number = 1; number <= 6; ++number)
        levels.insert(page(number),
                      ok(QByteArray("cat ").repeated(number) + page(number + 6).toLatin1() + ' '
                         + page(13 - number).toLatin1()));
    for (int number = 7; number <= 12; ++number)
        levels.insert(page(number), ok("cat dog " + page(number % 3).toLatin1()));

    QTest::newRow("budget ends inside a level")
        << levels << page(0).toLatin1() + "\n4\ncat\n"
        << QStringList{page(1), page(2), page(3), page(4)} << 0 << -1 << 0;
    QTest::newRow("budget ends inside the second level")
        << levels << page(0).toLatin1() + "\n9\ncat\ndog\n"
        << QStringList{page(1), page(2), page(3), page(4), page(5), page(6)} << 0 << -1 << 0;
    QTest::newRow("levels end before the budget")
        << levels << page(0).toLatin1() + "\n1000\ncat\nd.g\n"
        << QStringList{page(7), page(12), page(8)} << 0 << -1 << 0;

    // The same links again and again, on one page and on pages of the next level.
    const Site repeated{
        {page(0), ok("cat " + links(1, 2) + links(1, 1) + links(3, 3) + links(2, 2))},
        {page(1), ok("cat " + links(2, 2) + links(4, 4) + links(4, 4) + links(0, 0))},
        {page(2), ok("cat cat " + links(1, 1) + links(5, 5) + links(4, 4))},
        {page(3), ok("cat " + links(5, 5) + links(3, 3) + links(6, 6))},
        {page(4), ok("cat " + links(6, 6) + links(5, 5))},
        {page(5), ok("cat " + links(4, 4))},
        {page(6), ok("cat " + links(1, 6))},
    };
    QTest::newRow("links repeated within and across levels")
        << repeated << page(0).toLatin1() + "\n-1\ncat\n"
        << QStringList{page(1), page(2), page(3)} << 0 << -1 << 0;

    // Links without a scheme spend budget in their place, between the pages.
    const Site withoutScheme{
        {page(0),
         ok("cat " + links(1, 1) + "49.90 " + links(2, 2) + "aa.test version 1.2.3 " + links(3, 4)
            + "bb.test " + links(5, 5))},
        {page(1), ok("cat cc.test " + links(6, 6))},
        {page(2), ok("cat")},
        {page(3), ok("cat")},
        {page(4), ok("cat dd.test")},
        {page(5), ok("cat")},
        {page(6), ok("cat")},
    };
    QTest::newRow("links without a scheme, the budget ending on one")
        << withoutScheme << page(0).toLatin1() + "\n6\ncat\n"
        << QStringList{page(1), page(2)} << 0 << -1 << 0;
    QTest::newRow("links without a scheme, budget to spare")
        << withoutScheme << page(0).toLatin1() + "\n-1\ncat\n"
        << QStringList{page(1), page(2), page(3), page(4), page(5)} << 0 << -1 << 0;

    // Port 80 of the loopback address is reached directly, not through the proxy; nothing
    // listens there.
    const Site failing{
        {page(0), ok("cat http://127.0.0.1/refused.html " + links(1, 4))},
        {page(1), SiteServer::response("cat " + links(5, 5), 404)},
        {page(2), SiteServer::response("cat cat", 500)},
        {page(3), ok("cat " + links(6, 6))},
        {page(4), SiteServer::response(QByteArray(), 503)},
        {page(5), ok("cat")},
        {page(6), ok("cat")},
    };
    QTest::newRow("refused, 404 and 500")
        << failing << page(0).toLatin1() + "\n-1\ncat\n"
        << QStringList{page(1), page(2), page(3), page(4)} << 0 << -1 << 0;
    // Each connection closes right after its first answer, under the request that follows it.
    QTest::newRow("kept-alive connections closed under the next request")
        << levels << page(0).toLatin1() + "\n-1\ncat\n"
        << QStringList() << 0 << 0 << 0;

    Site reverse{{page(0), ok("cat " + links(1, 8))}};
    for (int number = 1; number <= 8; ++number)
        reverse.insert(page(number), ok("cat " + links(number + 8, number + 8)));
    for (int number = 9; number <= 16; ++number)
        reverse.insert(page(number), ok(QByteArray("cat ").repeated(number)));
    QTest::newRow("answers in reverse order")
        << reverse << page(0).toLatin1() + "\n-1\ncat\n"
        << QStringList{page(1), page(2), page(3), page(4), page(5), page(6), page(7), page(8)} << 0
        << -1 << 0;

    Site failedStart = levels;
    failedStart.insert(page(0), SiteServer::response("cat " + links(1, 3), 500));
    QTest::newRow("start page fails") << failedStart << page(0).toLatin1() + "\n-1\ncat\n"
                                      << QStringList{page(1), page(2), page(3)} << 0 << -1 << 1;

    Site silent = levels;
    silent.insert(page(2), hang);
    QTest::newRow("a silent page among fast ones")
        << silent << page(0).toLatin1() + "\n-1\ncat\n"
        << QStringList{page(4), page(5), page(6)} << 1 << -1 << 0;
}

void tst_Parallel::sameCrawlOneAtATimeAndEightAtOnce()
{
    QFETCH(Site, site);
    QFETCH(QByteArray, configuration);
    QFETCH(QStringList, together);
    QFETCH(int, idleSeconds);
    QFETCH(int, closeAfter);
    QFETCH(int, status);

    const Crawl one = crawl(site, configuration, 1, together, idleSeconds, closeAfter);
    const Crawl eight = crawl(site, configuration, 8, together, idleSeconds, closeAfter);
    QVERIFY2(one.run.finished, one.run.errors.constData());
    QVERIFY2(eight.run.finished, eight.run.errors.constData());
    QCOMPARE(one.run.exitCode, status);
    QCOMPARE(eight.run.exitCode, status);
    QVERIFY(one.run.report.endsWith(reportTrailer));
    QCOMPARE(visible(eight.run.report), visible(one.run.report));
    // Failed: lines, in list order, and the same Done: line.
    QCOMPARE(eight.run.errors, one.run.errors);
    // A request that crossed the server's close is sent once more, at whichever level.
    QCOMPARE(sorted(eight.requests, closeAfter >= 0), sorted(one.requests, closeAfter >= 0));
    // A request cut for silence and the next one sent may cross at the server.
    if (idleSeconds == 0)
        QCOMPARE(one.mostAtOnce, 1);
    QVERIFY2(eight.mostAtOnce <= 8, QByteArray::number(eight.mostAtOnce).constData());
    // The held answers come only once all of them were asked for.
    QVERIFY2(eight.mostAtOnce >= together.size(), QByteArray::number(eight.mostAtOnce).constData());
}

void tst_Parallel::proxyAndTlsApplyToEachRequest_data()
{
    QTest::addColumn<QByteArray>("proxyScheme");

    QTest::newRow("no credentials asked") << QByteArray();
    QTest::newRow("Basic credentials") << QByteArray("Basic");
    QTest::newRow("Digest credentials") << QByteArray("Digest");
}

void tst_Parallel::proxyAndTlsApplyToEachRequest()
{
    QFETCH(QByteArray, proxyScheme);

    // Plain pages through the proxy beside tunnels to servers whose certificate no one trusts:
    // each request is asked for credentials on its own connection, each tunnel fails on its own.
    Site site{{page(0),
               ok("cat " + links(1, 6) + "https://t1.test/a.html https://t2.test/b.html "
                  + "https://t3.test/c.html")},
              {"t1.test:443", untrusted},
              {"t2.test:443", untrusted},
              {"t3.test:443", untrusted}};
    for (int number = 1; number <= 6; ++number)
        site.insert(page(number), ok(QByteArray("cat ").repeated(number) + links(7, 8)));
    site.insert(page(7), ok("cat"));
    site.insert(page(8), ok("cat cat"));
    const QByteArray configuration = page(0).toLatin1() + "\n-1\ncat\n";
    const Crawl one = crawl(site, configuration, 1, {}, 0, -1, proxyScheme);
    const Crawl eight =
        crawl(site, configuration, 8, {page(1), page(2), page(3), page(4)}, 0, -1, proxyScheme);
    QVERIFY2(one.run.finished, one.run.errors.constData());
    QVERIFY2(eight.run.finished, eight.run.errors.constData());
    QCOMPARE(one.run.exitCode, 0);
    QCOMPARE(eight.run.exitCode, 0);
    QVERIFY2(one.run.errors.contains("Failed: https://t2.test/b.html (SSL certificate problem"),
             one.run.errors.constData());
    QVERIFY(one.run.report.endsWith(reportTrailer));
    QCOMPARE(visible(eight.run.report), visible(one.run.report));
    QCOMPARE(eight.run.errors, one.run.errors);
    // A proxy that wants credentials sees a first request without them on each new connection.
    QCOMPARE(sorted(eight.requests, true), sorted(one.requests, true));
    QVERIFY2(eight.mostAtOnce >= 4, QByteArray::number(eight.mostAtOnce).constData());
}

void tst_Parallel::signalEndsTheRunWithRequestsInFlight_data()
{
    QTest::addColumn<int>("answered");
    QTest::addColumn<int>("signalAfter");

    // The start page links pages 1 to 30; the pages up to `answered` come at once, the others
    // never. The signal comes once the server has read `signalAfter` requests.
    QTest::newRow("while the start page is in flight") << -1 << 1;
    QTest::newRow("eight pages in flight, none answered") << 0 << 9;
    QTest::newRow("pages handled, eight in flight") << 4 << 13;
    QTest::newRow("a page handled, its next ones going out") << 1 << 10;
}

void tst_Parallel::signalEndsTheRunWithRequestsInFlight()
{
    QFETCH(int, answered);
    QFETCH(int, signalAfter);

    SiteServer server;
    server.addReply(page(0),
                    answered < 0 ? SiteServer::Reply{QByteArray(), SiteServer::Reply::Hang}
                                 : SiteServer::Reply{ok("cat " + links(1, 30))});
    for (int number = 1; number <= 30; ++number)
        server.addReply(page(number),
                        number <= answered
                            ? SiteServer::Reply{ok("cat")}
                            : SiteServer::Reply{QByteArray(), SiteServer::Reply::Hang});
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    process.setEnvironment(QStringLiteral("HARVELIN_PARALLEL"), QStringLiteral("8"));
    bool signalled = false;
    connect(&server, &SiteServer::requested, this, [&](const QString &) {
        if (!signalled && server.requests().size() == signalAfter)
            signalled = signalProcess(process, SIGTERM);
    });
    QVERIFY(process.start(page(0).toLatin1() + "\n-1\ncat\n", server.serverPort()));
    // The requests in flight are not waited for: no answer ever comes to them, and the wait
    // for silence is a minute.
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY(signalled);
    QVERIFY2(run.finished, "the run waited for requests in flight");
    QCOMPARE(run.exitCode, 128 + SIGTERM);
    QCOMPARE(server.requests().size(), signalAfter);
    // Whole blocks, in list order, of the pages handled before the signal; no END. A page is
    // handled before the one eight places after it is requested.
    QByteArray whole;
    int blocks = 0;
    while (blocks <= answered && run.report.startsWith(whole + catBlock(page(blocks))))
        whole += catBlock(page(blocks++));
    QCOMPARE(visible(run.report), visible(whole));
    QVERIFY2(blocks >= signalAfter - 9, QByteArray::number(blocks).constData());
    QVERIFY2(!run.errors.contains("Done:"), run.errors.constData());
}

void tst_Parallel::serverHoldingEveryConnectionIsCutPageByPage()
{
    // Pages 1 to 8 are never answered: eight requests are held at once, each cut on its own,
    // and the crawl goes on with the pages after them.
    Site site{{page(0), ok("cat " + links(1, 12))}};
    for (int number = 1; number <= 8; ++number)
        site.insert(page(number), hang);
    for (int number = 9; number <= 12; ++number)
        site.insert(page(number), ok(QByteArray("cat ").repeated(number)));
    const Crawl eight = crawl(site, page(0).toLatin1() + "\n-1\ncat\n", 8, {}, 1);
    QVERIFY2(eight.run.finished, eight.run.errors.constData());
    QCOMPARE(eight.run.exitCode, 0);
    // Each cut request's connection closes as the next request goes out, and the server may see
    // the two in either order; the bound itself is held in the table above.
    QVERIFY2(eight.mostAtOnce >= 8, QByteArray::number(eight.mostAtOnce).constData());
    QCOMPARE(sorted(eight.requests, false),
             sorted(QStringList{page(0), page(1), page(2), page(3), page(4), page(5), page(6),
                                page(7), page(8), page(9), page(10), page(11), page(12)},
                    false));
    QByteArray report = catBlock(page(0));
    for (int number = 9; number <= 12; ++number)
        report += catBlock(page(number), number);
    QCOMPARE(visible(eight.run.report), visible(report + reportTrailer));
    QByteArray failures;
    for (int number = 1; number <= 8; ++number)
        failures += "Failed: " + page(number).toLatin1() + " (aborted after 1 s without data)\n";
    QVERIFY2(eight.run.errors.startsWith(failures), eight.run.errors.constData());
}

void tst_Parallel::reportThatCannotBeWrittenEndsTheCrawl()
{
    if (::geteuid() != 0)
        QSKIP("Mounting a small file system needs root.");
    MountedFolder folder("24k");
    QVERIFY2(folder.isMounted(), "mount -t tmpfs failed");

    // Each block is about 3 KB, so the report fills the folder after a few pages; the pages
    // after the twentieth are never answered.
    SiteServer server;
    const QByteArray longMatch(3000, 'x');
    for (int number = 1; number <= 60; ++number) {
        if (number <= 20)
            server.addPage(page(number), longMatch);
        else
            server.addReply(page(number), SiteServer::Reply{QByteArray(), SiteServer::Reply::Hang});
    }
    server.addPage(page(0), longMatch + ' ' + links(1, 60));
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    process.setWorkingDirectory(folder.path());
    process.setEnvironment(QStringLiteral("HARVELIN_PARALLEL"), QStringLiteral("8"));
    QVERIFY(process.start(page(0).toLatin1() + "\n-1\nx+\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the crawl went on after the report failed");
    QCOMPARE(run.exitCode, 6);
    QVERIFY2(run.errors.contains("No space left on device"), run.errors.constData());
    QVERIFY2(!run.errors.contains("Done:"), run.errors.constData());
    auto blockOf = [&longMatch](int number) {
        return reportBlock(page(number).toLatin1(), reportSection("x+", reportEntry(longMatch, 1)));
    };
    QByteArray whole;
    int failing = 0;
    while (run.report.startsWith(whole + blockOf(failing)))
        whole += blockOf(failing++);
    QVERIFY2(failing >= 2 && failing < 20, QByteArray::number(failing).constData());
    // Of the failing page's block, at most a part reached the file.
    QVERIFY(blockOf(failing).startsWith(run.report.mid(whole.size())));
    // No request went out after the failing page: at most the eight sent ahead of it.
    QVERIFY2(server.requests().size() <= failing + 1 + 8,
             QByteArray::number(server.requests().size()).constData());
}

void tst_Parallel::heldBodiesStayWithinTheirBound()
{
    // Twelve pages of 300 KB with eight in flight and room for 1 MiB: the pages after the one
    // the handler waits for pause once the bound is reached, and go on as the pages before them
    // are done with.
    const int pageSize = 300 * 1000;
    const qint64 bound = 1024 * 1024;
    SiteServer server;
    QStringList lists[3];
    for (int number = 1; number <= 12; ++number) {
        server.addPage(page(number), QByteArray(pageSize, char('a' + number)));
        lists[0].append(page(number));
    }
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const EnvironmentChange proxy("http_proxy",
                                  "http://127.0.0.1:" + QByteArray::number(server.serverPort()));
    const QSet<QString> visited;
    Schedule schedule(lists, visited);
    HttpClient client;
    Fetcher fetcher(client, schedule);
    fetcher.setParallel(8);
    fetcher.setHeldBound(bound);
    qint64 most = 0;
    int arrived = 0;
    fetcher.onArrival([&](RoadPage &) {
        ++arrived;
        most = qMax(most, fetcher.heldBytes());
    });
    schedule.begin(0, -1);
    fetcher.fill();
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 8, 30000);

    // The handler's part, page by page in list order, once each page is there.
    QStringList handled;
    while (RoadPage *front = fetcher.front()) {
        if (front->step.kind == Schedule::Step::RunEnds)
            break;
        if (front->step.kind == Schedule::Step::LevelBegins) {
            schedule.handled(front->step);
            fetcher.pop();
            continue;
        }
        QTRY_VERIFY_WITH_TIMEOUT(front->state == RoadPage::State::Arrived, 30000);
        most = qMax(most, fetcher.heldBytes());
        QVERIFY2(front->result.error.isEmpty(), front->result.error.constData());
        QCOMPARE(front->body, QByteArray(pageSize, char('a' + handled.size() + 1)));
        handled.append(front->step.url);
        fetcher.take(*front);
        schedule.handled(front->step);
        fetcher.pop();
        fetcher.fill();
    }
    QCOMPARE(handled, lists[0]);
    QCOMPARE(arrived, 12);
    // Past the bound only the page waited for takes more, and each of the others at most the
    // piece that reached the bound: libcurl hands over up to 256 KiB at once.
    QVERIFY2(most <= bound + pageSize + 256 * 1024, QByteArray::number(most).constData());
    QCOMPARE(fetcher.heldBytes(), qint64(0));
}

void tst_Parallel::settingIsReadLikeTheOthers_data()
{
    QTest::addColumn<QString>("value");
    // 0: refused, with the warning, and one at a time.
    QTest::addColumn<int>("parallel");

    QTest::newRow("one") << "1" << 1;
    QTest::newRow("four") << "4" << 4;
    QTest::newRow("leading zero") << "04" << 4;
    QTest::newRow("the most") << "64" << 64;
    QTest::newRow("past the most") << "65" << 0;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("sign") << "+4" << 0;
    QTest::newRow("space") << " 4" << 0;
    QTest::newRow("hexadecimal") << "0x4" << 0;
    QTest::newRow("empty") << "" << 0;
}

void tst_Parallel::settingIsReadLikeTheOthers()
{
    QFETCH(QString, value);
    QFETCH(int, parallel);

    // The start page links twelve pages; as many of them as may be in flight are answered only
    // once all of those were asked for, so the run ends only if they went out together.
    SiteServer server;
    server.addPage(page(0), "cat " + links(1, 12));
    QStringList together;
    for (int number = 1; number <= 12; ++number) {
        server.addPage(page(number), "cat");
        if (number <= parallel && parallel > 1)
            together.append(page(number));
    }
    server.holdTogether(together);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    process.setEnvironment(QStringLiteral("HARVELIN_PARALLEL"), value);
    QVERIFY(process.start(page(0).toLatin1() + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, run.errors.constData());
    QCOMPARE(run.exitCode, 0);
    const QByteArray warning = "Warning: HARVELIN_PARALLEL must be a whole number from 1 to 64; "
                               "1 request at a time instead.\n";
    QCOMPARE(run.errors.contains(warning), parallel == 0);
    QCOMPARE(server.requests().size(), 13);
    QVERIFY2(server.mostAtOnce() <= qMax(parallel, 1),
             QByteArray::number(server.mostAtOnce()).constData());
    QVERIFY2(server.mostAtOnce() >= qMax(together.size(), 1),
             QByteArray::number(server.mostAtOnce()).constData());
}

QTEST_MAIN(tst_Parallel)
#include "tst_parallel.moc"
