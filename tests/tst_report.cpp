#include "fixtures.h"
#include "harvelinrun.h"
#include "mainwindow.h"
#include "reporttext.h"
#include "siteserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The report on disk keeps up with the crawl: an interrupted run loses nothing it handled, an
// existing file is never replaced, and a report that cannot be written stops the run and says so.
class tst_Report : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void interruptedRunKeepsEveryHandledBlock_data();
    void interruptedRunKeepsEveryHandledBlock();
    void signalBesideAnAnswerStartsNoRequest_data();
    void signalBesideAnAnswerStartsNoRequest();
    void secondSignalEndsTheProcessAtOnce();
    void signalEndsTheStartWithinASecond_data();
    void signalEndsTheStartWithinASecond();
    void signalDuringAPageOfAMillionTextsKeepsWholeBlocks_data();
    void signalDuringAPageOfAMillionTextsKeepsWholeBlocks();
    void signalDuringEndlessScanEndsTheRun();
    void reportThatIsGoneIsNoFinishedRun_data();
    void reportThatIsGoneIsNoFinishedRun();
    void takenNameIsNeverReplacedOrFollowed_data();
    void takenNameIsNeverReplacedOrFollowed();
    void unwritableReportStopsTheRun_data();
    void unwritableReportStopsTheRun();
};

namespace {

const int pageCount = 8;

// How soon after a signal the program has ended. Under AddressSanitizer every allocation and
// release costs several times as much and the whole heap is searched for leaks at exit, which
// alone takes a second after a large page: there the sanitizer is measured, not the program.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 signalEndMilliseconds = 5000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr qint64 signalEndMilliseconds = 5000;
#else
constexpr qint64 signalEndMilliseconds = 1000;
#endif
#else
constexpr qint64 signalEndMilliseconds = 1000;
#endif

QString pageUrl(int page)
{
    return QStringLiteral("http://s.test/%1.html").arg(page);
}

// Page i holds "cat" i + 1 times; the start page links to every other page.
void addSite(SiteServer &server)
{
    QByteArray links;
    for (int page = 1; page < pageCount; ++page)
        links += pageUrl(page).toLatin1() + ' ';
    server.addPage(pageUrl(0), "cat " + links);
    for (int page = 1; page < pageCount; ++page)
        server.addPage(pageUrl(page), QByteArray("cat ").repeated(page + 1));
}

QByteArray siteBlock(int page)
{
    return reportBlock(pageUrl(page).toLatin1(),
                       reportSection("cat", reportEntry("cat", page + 1)));
}

QByteArray siteBlocks(int pages)
{
    QByteArray blocks;
    for (int page = 0; page < pages; ++page)
        blocks += siteBlock(page);
    return blocks;
}

// The bytes of the only report in folder, or a text that says why there is not exactly one.
QByteArray reportIn(const QString &folder)
{
    const QDir directory(folder);
    const QStringList reports =
        directory.entryList({QStringLiteral("HarvelinOutput_*")}, QDir::Files);
    if (reports.size() != 1)
        return "<" + QByteArray::number(reports.size()) + " report files>";
    QFile file(directory.filePath(reports.first()));
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

// Never kill(0, ...): that would signal this whole process group.
bool signalProcess(const HarvelinProcess &process, int number)
{
    const qint64 id = process.processId();
    return id > 0 && ::kill(pid_t(id), number) == 0;
}

// Whether the window left the event loop alone: a quit asked for, even with no loop running,
// makes the next loop return at once with -1.
bool waitsForTheUser()
{
    QEventLoop loop;
    QTimer::singleShot(300, &loop, [&loop] { loop.exit(7); });
    return loop.exec() == 7;
}

} // namespace

void tst_Report::initTestCase()
{
    // A test run started under nohup or in the background would hand its programs ignored
    // signals, which they rightly keep ignoring.
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, SIG_DFL);
}

void tst_Report::interruptedRunKeepsEveryHandledBlock_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");

    // 0: the user closes the window. -1: the process had no say.
    QTest::newRow("window closed") << 0 << 0;
    QTest::newRow("SIGINT") << int(SIGINT) << 128 + SIGINT;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 128 + SIGTERM;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 128 + SIGHUP;
    QTest::newRow("SIGKILL") << int(SIGKILL) << -1;
}

void tst_Report::interruptedRunKeepsEveryHandledBlock()
{
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);

    SiteServer server;
    addSite(server);
    // Never answered, so the stop lands while its request is in flight, however long the run
    // takes to get there.
    const QString stopAt = pageUrl(4);
    server.addReply(stopAt, SiteServer::Reply{QByteArray(), SiteServer::Reply::Hang});
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QByteArray configuration = pageUrl(0).toLatin1() + "\n-1\ncat\n";
    // A page's request goes out while the page before it is handled: the stop comes once the
    // request is out and the blocks of the pages before it are on disk, as they then stay.
    const QByteArray handled = siteBlocks(4);
    bool asked = false;
    connect(&server, &SiteServer::requested, this, [&asked, stopAt](const QString &url) {
        if (url == stopAt)
            asked = true;
    });

    QByteArray report;
    if (signalNumber == 0) {
        const EnvironmentChange proxy(
            "http_proxy", "http://127.0.0.1:" + QByteArray::number(server.serverPort()));
        ConfiguredDirectory directory(configuration);
        QVERIFY(directory.isValid());
        {
            MainWindow window;
            window.show();
            QTimer readyToStop;
            connect(&readyToStop, &QTimer::timeout, &window, [&] {
                if (asked && directory.report() == handled)
                    window.close();
            });
            readyToStop.start(5);
            QCOMPARE(QApplication::exec(), exitCode);
        }
        report = directory.report();
    } else {
        HarvelinProcess process;
        QVERIFY(process.start(configuration, server.serverPort()));
        const QString folder = process.workingDirectory();
        QTRY_VERIFY_WITH_TIMEOUT(asked && reportIn(folder) == handled, 30000);
        QVERIFY(signalProcess(process, signalNumber));
        const HarvelinRun run = process.waitForEnd(60000);
        QVERIFY2(run.finished, "the signal did not end the run");
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.reportCount, 1);
        report = run.report;
    }
    QCOMPARE(server.requests().last(), stopAt);
    // Every page handled before the stop, and no trailer.
    QCOMPARE(visible(report), visible(handled));
}

void tst_Report::signalBesideAnAnswerStartsNoRequest_data()
{
    QTest::addColumn<bool>("fullErrors");

    QTest::newRow("page answered") << false;
    // Page 3 fails, and its line finds standard error a full pipe that nobody reads.
    QTest::newRow("page failing, standard error full") << true;
}

void tst_Report::signalBesideAnAnswerStartsNoRequest()
{
    QFETCH(bool, fullErrors);

    // The answer to page 3 and a signal wait for the program together: it is stopped before the
    // answer goes out, and goes on only once the signal is there too. Whichever it takes up
    // first, the run ends with the pages in hand and asks for no further page.
    SiteServer server;
    addSite(server);
    const QString together = pageUrl(3);
    if (fullErrors)
        server.addReply(together, SiteServer::Reply{SiteServer::response("cat", 404)});
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    QTemporaryDir pipeFolder;
    int reader = -1;
    if (fullErrors) {
        const QByteArray pipe = QFile::encodeName(pipeFolder.filePath(QStringLiteral("errors")));
        QVERIFY(::mkfifo(pipe.constData(), 0600) == 0);
        reader = ::open(pipe.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        const int filler = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK);
        QVERIFY(filler >= 0);
        const QByteArray line(64, 'x');
        while (::write(filler, line.constData(), std::size_t(line.size())) > 0) { }
        ::close(filler);
        process.setShellCommand("exec \"$0\" 2>'" + QString::fromUtf8(pipe) + "'");
    }
    bool stopped = false;
    connect(&server, &SiteServer::requested, this, [&](const QString &url) {
        if (url != together)
            return;
        stopped = signalProcess(process, SIGSTOP);
        // From the event loop, once the answer is on its way.
        QMetaObject::invokeMethod(
            this,
            [&process] {
                signalProcess(process, SIGTERM);
                signalProcess(process, SIGCONT);
            },
            Qt::QueuedConnection);
    });
    QVERIFY(process.start(pageUrl(0).toLatin1() + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(20000);
    if (reader >= 0)
        ::close(reader);
    QVERIFY2(stopped, "page 3 was never requested");
    QVERIFY2(run.finished, "the signal did not end the run");
    QVERIFY2(run.exitCode == 128 + SIGTERM, run.errors.constData());
    QCOMPARE(server.requests().last(), together);
    // Page 3's request went out while page 2 was handled, whose block the signal may have
    // found unwritten; page 3's comes after the signal, and is not written.
    QVERIFY2(run.report == siteBlocks(2) || run.report == siteBlocks(3),
             visible(run.report).constData());
}

void tst_Report::secondSignalEndsTheProcessAtOnce()
{
    // Two signals back to back: the second may come before the event loop handled the first, and
    // then ends the process at once, or find it gone. Either way the status is the signal's.
    // (No moment of a run keeps the first signal waiting any more, so the test cannot hold one.)
    HarvelinProcess process;
    const QByteArray fifo = QFile::encodeName(process.workingDirectory() + "/HarvelinConf.txt");
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    QVERIFY(process.launch(9));
    // Opening the writing end succeeds once the program opened the reading end, by which time
    // its signal handlers are in place. Kept open, so that its read waits.
    int writer = -1;
    QTRY_VERIFY_WITH_TIMEOUT((writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK)) >= 0,
                             30000);
    QTest::qWait(100);
    QVERIFY(signalProcess(process, SIGTERM));
    signalProcess(process, SIGTERM);
    const HarvelinRun run = process.waitForEnd(10000);
    ::close(writer);
    QVERIFY2(run.finished, "the second signal did not end the process");
    QCOMPARE(run.exitCode, 128 + SIGTERM);
}

void tst_Report::signalEndsTheStartWithinASecond_data()
{
    // A null configuration: the file is a pipe, and `written` is what its writer sends before
    // it falls silent, keeping the pipe open (null: nobody ever opens it).
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("configuration from a pipe nobody writes to") << QByteArray() << QByteArray();
    QTest::newRow("configuration from a pipe whose writer sent part of it")
        << QByteArray() << pageUrl(0).toLatin1() + "\n-1\nca";
    // Each is a pattern of its own, not a keyword (which takes no compiling), and takes some
    // tens of microseconds to compile: the signal comes early in seconds of it.
    QByteArray patterns = pageUrl(0).toLatin1() + "\n-1\n";
    for (int i = 0; i < 100000; ++i)
        patterns += "kw" + QByteArray::number(i).rightJustified(5, '0') + ".\n";
    QTest::newRow("100,000 patterns compiling") << patterns << QByteArray();
}

void tst_Report::signalEndsTheStartWithinASecond()
{
    QFETCH(QByteArray, configuration);
    QFETCH(QByteArray, written);

    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    const QDir folder(process.workingDirectory());
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("HarvelinConf.txt")));
    if (configuration.isNull())
        QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    else
        QVERIFY(writeFile(QFile::decodeName(fifo), configuration));
    QVERIFY(process.launch(server.serverPort()));
    int writer = -1;
    if (!written.isNull()) {
        writer = openPipeWriter(QFile::decodeName(fifo));
        QVERIFY2(writer >= 0, "the program never opened its configuration");
        QCOMPARE(::write(writer, written.constData(), std::size_t(written.size())),
                 ssize_t(written.size()));
    }
    // The report is created right before the configuration is read: the start is under way.
    QTRY_COMPARE_WITH_TIMEOUT(folder.entryList({QStringLiteral("HarvelinOutput_*")}).size(), 1,
                              30000);
    QTest::qWait(500);
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    QVERIFY(signalProcess(process, SIGTERM));
    const HarvelinRun run = process.waitForEnd(30000);
    const qint64 took = sinceSignal.elapsed();
    if (writer >= 0)
        ::close(writer);
    QVERIFY2(run.finished, "the signal did not end the run");
    QVERIFY2(took < signalEndMilliseconds,
             qPrintable(QStringLiteral("the run ended %1 ms after the signal").arg(took)));
    QVERIFY2(run.exitCode == 128 + SIGTERM, run.errors.constData());
    // Nothing is left behind: not even an empty report, and no request was made.
    QCOMPARE(run.reportCount, 0);
    QCOMPARE(server.requests(), QStringList());
}

void tst_Report::signalDuringAPageOfAMillionTextsKeepsWholeBlocks_data()
{
    // When the signal comes: so long after the large page's request (while the page arrives, is
    // scanned, is counted, its block is built and written), or as soon as the report holds the
    // large page's block (while the run makes ready to write its END), or the END itself.
    QTest::addColumn<int>("delay");
    QTest::addColumn<QString>("awaited");
    for (const int delay : {0, 300, 600, 900, 1200})
        QTest::newRow(qPrintable(QStringLiteral("%1 ms").arg(delay))) << delay << QString();
    QTest::newRow("block on disk") << 0 << "block";
    QTest::newRow("END on disk") << 0 << "END";
}

void tst_Report::signalDuringAPageOfAMillionTextsKeepsWholeBlocks()
{
    QFETCH(int, delay);
    QFETCH(QString, awaited);

    // A million distinct numbers of seven digits, so that their block is in page order.
    static const std::pair<QByteArray, QByteArray> made = [] {
        const int first = 1000000;
        const int texts = 1000000;
        std::pair<QByteArray, QByteArray> built;
        built.first.reserve(texts * 8);
        built.second.reserve(texts * 19);
        for (int number = first; number < first + texts; ++number) {
            built.first += QByteArray::number(number) + ' ';
            built.second += reportEntry(QByteArray::number(number), 1);
        }
        return built;
    }();
    const QByteArray &page = made.first;
    const QByteArray &entries = made.second;
    const QByteArray startBlock = reportBlock(pageUrl(0).toLatin1(),
                                              reportSection("cat", reportEntry("cat", 1))
                                                  + reportSection("\\d+", reportEntry("1", 1)));
    const QByteArray largeBlock =
        reportBlock(pageUrl(1).toLatin1(), reportSection("\\d+", entries));

    SiteServer server;
    server.addPage(pageUrl(0), "cat " + pageUrl(1).toLatin1());
    server.addPage(pageUrl(1), page);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QElapsedTimer sinceRequest;
    connect(&server, &SiteServer::requested, this, [&sinceRequest](const QString &url) {
        if (url == pageUrl(1))
            sinceRequest.start();
    });
    HarvelinProcess process;
    QVERIFY(process.start(pageUrl(0).toLatin1() + "\n1\ncat\n\\d+\n", server.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(sinceRequest.isValid(), 30000);
    QTest::qWait(int(qMax<qint64>(0, delay - sinceRequest.elapsed())));
    if (!awaited.isEmpty()) {
        const QDir folder(process.workingDirectory());
        const QString report =
            folder.filePath(folder.entryList({QStringLiteral("HarvelinOutput_*")}).value(0));
        const qint64 size = startBlock.size() + largeBlock.size()
            + (awaited == QLatin1String("END") ? reportTrailer.size() : 0);
        QDeadlineTimer deadline(30000);
        while (QFileInfo(report).size() < size && !deadline.hasExpired())
            QTest::qWait(1);
    }
    // The run may be over by now; then the signal finds no process, or one that is leaving.
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    signalProcess(process, SIGTERM);
    const HarvelinRun run = process.waitForEnd(30000);
    const qint64 took = sinceSignal.elapsed();
    QVERIFY2(run.finished, "the run did not end");

    const auto describe = [&run] {
        return QStringLiteral("status %1, a report of %2 bytes ending in \"%3\"; %4")
            .arg(run.exitCode)
            .arg(run.report.size())
            .arg(QString::fromLatin1(visible(run.report.right(30))), QString::fromUtf8(run.errors));
    };
    if (run.exitCode == 128 + SIGTERM) {
        QVERIFY2(
            took < signalEndMilliseconds,
            qPrintable(QStringLiteral("ended %1 ms after the signal; ").arg(took) + describe()));
        // Every block on disk is whole, and no END claims a finished run.
        QVERIFY2(run.report == startBlock || run.report == startBlock + largeBlock,
                 qPrintable(describe()));
        QVERIFY2(!run.errors.contains("Done:"), qPrintable(describe()));
        return;
    }
    // The signal came after the END: the run ended as it finished, in its own time, and said so.
    QVERIFY2(run.exitCode == 0, qPrintable(describe()));
    QVERIFY2(run.report == startBlock + largeBlock + reportTrailer, qPrintable(describe()));
    QVERIFY2(run.errors.contains("Done: requested 2, failed 0, links without a scheme 0 (each "
                                 "spent budget). Report: "
                                 + run.reportPath.toUtf8() + "\n"),
             qPrintable(describe()));
}

void tst_Report::signalDuringEndlessScanEndsTheRun()
{
    // "(a+)+\1b" over forty a's backtracks for longer than anyone waits, and its scan is cut only
    // after ten seconds: the scan runs on a worker while the window goes on handling events,
    // and a signal still ends the run at once.
    SiteServer server;
    server.addPage(pageUrl(0), "cat " + pageUrl(1).toLatin1());
    server.addPage(pageUrl(1), QByteArray(40, 'a'));
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    QVERIFY(process.start(pageUrl(0).toLatin1() + "\n-1\ncat\n(a+)+\\1b\n", server.serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 2, 30000);
    QTest::qWait(300);
    QVERIFY(signalProcess(process, SIGTERM));
    const HarvelinRun run = process.waitForEnd(20000);
    QVERIFY2(run.finished, "the run waited for the scan");
    QCOMPARE(run.exitCode, 128 + SIGTERM);
    QCOMPARE(visible(run.report),
             visible("Site: " + pageUrl(0).toLatin1() + "\n\nRegex: cat\ncat (1 times)\n\n\n"));
}

void tst_Report::takenNameIsNeverReplacedOrFollowed_data()
{
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("chosen");

    const QString name = QStringLiteral("HarvelinOutput_01.02.2026-03.04.05.006.txt");
    const QString second = QStringLiteral("HarvelinOutput_01.02.2026-03.04.05.006_2.txt");
    // "file:" an earlier report; "link:" a link to a file elsewhere; "dangling:" to nothing.
    QTest::newRow("earlier report") << QStringList{"file:" + name} << second;
    QTest::newRow("link to a file elsewhere") << QStringList{"link:" + name} << second;
    QTest::newRow("link to nothing") << QStringList{"dangling:" + name} << second;
    QTest::newRow("numbered name taken too")
        << QStringList{"file:" + name, "link:" + second}
        << QStringLiteral("HarvelinOutput_01.02.2026-03.04.05.006_3.txt");
}

void tst_Report::takenNameIsNeverReplacedOrFollowed()
{
    QFETCH(QStringList, taken);
    QFETCH(QString, chosen);

    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("precious.txt"));
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    ConfiguredDirectory directory("unreachable.test\n0\ncat\n");
    QVERIFY(directory.isValid());
    MainWindow window;
    QVERIFY(window.reportFile.isOpen());
    window.reportFile.close();
    QVERIFY(window.reportFile.remove());

    for (const QString &entry : qAsConst(taken)) {
        const QString kind = entry.section(QLatin1Char(':'), 0, 0);
        const QString name = entry.section(QLatin1Char(':'), 1);
        if (kind == QLatin1String("file")) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("earlier");
        } else {
            QVERIFY(QFile::link(kind == QLatin1String("link") ? target : target + ".gone", name));
        }
    }
    window.reportFile.setFileName(taken.first().section(QLatin1Char(':'), 1));
    QVERIFY(window.openReport());
    QCOMPARE(window.reportFile.fileName(), chosen);
    window.pageContent = "cat";
    QVERIFY(QMetaObject::invokeMethod(&window, "addResults", Qt::DirectConnection,
                                      Q_ARG(QString, QStringLiteral("http://x.test/"))));

    QFile written(chosen);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(),
             QByteArray("Site: http://x.test/\n\nRegex: cat\ncat (1 times)\n\n\n"));
    QFile untouched(target);
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(), QByteArray("precious"));
    QVERIFY(!QFileInfo::exists(target + ".gone"));
    for (const QString &entry : qAsConst(taken)) {
        if (entry.startsWith(QLatin1String("file:"))) {
            QFile earlier(entry.section(QLatin1Char(':'), 1));
            QVERIFY(earlier.open(QIODevice::ReadOnly));
            QCOMPARE(earlier.readAll(), QByteArray("earlier"));
        }
    }
}

void tst_Report::unwritableReportStopsTheRun_data()
{
    QTest::addColumn<QByteArray>("folderSize");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("read-only folder")
        << QByteArray("1m") << true << "Error: cannot create the report file."
        << QByteArray("Error: cannot create the report file ");
    // Each page's block is about 3 KB, so the report fills the folder after a few pages.
    QTest::newRow("folder fills during the crawl")
        << QByteArray("24k") << false << "Error: could not write the report file."
        << QByteArray("Error: could not write the report file ");
}

void tst_Report::unwritableReportStopsTheRun()
{
    QFETCH(QByteArray, folderSize);
    QFETCH(bool, readOnly);
    QFETCH(QString, label);
    QFETCH(QByteArray, reason);

    if (::geteuid() != 0)
        QSKIP("Mounting a small or read-only file system needs root.");
    MountedFolder folder(folderSize);
    QVERIFY2(folder.isMounted(), "mount -t tmpfs failed");

    SiteServer server;
    QByteArray links;
    const QByteArray longMatch(3000, 'x');
    for (int page = 1; page <= 40; ++page) {
        links += pageUrl(page).toLatin1() + ' ';
        server.addPage(pageUrl(page), longMatch);
    }
    server.addPage(pageUrl(0), longMatch + ' ' + links);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const EnvironmentChange proxy("http_proxy",
                                  "http://127.0.0.1:" + QByteArray::number(server.serverPort()));
    QVERIFY(writeFile(folder.path() + QStringLiteral("/HarvelinConf.txt"),
                      pageUrl(0).toLatin1() + "\n-1\nx+\n"));
    if (readOnly)
        QVERIFY2(folder.makeReadOnly(), "remount,ro failed");
    // Gone before the folder is unmounted, whatever the checks below do.
    const WorkingDirectory inFolder(folder.path());
    QVERIFY(inFolder.isValid());

    CapturedErrors errors;
    {
        MainWindow window;
        window.show();
        auto *shown = window.findChild<QLabel *>(QStringLiteral("labelStatus"));
        QTRY_COMPARE_WITH_TIMEOUT(shown->text(), label, 30000);
        // The failure is known: from here on the window starts no request. One it sent before,
        // early, while the failing page was scanned, may still wait in the server's socket; it
        // counts once the server has read it.
        QTRY_VERIFY_WITH_TIMEOUT(!server.holdsUnread(), 30000);
        const int requested = server.requests().size();
        QVERIFY(waitsForTheUser());
        QTRY_VERIFY_WITH_TIMEOUT(!server.holdsUnread(), 30000);
        QCOMPARE(server.requests().size(), requested);

        const QStringList reports =
            QDir(folder.path()).entryList({QStringLiteral("HarvelinOutput_*")}, QDir::Files);
        if (readOnly) {
            QCOMPARE(requested, 0);
            QCOMPARE(reports, QStringList());
        } else {
            // Every page handled before the failing one is on disk whole; of that page's block,
            // at most a part.
            QVERIFY(requested > 1);
            QCOMPARE(reports.size(), 1);
            QFile file(reports.first());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray onDisk = file.readAll();
            auto blockOf = [&longMatch](int page) {
                return reportBlock(pageUrl(page).toLatin1(),
                                   reportSection("x+", reportEntry(longMatch, 1)));
            };
            QByteArray whole;
            int failingPage = 0;
            while (onDisk.startsWith(whole + blockOf(failingPage)))
                whole += blockOf(failingPage++);
            // The last request may be the next page's, sent while the failing page was scanned.
            QVERIFY2(failingPage == requested - 1 || failingPage == requested - 2,
                     "a handled page's block is missing");
            const QByteArray failing = blockOf(failingPage);
            QVERIFY(failing.startsWith(onDisk.mid(whole.size())));
            QVERIFY(onDisk.size() - whole.size() < failing.size());
        }
    }
    const QByteArray said = errors.text();
    QVERIFY2(said.contains(reason + folder.path().toUtf8() + "/HarvelinOutput_"), said.constData());
    QVERIFY2(said.contains(readOnly ? "Read-only file system" : "No space left on device"),
             said.constData());
}

void tst_Report::reportThatIsGoneIsNoFinishedRun_data()
{
    // What happens to the report while page 3 is requested.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("status");

    QTest::newRow("nothing") << "" << 0;
    QTest::newRow("folder removed") << "remove folder" << 6;
    QTest::newRow("folder moved") << "move folder" << 6;
    QTest::newRow("report removed") << "remove report" << 6;
    QTest::newRow("report replaced by another file") << "replace report" << 6;
}

void tst_Report::reportThatIsGoneIsNoFinishedRun()
{
    QFETCH(QString, damage);
    QFETCH(int, status);

    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    const QString folder = process.workingDirectory();
    QTemporaryDir elsewhere;
    QString reportPath;
    connect(&server, &SiteServer::requested, this, [&](const QString &url) {
        if (url != pageUrl(3))
            return;
        const QStringList reports = QDir(folder).entryList({QStringLiteral("HarvelinOutput_*")});
        if (reports.size() != 1)
            return;
        reportPath = QDir(folder).absoluteFilePath(reports.first());
        if (damage == QLatin1String("remove folder"))
            QDir(folder).removeRecursively();
        else if (damage == QLatin1String("move folder"))
            QDir().rename(folder, elsewhere.filePath(QStringLiteral("moved")));
        else if (damage == QLatin1String("remove report"))
            QFile::remove(reportPath);
        else if (damage == QLatin1String("replace report")
                 && QFile::rename(reportPath, reportPath + ".old"))
            writeFile(reportPath, "another");
    });
    QVERIFY(process.start(pageUrl(0).toLatin1() + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(!reportPath.isEmpty(), "page 3 was never requested");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    if (status == 0) {
        // Done: names the report where it is, whatever folder the run was started from.
        QVERIFY2(run.errors.endsWith("Report: " + reportPath.toUtf8() + "\n"),
                 run.errors.constData());
        QCOMPARE(visible(run.report), visible(siteBlocks(pageCount) + reportTrailer));
        return;
    }
    QVERIFY2(run.errors.contains("Error: the report file " + reportPath.toUtf8()
                                 + " is no longer there: it was removed, moved or replaced "
                                   "during the run.\n"),
             run.errors.constData());
    QVERIFY2(!run.errors.contains("Done:"), run.errors.constData());
    // What took the report's name is left as it was.
    if (damage == QLatin1String("replace report")) {
        QFile replacement(reportPath);
        QVERIFY(replacement.open(QIODevice::ReadOnly));
        QCOMPARE(replacement.readAll(), QByteArray("another"));
    }
}

QTEST_MAIN(tst_Report)
#include "tst_report.moc"
