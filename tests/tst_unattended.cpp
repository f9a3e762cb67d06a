#include "fixtures.h"
#include "harvelinrun.h"
#include "reporttext.h"
#include "siteserver.h"

#include <QTcpServer>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// The program where no person watches it: started from cron or a script, over ssh without a
// display, with closed standard streams or a standard error nobody reads. Every run ends by
// itself, and its exit status says how.
class tst_Unattended : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void crawlsWithoutAnyDisplay();
    // Qt Test pairs a slot ending in _data with the test of the same name and runs that test once
    // for each row. Renaming one of the two without the other would leave the test without its
    // rows.
    void errorStatesEndTheRunWithTheirStatus_data();
    void errorStatesEndTheRunWithTheirStatus();
    void oversizedConfigurationFromAPipeIsReadUpToTheBound();
    void fileSizeLimitFailsTheWriteWithItsReason_data();
    void fileSizeLimitFailsTheWriteWithItsReason();
    void closedStandardStreamsLeaveTheCrawlWhole_data();
    void closedStandardStreamsLeaveTheCrawlWhole();
    void argumentsOtherThanQtsOwnAreRefused_data();
    void argumentsOtherThanQtsOwnAreRefused();
    void mostNegativeBudgetNeverRunsOut();
    void blockedStandardErrorYieldsToOneSignal();
    void inputsThatAreNoFilesAreBoundedOrRefused_data();
    void inputsThatAreNoFilesAreBoundedOrRefused();
    void settingsAreDecimal_data();
    void settingsAreDecimal();
    void answersThatCannotBeWrittenFail_data();
    void answersThatCannotBeWrittenFail();
    void platformThatCannotStartEndsWithItsStatus_data();
    void platformThatCannotStartEndsWithItsStatus();
    void nulByteIsToldOncePerLine_data();
    void nulByteIsToldOncePerLine();
};

namespace {

// The objects here are initialised in the order in which they stand, and siteRequests is built
// from this one, so it has to come first.
const QByteArray start = "http://u.test/i.html";

// The start page links two pages. The first fails, so standard error has a line to write while
// the crawl has more to do.
void addSite(SiteServer &server)
{
    // No page is added for gone.html, which is what makes its request fail. The word "cat" occurs
    // once here and twice on the second page, so the counts in the report tell the two pages
    // apart.
    server.addPage(QString::fromLatin1(start), "cat http://u.test/gone.html http://u.test/a.html");
    server.addPage("http://u.test/a.html", "cat cat");
}

// The whole report of a crawl of this site with the pattern "cat": one block for each page that
// could be read, in the order of the crawl, then the trailer. The failed page has no block; it
// shows in the requests and on standard error only.
QByteArray siteReport()
{
    return reportBlock(start, reportSection("cat", reportEntry("cat", 1)))
        + reportBlock("http://u.test/a.html", reportSection("cat", reportEntry("cat", 2)))
        + reportTrailer;
}

// Compared as a list, so the order counts as well: the start page, then its links as they stand in
// the text. The failing page is in it because it is asked for like the others.
const QStringList siteRequests{QString::fromLatin1(start), "http://u.test/gone.html",
                               "http://u.test/a.html"};

} // namespace

// Qt Test calls this slot by its name before the first test. Signal handling belongs to the whole
// process, so both settings hold for all tests that follow.
void tst_Unattended::initTestCase()
{
    // A suite started under nohup would hand its programs an ignored SIGTERM, which they keep.
    std::signal(SIGTERM, SIG_DFL);
    // A pipe whose reader has gone fails the write here; it must not end the suite.
    std::signal(SIGPIPE, SIG_IGN);
}

void tst_Unattended::crawlsWithoutAnyDisplay()
{
    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    // Each of the three could bring a window system back: the first names a platform outright, the
    // other two would pass on the display of the desktop the suite happens to run on.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        process.removeEnvironment(QString::fromLatin1(name));
    QVERIFY(process.start(start + "\n-1\ncat\n", server.serverPort()));
    // The limit is in milliseconds. It turns a program that waits for ever into a failed check
    // instead of a suite that hangs.
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(server.requests(), siteRequests);
    QCOMPARE(visible(run.report), visible(siteReport()));
    // One line says why there is no window, and nothing of Qt's own search for a display.
    QVERIFY2(run.errors.startsWith(
                 "No display: running without a window (Qt's offscreen platform).\nFailed: "),
             run.errors.constData());
    QVERIFY2(!run.errors.contains("qt.qpa"), run.errors.constData());
}

void tst_Unattended::errorStatesEndTheRunWithTheirStatus_data()
{
    // A null array, as opposed to an empty one, stands for no configuration file at all. The test
    // asks isNull() for that reason.
    QTest::addColumn<QByteArray>("configuration");
    // "": the process's own folder; "read-only", "full": a small file system, as root only.
    QTest::addColumn<QString>("folder");
    // Each stage has its own number, so a script can tell the causes apart without reading the
    // text: 3 for no configuration, 4 for one that cannot be used, 5 for a report that cannot be
    // created, 6 for one that cannot be written to its end.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<int>("reports");

    // These are 28 bytes. The row that is too large adds 1048576 - 28 + 1 = 1048549 line ends and
    // so comes to 1048577 bytes.
    const QByteArray good = start + "\n-1\ncat\n";
    QTest::newRow("configuration missing")
        << QByteArray() << QString() << 3
        << QByteArray("Error: file HarvelinConf.txt dosen't exist. (") << 0;
    QTest::newRow("pattern invalid")
        << start + "\n-1\ncat\n(dog\n"
        << QString() << 4
        << QByteArray("Error: line 4 of HarvelinConf.txt, \"(dog\", is not a valid regular "
                      "expression: Mismatched '(' and ')' in regular expression\n")
        << 0;
    // One byte past the bound, in short pattern lines that would each cost a compiled pattern.
    QTest::newRow("configuration too large")
        << good + QByteArray(1024 * 1024 - good.size() + 1, '\n') << QString() << 4
        << QByteArray("Error: HarvelinConf.txt is larger than 1048576 bytes") << 0;
    // The configuration is written while the folder still takes files, and the folder turns
    // read-only before the launch. Reading therefore works, and creating the report is the first
    // thing to fail.
    QTest::newRow("report cannot be created")
        << good << "read-only" << 5 << QByteArray("Error: cannot create the report file ") << 0;
    // Each page's block is about 3 KB, so the report fills the folder after a few pages.
    QTest::newRow("report cannot be written")
        << start + "\n-1\nx+\n"
        << "full" << 6 << QByteArray("Error: could not write the report file ") << 1;
}

void tst_Unattended::errorStatesEndTheRunWithTheirStatus()
{
    QFETCH(QByteArray, configuration);
    QFETCH(QString, folder);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    QFETCH(int, reports);

    if (!folder.isEmpty() && ::geteuid() != 0)
        QSKIP("Mounting a small or read-only file system needs root.");
    // Declared before the process so that it is destroyed after it: the process object works in
    // this folder and must not outlive it.
    std::unique_ptr<MountedFolder> mounted;
    HarvelinProcess process;
    if (!folder.isEmpty()) {
        mounted = std::make_unique<MountedFolder>(folder == QLatin1String("full") ? "24k" : "1m");
        QVERIFY2(mounted->isMounted(), "mount -t tmpfs failed");
        process.setWorkingDirectory(mounted->path());
    }

    SiteServer server;
    QByteArray links;
    // With the pattern "x+" each page gives one match of 3000 bytes. The start page and its 40
    // links make 41 pages and 123000 bytes of matches, about five times the 24 KiB of the small
    // file system, so the space runs out well before the links do.
    const QByteArray longMatch(3000, 'x');
    for (int page = 1; page <= 40; ++page) {
        const QByteArray url = "http://u.test/" + QByteArray::number(page) + ".html";
        links += url + ' ';
        server.addPage(QString::fromLatin1(url), longMatch);
    }
    server.addPage(QString::fromLatin1(start), longMatch + ' ' + links);
    QVERIFY(server.listen(QHostAddress::LocalHost));

    // The order matters here: the file has to be written before the remount below, which would
    // refuse it.
    if (!configuration.isNull())
        QVERIFY(writeFile(process.workingDirectory() + "/HarvelinConf.txt", configuration));
    if (folder == QLatin1String("read-only"))
        QVERIFY2(mounted->makeReadOnly(), "remount,ro failed");
    // launch() is given the port but no configuration, unlike start(), so the folder holds just
    // what was put there above. That keeps the missing configuration missing.
    QVERIFY(process.launch(server.serverPort()));
    // Without a window to close, waiting would be for ever.
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "the program waited for a user who is not there");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    QVERIFY2(run.errors.contains(error), run.errors.constData());
    // Only the full folder leaves a report, cut off where the space ended. The other rows have to
    // fail before the crawl begins, which the empty list of requests shows.
    QCOMPARE(run.reportCount, reports);
    if (reports == 0)
        QCOMPARE(server.requests(), QStringList());
    else
        QVERIFY2(run.errors.contains("No space left on device"), run.errors.constData());
    // A run that stopped this way did not finish: no summary claims it did.
    QVERIFY2(!run.errors.contains("Done:"), run.errors.constData());
}

void tst_Unattended::oversizedConfigurationFromAPipeIsReadUpToTheBound()
{
    // A pipe has no size to judge it by: the program must stop reading at the bound.
    SiteServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    const QByteArray fifo = QFile::encodeName(process.workingDirectory() + "/HarvelinConf.txt");
    // The pipe has to be in place before the launch, or the program would find no configuration
    // and end with status 3.
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    QVERIFY(process.launch(server.serverPort()));
    int writer = -1;
    // Opening a pipe for writing without blocking fails as long as nobody has it open for reading.
    // The attempt is repeated until the program has opened its configuration; a blocking open
    // would hang the suite if it never did.
    QTRY_VERIFY_WITH_TIMEOUT((writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK)) >= 0,
                             30000);
    // Twice the bound, in lines of a thousand bytes; writing stops when the program stops reading.
    const QByteArray line = start + QByteArray(1000 - start.size(), 'a') + '\n';
    // A line is 1001 bytes with its line end, and 2097152 / 1001 gives 2095 lines. With the 24
    // bytes in front that makes 2097119 bytes, far more than the program may take.
    const QByteArray configuration =
        start + "\n-1\n" + line.repeated(2 * 1024 * 1024 / line.size());
    qint64 written = 0;
    QDeadlineTimer deadline(30000);
    // A write takes as many bytes as the pipe has room for, hence the running count. With the pipe
    // full it fails and is tried again a millisecond later; once the program has closed its end it
    // fails with EPIPE, which is the expected way out. The deadline covers a program that neither
    // reads on nor closes.
    while (written < configuration.size() && !deadline.hasExpired()) {
        const ssize_t now = ::write(writer, configuration.constData() + written,
                                    std::size_t(configuration.size() - written));
        if (now > 0)
            written += now;
        else if (errno == EPIPE)
            break;
        else
            QTest::qWait(1);
    }
    ::close(writer);
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "the program waited for a user who is not there");
    QVERIFY2(run.exitCode == 4, run.errors.constData());
    QVERIFY2(run.errors.contains("Error: HarvelinConf.txt is larger than 1048576 bytes"),
             run.errors.constData());
    // The count includes bytes that lie in the pipe unread, and a Linux pipe holds 65536 by
    // default, so the program cannot be held to the bound exactly. With twice that as allowance
    // the limit is 1179648 bytes, still well below the 2097119 on offer.
    QVERIFY2(written <= 1024 * 1024 + 2 * 65536, qPrintable(QString::number(written)));
    QCOMPARE(server.requests(), QStringList());
    QCOMPARE(run.reportCount, 0);
}

void tst_Unattended::fileSizeLimitFailsTheWriteWithItsReason_data()
{
    QTest::addColumn<QByteArray>("page");
    // ulimit -f, in KiB.
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("status");

    // The block around an empty match, so its size is what the report adds to the page's own text.
    // If it is h bytes, a page of 4096 - 3 - h letters gives a block of 4093 bytes. Taking the
    // size from here keeps the rows right if the report's layout changes.
    const QByteArray head = reportBlock(start, reportSection("x+", reportEntry("", 1)));
    // Written in one piece, past what Qt buffers: the system cuts the write short first.
    QTest::newRow("cut inside a block of 40 KB") << QByteArray(40000, 'x') << 20 << 6;
    // The block fills the limit but for three bytes: only the trailer goes past it.
    QTest::newRow("cut in the trailer") << QByteArray(4096 - 3 - head.size(), 'x') << 4 << 6;
    // Two letters fewer leave five bytes for the trailer instead of three, and it fits. This row
    // shows that the limit alone does not make a run fail.
    QTest::newRow("room for all") << QByteArray(4096 - 5 - head.size(), 'x') << 4 << 0;
}

void tst_Unattended::fileSizeLimitFailsTheWriteWithItsReason()
{
    QFETCH(QByteArray, page);
    QFETCH(int, limit);
    QFETCH(int, status);

    SiteServer server;
    server.addPage(QString::fromLatin1(start), page);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    // The limit is set in the shell and inherited through exec. Writing past it also raises
    // SIGXFSZ, which ends a process by default, so status 6 and a message can only come from a
    // program that outlives the signal and sees the write fail.
    process.setShellCommand(QStringLiteral("ulimit -f %1 && exec \"$0\"").arg(limit));
    QVERIFY(process.start(start + "\n0\nx+\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "the program waited for a user who is not there");
    QVERIFY2(run.exitCode == status, run.errors.constData());

    // The pattern "x+" takes the whole page as a single match, so the complete report is known in
    // advance, and the cut one can be compared with it.
    const QByteArray whole =
        reportBlock(start, reportSection("x+", reportEntry(page, 1))) + reportTrailer;
    if (status == 0) {
        QCOMPARE(run.report, whole);
        QVERIFY2(run.errors.contains("Done: requested 1"), run.errors.constData());
        return;
    }
    // Everything up to the limit reached the file, and the system's reason reached the user.
    QCOMPARE(run.report.size(), limit * 1024);
    // Together with the size this says that the file holds exactly the first 20480 or 4096 bytes
    // of the full report, with nothing lost, repeated or out of order before the cut.
    QVERIFY(whole.startsWith(run.report));
    QVERIFY2(run.errors.contains("Error: could not write the report file " + run.reportPath.toUtf8()
                                 + ": File too large\n"),
             run.errors.constData());
    QVERIFY2(!run.errors.contains("Done:"), run.errors.constData());
}

void tst_Unattended::closedStandardStreamsLeaveTheCrawlWhole_data()
{
    // A shell command that receives the program as $0. The form "2>&-" closes the descriptor
    // outright, which is not the same as sending it to /dev/null.
    QTest::addColumn<QString>("command");
    QTest::newRow("standard output and error closed") << "exec \"$0\" >&- 2>&-";
    QTest::newRow("standard error closed") << "exec \"$0\" 2>&-";
    QTest::newRow("all three closed") << "exec \"$0\" <&- >&- 2>&-";
}

void tst_Unattended::closedStandardStreamsLeaveTheCrawlWhole()
{
    QFETCH(QString, command);

    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    // A newly opened file or socket gets the lowest free descriptor. With 0, 1 or 2 closed, the
    // report or a connection could take that number, and messages meant for standard error would
    // end up in it. That is why both the requests and the full report are compared below.
    process.setShellCommand(command);
    QVERIFY(process.start(start + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    // Standard error is closed in each row, so there is no error text worth showing if this fails.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(server.requests(), siteRequests);
    QCOMPARE(visible(run.report), visible(siteReport()));
}

void tst_Unattended::argumentsOtherThanQtsOwnAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");

    QTest::newRow("unknown long option") << QStringList{"--nonsense"} << 2;
    QTest::newRow("unknown short option") << QStringList{"-x"} << 2;
    QTest::newRow("an argument the program takes none of") << QStringList{"HarvelinConf.txt"} << 2;
    // Qt's own options are Qt's business: the run goes on.
    QTest::newRow("Qt's own -platform") << QStringList{"-platform", "offscreen"} << 0;
    // Qt would pass over the option without a word, and the run would start on a platform
    // nobody chose.
    QTest::newRow("-platform without its value") << QStringList{"-platform"} << 2;
    // Qt accepts its options with one dash or two, so a missing value has to be noticed in this
    // spelling as well.
    QTest::newRow("--style without its value") << QStringList{"--style"} << 2;
}

void tst_Unattended::argumentsOtherThanQtsOwnAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);

    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    process.setArguments(arguments);
    QVERIFY(process.start(start + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the program did not end by itself");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    if (status == 0) {
        QCOMPARE(visible(run.report), visible(siteReport()));
        return;
    }
    // The message comes first and the usage after it on a line of its own. A refusal must also
    // happen before any work, so neither a report nor a request may exist.
    QVERIFY2(run.errors.startsWith("harvelin: ") && run.errors.contains("\nUsage: "),
             run.errors.constData());
    QCOMPARE(run.reportCount, 0);
    QCOMPARE(server.requests(), QStringList());
}

void tst_Unattended::mostNegativeBudgetNeverRunsOut()
{
    // The budget's count cannot go below its lowest value, and does not wrap to the highest.
    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // This is -2^31, the lowest value of a 32-bit int, where counting down by one more would
    // overflow. Both links must still be followed, as they are with -1.
    const HarvelinRun run = runHarvelin(start + "\n-2147483648\ncat\n", server.serverPort());
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(server.requests(), siteRequests);
    QCOMPARE(visible(run.report), visible(siteReport()));
}

void tst_Unattended::blockedStandardErrorYieldsToOneSignal()
{
    // Standard error is a pipe of one page that nobody reads, and failure lines fill it: how
    // many depends on how the system counts its room (here, one).
    const int pages = 500;
    SiteServer server;
    QByteArray links;
    for (int page = 0; page < pages; ++page)
        links += "http://u.test/gone" + QByteArray::number(page) + ".html ";
    server.addPage(QString::fromLatin1(start), links);
    QVERIFY(server.listen(QHostAddress::LocalHost));

    QTemporaryDir directory;
    const QByteArray pipe = QFile::encodeName(directory.filePath(QStringLiteral("errors")));
    QVERIFY(::mkfifo(pipe.constData(), 0600) == 0);
    const int reader = ::open(pipe.constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);

    // The program waits for room in the pipe before each line, and so does this end: once it
    // finds none, nor will the program, for nobody reads.
    const int probe = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK);
    QVERIFY(probe >= 0);
    const auto hasRoom = [probe] {
        pollfd room = {probe, POLLOUT, 0};
        return ::poll(&room, 1, 0) != 0;
    };
    QVERIFY(hasRoom());

    HarvelinProcess process;
    process.setShellCommand("exec \"$0\" 2>'" + QString::fromUtf8(pipe) + "'");
    QVERIFY(process.start(start + "\n-1\ncat\n", server.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(!hasRoom(), 60000);
    // The line that filled the pipe came after its page's answer, so that page's request has
    // been read; the request of the next page may follow, sent early, and its line then waits.
    const int seen = server.requests().size();
    QVERIFY2(seen > 1 && seen < pages, qPrintable(QStringLiteral("%1 requests").arg(seen)));

    QVERIFY(::kill(pid_t(process.processId()), SIGTERM) == 0);
    const HarvelinRun run = process.waitForEnd(20000);
    ::close(probe);
    ::close(reader);
    QVERIFY2(run.finished, "one signal did not end the run");
    QCOMPARE(run.exitCode, 128 + SIGTERM);
    // The crawl waited for room: no request after the one that may have been sent early.
    QVERIFY2(server.requests().size() <= seen + 1,
             qPrintable(QStringLiteral("%1 requests, %2 when the pipe was full")
                            .arg(server.requests().size())
                            .arg(seen)));
}

void tst_Unattended::inputsThatAreNoFilesAreBoundedOrRefused_data()
{
    // "pipe written whole", "pipe falling silent": the configuration is a pipe whose writer
    // sends all of it, or a part and then nothing. "device": it is /dev/zero, which never ends.
    // "start page pipe", "start page device": the start URL names such a file.
    QTest::addColumn<QString>("setup");
    // A linked page that fails leaves the status at 0, as the first row shows; a start page that
    // fails makes it 1, although a report with its trailer is still written.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");
    // Null: no report is left behind.
    QTest::addColumn<QByteArray>("report");

    QTest::newRow("configuration from a pipe, written whole")
        << "pipe written whole" << 0 << QByteArray("Failed: http://u.test/gone.html")
        << siteReport();
    // The expected text begins in the middle of a path, since the folder in front of it is the
    // process's own and not known here.
    QTest::newRow("configuration from a pipe that falls silent")
        << "pipe falling silent" << 3
        << QByteArray("/HarvelinConf.txt) for 1 s; no request was made.\n") << QByteArray();
    QTest::newRow("configuration from an endless device")
        << "device" << 4 << QByteArray("Error: HarvelinConf.txt is larger than 1048576 bytes")
        << QByteArray();
    QTest::newRow("start page from a pipe")
        << "start page pipe" << 1 << QByteArray("/page.html (not requested: not a regular file)\n")
        << reportTrailer;
    QTest::newRow("start page from a device")
        << "start page device" << 1
        << QByteArray("Failed: file:///dev/zero (not requested: not a regular file)\n")
        << reportTrailer;
}

void tst_Unattended::inputsThatAreNoFilesAreBoundedOrRefused()
{
    QFETCH(QString, setup);
    QFETCH(int, status);
    QFETCH(QByteArray, error);
    QFETCH(QByteArray, report);

    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    // One second in place of the usual 60 keeps the silent pipe's row short. It is also the "1 s"
    // in that row's expected message.
    process.setEnvironment(QStringLiteral("HARVELIN_IDLE_SECONDS"), QStringLiteral("1"));
    const QDir folder(process.workingDirectory());
    const QString configuration = folder.filePath(QStringLiteral("HarvelinConf.txt"));
    const QString page = folder.filePath(QStringLiteral("page.html"));
    const QByteArray good = start + "\n-1\ncat\n";
    // This covers both setups whose names begin with "pipe". The start page cases begin with other
    // words and must not match, since they need an ordinary configuration file.
    if (setup.startsWith(QLatin1String("pipe")))
        QVERIFY(::mkfifo(QFile::encodeName(configuration).constData(), 0600) == 0);
    else if (setup == QLatin1String("device"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), configuration));
    else if (setup == QLatin1String("start page pipe"))
        QVERIFY(::mkfifo(QFile::encodeName(page).constData(), 0600) == 0
                && writeFile(configuration, QUrl::fromLocalFile(page).toEncoded() + "\n0\ncat\n"));
    else
        QVERIFY(writeFile(configuration, "file:///dev/zero\n0\ncat\n"));
    QVERIFY(process.launch(server.serverPort()));

    int writer = -1;
    if (setup.startsWith(QLatin1String("pipe"))) {
        writer = openPipeWriter(configuration);
        QVERIFY2(writer >= 0, "the program never opened its configuration");
        // Both texts are short enough for an empty pipe to take in one write. Closing the writer
        // tells the program that the input is complete. For the silent pipe it stays open until
        // the run has ended, as closing it sooner would give an end of file and not the silence to
        // be tested.
        const QByteArray sent = setup == QLatin1String("pipe written whole") ? good : start;
        QCOMPARE(::write(writer, sent.constData(), std::size_t(sent.size())), ssize_t(sent.size()));
        if (setup == QLatin1String("pipe written whole"))
            ::close(writer);
    }
    const HarvelinRun run = process.waitForEnd(30000);
    if (setup == QLatin1String("pipe falling silent"))
        ::close(writer);
    QVERIFY2(run.finished, "the program waited for good");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    QVERIFY2(run.errors.contains(error), run.errors.constData());
    if (report.isNull()) {
        QCOMPARE(run.reportCount, 0);
        QCOMPARE(server.requests(), QStringList());
    } else {
        QCOMPARE(visible(run.report), visible(report));
    }
}

void tst_Unattended::settingsAreDecimal_data()
{
    // Given to both HARVELIN_IDLE_SECONDS and HARVELIN_SCAN_SECONDS.
    QTest::addColumn<QByteArray>("value");
    // A refused value brings a warning, and the run goes on with the defaults; it does not end the
    // program.
    QTest::addColumn<bool>("refused");
    // Whether the run waits for both cuts, to see how many seconds the value gave.
    QTest::addColumn<bool>("cut");

    // Read as octal, "010" would be 8, so the cuts must name 10 s. For the scan 10 s is also the
    // default, and only the missing warning shows that the value was taken and not replaced.
    QTest::newRow("leading zero: ten, not eight") << QByteArray("010") << false << true;
    // Neither octal nor anything else: nine.
    QTest::newRow("leading zero before a 9") << QByteArray("09") << false << false;
    QTest::newRow("hexadecimal") << QByteArray("0x3") << true << false;
    QTest::newRow("a sign") << QByteArray("+3") << true << false;
}

void tst_Unattended::settingsAreDecimal()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, refused);
    QFETCH(bool, cut);

    SiteServer server;
    QByteArray configuration = start + "\n-1\ncat\n";
    if (cut) {
        // The second page backtracks until its scan is cut; the third is asked for while it is
        // scanned, and never answered: both cuts run side by side.
        server.addPage(QString::fromLatin1(start),
                       "http://u.test/a.html http://u.test/silent.html");
        // There is no "b" on the page, so the pattern cannot match, yet a run of 40 letters can be
        // divided into groups in 2^39 ways. Trying them would take far longer than the ten seconds
        // allowed.
        server.addPage("http://u.test/a.html", QByteArray(40, 'a'));
        server.addReply("http://u.test/silent.html",
                        SiteServer::Reply{QByteArray(), SiteServer::Reply::Hang});
        configuration = start + "\n-1\n(a+)+\\1b\n";
    } else {
        addSite(server);
    }
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    for (const char *name : {"HARVELIN_IDLE_SECONDS", "HARVELIN_SCAN_SECONDS"})
        process.setEnvironment(QString::fromLatin1(name), QString::fromLatin1(value));
    QVERIFY(process.start(configuration, server.serverPort()));
    const HarvelinRun run = process.waitForEnd(60000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    // Comparing with the flag checks both directions: a refused value must give both warnings, an
    // accepted one neither.
    for (const QByteArray &warning :
         {QByteArray("Warning: HARVELIN_IDLE_SECONDS must be a whole number of seconds from 1 to "
                     "86400; waiting 60 s instead.\n"),
          QByteArray("Warning: HARVELIN_SCAN_SECONDS must be a whole number of seconds from 1 to "
                     "86400; cutting scans after 10 s instead.\n")})
        QVERIFY2(run.errors.contains(warning) == refused, run.errors.constData());
    if (!cut) {
        QCOMPARE(visible(run.report), visible(siteReport()));
        return;
    }
    QVERIFY2(
        run.errors.contains("Failed: http://u.test/a.html (scan of pattern 1 cut after 10 s)\n"),
        run.errors.constData());
    QVERIFY2(run.errors.contains(
                 "Failed: http://u.test/silent.html (aborted after 10 s without data)\n"),
             run.errors.constData());
}

void tst_Unattended::answersThatCannotBeWrittenFail_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("--version to a full disk")
        << "--version"
        << ">/dev/full" << 1
        << QByteArray("harvelin: could not write the version: No space left on device\n");
    QTest::newRow("--help to a full disk")
        << "--help"
        << ">/dev/full" << 1
        << QByteArray("harvelin: could not write the help: No space left on device\n");
    // A closed standard output is /dev/null by the time anything is written.
    QTest::newRow("--version to a closed output") << "--version"
                                                  << ">&-" << 0 << QByteArray();
}

void tst_Unattended::answersThatCannotBeWrittenFail()
{
    QFETCH(QString, argument);
    QFETCH(QString, output);
    QFETCH(int, status);
    QFETCH(QByteArray, error);

    HarvelinProcess process;
    // Here "$@" is needed besides "$0" to hand on the argument set below. The redirection belongs
    // to the program, since exec replaces the shell.
    process.setShellCommand("exec \"$0\" \"$@\" " + output);
    process.setArguments({argument});
    // No server is running and the port is 0: the program should answer the option and end without
    // requesting anything.
    QVERIFY(process.start(start + "\n0\ncat\n", 0));
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "no answer");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    // Compared in full, not searched, so any further line on standard error fails the test. For
    // the closed output that means no message at all.
    QCOMPARE(run.errors, error);
    QCOMPARE(run.reportCount, 0);
}

void tst_Unattended::platformThatCannotStartEndsWithItsStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    // QT_QPA_PLATFORM; empty: unset.
    QTest::addColumn<QString>("platform");
    // DISPLAY; empty: unset; "silent": a server that takes the connection and says nothing.
    QTest::addColumn<QString>("display");
    // A platform that was asked for and cannot start ends the run with 7. Only where nothing was
    // chosen may the program go on without a window, so the same silent display gives 7 in one row
    // and 0 in the next.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("error");

    const QByteArray cannotStart =
        "harvelin: the window system could not be started; nothing was done.\n";
    // The environment names a platform that works, so status 7 also shows that the command line
    // takes precedence over it.
    QTest::newRow("no such platform") << QStringList{"-platform", "bogus"} << "offscreen"
                                      << "" << 7 << cannotStart;
    QTest::newRow("X11 chosen, no display") << QStringList() << "xcb"
                                            << "" << 7 << cannotStart;
    QTest::newRow("X11 chosen, a display that never answers")
        << QStringList() << "xcb"
        << "silent" << 7
        << QByteArray(" does not answer (nothing in 3 s); the chosen platform cannot start, "
                      "nothing was done.\n");
    QTest::newRow("nothing chosen, a display that never answers")
        << QStringList() << ""
        << "silent" << 0
        << QByteArray(" does not answer (nothing in 3 s): running without a window (Qt's "
                      "offscreen platform).\n");
}

void tst_Unattended::platformThatCannotStartEndsWithItsStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(QString, display);
    QFETCH(int, status);
    QFETCH(QByteArray, error);

    // Display N is served on TCP port 6000 + N; the first free one is taken, and never answered.
    QTcpServer silent;
    // Numbers 50 to 99 are tried, that is ports 6050 to 6099. For rows without a silent display
    // the loop's first condition fails and nothing listens.
    int number = 50;
    while (display == QLatin1String("silent") && number < 100
           && !silent.listen(QHostAddress::LocalHost, quint16(6000 + number)))
        ++number;
    if (display == QLatin1String("silent")) {
        QVERIFY2(silent.isListening(), "no free port for a display");
        // The address in front of the number makes the client connect over TCP. With ":50" alone
        // it would look for a local socket, where this server does not listen.
        display = QStringLiteral("127.0.0.1:%1").arg(number);
    }

    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    HarvelinProcess process;
    // Removed in each row, so that a Wayland session around the suite cannot serve as a display
    // the row does not mention.
    process.removeEnvironment(QStringLiteral("WAYLAND_DISPLAY"));
    if (platform.isEmpty())
        process.removeEnvironment(QStringLiteral("QT_QPA_PLATFORM"));
    else
        process.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (display.isEmpty())
        process.removeEnvironment(QStringLiteral("DISPLAY"));
    else
        process.setEnvironment(QStringLiteral("DISPLAY"), display);
    process.setArguments(arguments);
    QVERIFY(process.start(start + "\n-1\ncat\n", server.serverPort()));
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "the start waited for good");
    QVERIFY2(run.exitCode == status, run.errors.constData());
    QVERIFY2(run.errors.contains(error), run.errors.constData());
    if (status == 0) {
        QCOMPARE(visible(run.report), visible(siteReport()));
        return;
    }
    QCOMPARE(run.reportCount, 0);
    QCOMPARE(server.requests(), QStringList());
}

void tst_Unattended::nulByteIsToldOncePerLine_data()
{
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QByteArray>("warnings");
    QTest::addColumn<QByteArray>("report");

    const auto warning = [](int line) {
        return "Warning: line " + QByteArray::number(line)
            + " of HarvelinConf.txt holds a NUL byte; the line ends there.\n";
    };
    const QByteArray cat = reportBlock(start, reportSection("cat", reportEntry("cat", 1)));
    const QByteArray ca = reportBlock(start, reportSection("ca", reportEntry("ca", 1)));
    QTest::newRow("none") << start + "\n0\ncat\n" << QByteArray() << cat;
    // The text holds NUL bytes, at which an ordinary conversion from a C string would stop; hence
    // bytes(). The character after "\0" must not be a digit from 0 to 7, or the compiler would
    // read it as part of the escape.
    QTest::newRow("line 1") << start + bytes("\0junk\n0\ncat\n") << warning(1) << cat;
    QTest::newRow("line 3") << start + bytes("\n0\nca\0t\n") << warning(3) << ca;
    // The third line is cut to the pattern "ca", which occurs once on the start page, so the
    // expected report names "ca" and not "cat".
    QTest::newRow("lines 1 and 3")
        << start + bytes("\0junk\n0\nca\0t\n") << warning(1) + warning(3) << ca;
    QTest::newRow("two in one line") << start + bytes("\0a\0b\n0\ncat\n") << warning(1) << cat;
}

void tst_Unattended::nulByteIsToldOncePerLine()
{
    QFETCH(QByteArray, configuration);
    QFETCH(QByteArray, warnings);
    QFETCH(QByteArray, report);

    SiteServer server;
    addSite(server);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const HarvelinRun run = runHarvelin(configuration, server.serverPort());
    QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
    // The line means what stands before the byte: that URL is requested, that pattern used.
    QCOMPARE(server.requests(), QStringList{QString::fromLatin1(start)});
    QCOMPARE(visible(run.report), visible(report + reportTrailer));
    // Nothing may come before the warnings, and they stand in line order. With no warnings
    // expected this check passes for any text, so the count that follows is what catches a warning
    // too many.
    QVERIFY2(run.errors.startsWith(warnings), run.errors.constData());
    QCOMPARE(run.errors.count("NUL byte"), warnings.count("NUL byte"));
}

// The class with Q_OBJECT is defined in this source file, so the code moc generates for it has to
// be included here, after the definition.
QTEST_MAIN(tst_Unattended)
#include "tst_unattended.moc"
