#include "fixtures.h"
#include "harvelinrun.h"
#include "mainwindow.h"
#include "reporttext.h"
#include "siteserver.h"

#include <QDateTime>
#include <QLabel>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <memory>

// The window reads and writes its files in the working directory, so each test runs in a
// fresh one.
class tst_Window : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void configurationValues_data();
    void configurationValues();
    void windowAsSeen();
    void metaObjectHasTheFiveSlots();
    void missingConfigurationShowsErrorAndCreatesNoReport();
    void reportIsNamedForStartUpTime();
    void endWritesTrailerAloneWhenNothingMatched();
    void closingEarlyKeepsWrittenBlocksWithoutTrailer();
    void closingTheWindowEndsTheEventLoopWithZero();
    void executableEndsByItselfWithZero();
    void helpAndVersionNeedNoWindow_data();
    void helpAndVersionNeedNoWindow();
    void everyLabelTextFits_data();
    void everyLabelTextFits();

private:
    void writeConfiguration(const QByteArray &bytes);
    QStringList reportFiles() const { return directory->reports(); }
    QByteArray readReport() const { return directory->report(); }

    // Holds a directory from init() to cleanup() and is null outside that span, so the helpers
    // above, which dereference it unchecked, may be called from a running test but not from a
    // _data() function.
    std::unique_ptr<ConfiguredDirectory> directory;
};

void tst_Window::init()
{
    // The assignment builds the new directory before it would drop an old one. Because cleanup()
    // has already emptied the pointer, two directories don't exist at the same time.
    directory = std::make_unique<ConfiguredDirectory>();
    QVERIFY(directory->isValid());
}

void tst_Window::cleanup()
{
    directory.reset();
}

void tst_Window::writeConfiguration(const QByteArray &bytes)
{
    // By default a failing QVERIFY returns from this helper alone: the test is marked as failed,
    // but its caller carries on with the next statement.
    QVERIFY(directory->writeConfiguration(bytes));
}

void tst_Window::configurationValues_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("startUrl");
    QTest::addColumn<int>("budget");
    QTest::addColumn<QStringList>("patterns");

    // Start URLs without a scheme never reach the network, so no test waits on one.
    QTest::newRow("empty file") << QByteArray() << QString() << 0 << QStringList();
    QTest::newRow("url line only") << QByteArray("aa.test\n") << "aa.test" << 0 << QStringList();
    QTest::newRow("url without line feed")
        << QByteArray("aa.test") << "aa.test" << 0 << QStringList();
    QTest::newRow("budget of letters")
        << QByteArray("aa.test\nten\n") << "aa.test" << 0 << QStringList();
    // The empty line still counts as the budget line, so the budget is 0 and "cat" on line three
    // is the first pattern, not a misplaced number.
    QTest::newRow("empty budget line")
        << QByteArray("aa.test\n\ncat\n") << "aa.test" << 0 << QStringList{"cat"};
    // 2147483648 does not fit in an int. The expected result is 0, as for text that is no number,
    // not a wrapped negative value or the nearest limit.
    QTest::newRow("budget one past the largest")
        << QByteArray("aa.test\n2147483648\n") << "aa.test" << 0 << QStringList();
    QTest::newRow("largest budget")
        << QByteArray("aa.test\n2147483647\n") << "aa.test" << 2147483647 << QStringList();
    QTest::newRow("negative budget")
        << QByteArray("aa.test\n-2\n") << "aa.test" << -2 << QStringList();
    QTest::newRow("seven") << QByteArray("aa.test\n7\ncat\ndog\n") << "aa.test" << 7
                           << QStringList{"cat", "dog"};
    QTest::newRow("crlf line ends") << QByteArray("aa.test\r\n7\r\ncat\r\ndog\r\n") << "aa.test"
                                    << 7 << QStringList{"cat", "dog"};
    QTest::newRow("last pattern without line feed")
        << QByteArray("aa.test\n1\ncat\ndog") << "aa.test" << 1 << QStringList{"cat", "dog"};
    // The file's final line feed adds no pattern, but a blank line is an empty pattern.
    QTest::newRow("blank pattern line") << QByteArray("aa.test\n1\ncat\n\ndog\n") << "aa.test" << 1
                                        << QStringList{"cat", "", "dog"};
    // The first line feed after "cat" ends that line and the second ends an empty one, which gives
    // two patterns.
    QTest::newRow("blank line at the end")
        << QByteArray("aa.test\n1\ncat\n\n") << "aa.test" << 1 << QStringList{"cat", ""};
    // Spaces belong to the URL and to the patterns, while the number is read in spite of them: " 3
    // " gives 3.
    QTest::newRow("spaces kept at both ends")
        << QByteArray(" aa.test  \n 3 \n a b \n") << " aa.test  " << 3 << QStringList{" a b "};
    // The text after a NUL is dropped up to the line feed, not to the end of the file: "c\0at"
    // gives "c", and the budget line after the first cut line is still found.
    QTest::newRow("nul cuts a line")
        << bytes("aa.test\0junk\n4\0\nc\0at\n") << "aa.test" << 4 << QStringList{"c"};
    // A hex escape takes in every hex digit that follows it. "\xaf" ends here because "v" is not
    // one; a letter from a to f in that place would become part of the escape.
    QTest::newRow("utf-8 text") << QByteArray("aa.test/caf\xc3\xa9\n1\nna\xc3\xafve\n")
                                << "aa.test/café" << 1 << QStringList{"naïve"};
}

void tst_Window::configurationValues()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, startUrl);
    QFETCH(int, budget);
    QFETCH(QStringList, patterns);

    writeConfiguration(file);
    MainWindow window;
    QCOMPARE(window.startUrl, startUrl);
    QCOMPARE(window.requestsLeft, budget);
    QCOMPARE(window.patterns, patterns);
    QVERIFY(!window.configFile.isOpen());
    // The run started: the report exists and the start URL is in flight.
    QCOMPARE(reportFiles().size(), 1);
    QCOMPARE(window.fetcher.waiting(), 1);
}

void tst_Window::windowAsSeen()
{
    writeConfiguration("aa.test\n0\n");
    MainWindow window;
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("Harvelin"));
    QCOMPARE(window.size(), QSize(619, 36));
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));

    auto *central = window.findChild<QWidget *>(QStringLiteral("centralWidget"));
    QVERIFY(central);
    QCOMPARE(window.centralWidget(), central);
    auto *label = window.findChild<QLabel *>(QStringLiteral("labelStatus"));
    QVERIFY(label);
    QCOMPARE(label->parentWidget(), central);
    QCOMPARE(label->geometry(), QRect(0, 0, 621, 31));
    QCOMPARE(label->font().pointSize(), 16);
    QCOMPARE(label->text(), QStringLiteral("Please wait..."));
    // menuBar() would create a menu bar when there is none, so the check asks menuWidget(), which
    // just reports what is there.
    QVERIFY(!window.menuWidget());
}

void tst_Window::metaObjectHasTheFiveSlots()
{
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(meta.className(), "MainWindow");
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
    // propertyCount() includes inherited properties and propertyOffset() is the number inherited,
    // so equal values mean that the class adds none of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());

    const QList<QByteArray> expected = {"doRequests()", "addResults(QString)", "addUrls(int)",
                                        "end()", "checkSite(QString)"};
    // The same subtraction leaves the methods declared by the class itself. A new signal or slot
    // changes this count, and so does a default argument, for which moc adds a second, shorter
    // signature.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // Own methods are numbered from methodOffset() in the order of their declaration, so index
        // 0 must be doRequests(). Reordering the slots in the header fails this loop even when
        // nothing else changes.
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(method.methodSignature(), expected.at(i));
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
    }
    QCOMPARE(meta.method(meta.indexOfMethod("checkSite(QString)")).returnType(),
             int(QMetaType::Bool));
}

void tst_Window::missingConfigurationShowsErrorAndCreatesNoReport()
{
    MainWindow window;
    window.show();
    auto *label = window.findChild<QLabel *>(QStringLiteral("labelStatus"));
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("Error: file HarvelinConf.txt dosen't exist."));
    QCOMPARE(label->font().pointSize(), 16);
    QCOMPARE(window.windowTitle(), QStringLiteral("Harvelin"));
    QCOMPARE(window.fetcher.waiting(), 0);
    QVERIFY(window.startUrl.isEmpty());
    QVERIFY(window.patterns.isEmpty());
    QTest::qWait(50);
    QCOMPARE(reportFiles(), QStringList());
}

void tst_Window::reportIsNamedForStartUpTime()
{
    writeConfiguration("aa.test\n0\n");
    // The two clock readings enclose the constructor, so the time in the file name has to lie
    // between them, with one millisecond of tolerance at the lower end.
    const QDateTime before = QDateTime::currentDateTime();
    MainWindow window;
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList files = reportFiles();
    QCOMPARE(files.size(), 1);
    const QRegularExpression name(
        QStringLiteral(R"(^HarvelinOutput_(\d\d\.\d\d\.\d{4}-\d\d\.\d\d\.\d\d\.\d{3})\.txt$)"));
    const QRegularExpressionMatch match = name.match(files.first());
    QVERIFY2(match.hasMatch(), qPrintable(files.first()));
    // In this format MM is the month and mm the minute, and hh counts to 23 because no AM/PM mark
    // is present. The zzz part keeps the milliseconds, without which the stamp could fall before
    // the first reading.
    const QDateTime stamp =
        QDateTime::fromString(match.captured(1), QStringLiteral("dd.MM.yyyy-hh.mm.ss.zzz"));
    QVERIFY(stamp.isValid());
    QVERIFY(stamp >= before.addMSecs(-1) && stamp <= after);
    QCOMPARE(window.reportFile.fileName(), files.first());
}

void tst_Window::endWritesTrailerAloneWhenNothingMatched()
{
    writeConfiguration("aa.test\n0\ncat\n");
    MainWindow window;
    // The slot is private, so it is called by name. A direct connection runs it before
    // invokeMethod() returns, and the result is false if no slot of that name and signature
    // exists.
    QVERIFY(QMetaObject::invokeMethod(&window, "end", Qt::DirectConnection));
    QVERIFY(!window.reportFile.isOpen());
    QCOMPARE(readReport(), QByteArray("\nEND\n"));
}

void tst_Window::closingEarlyKeepsWrittenBlocksWithoutTrailer()
{
    writeConfiguration("aa.test\n5\ncat\n");
    const QByteArray block = "Site: http://one.test/\n\nRegex: cat\ncat (2 times)\n\n\n";
    {
        MainWindow window;
        // Page text is put in by hand, so the slot has something to search without a download.
        // "cat" occurs twice in it, which gives the "(2 times)" in the expected block; the second
        // page has no match and must add nothing, not even its address.
        window.pageContent = "cat dog cat";
        QVERIFY(QMetaObject::invokeMethod(&window, "addResults", Qt::DirectConnection,
                                          Q_ARG(QString, QStringLiteral("http://one.test/"))));
        window.pageContent = "no match here";
        QVERIFY(QMetaObject::invokeMethod(&window, "addResults", Qt::DirectConnection,
                                          Q_ARG(QString, QStringLiteral("http://two.test/"))));
        // The block is on disk as soon as it is written, before the window is gone.
        QCOMPARE(readReport(), block);
    }
    QCOMPARE(readReport(), block);
}

void tst_Window::closingTheWindowEndsTheEventLoopWithZero()
{
    // A server that never answers keeps the start page in flight until the window closes.
    SiteServer server;
    server.addReply("http://quiet.test/", SiteServer::Reply{QByteArray(), SiteServer::Reply::Hang});
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // Must come before the window, whose constructor sends the first request. Being a named
    // object, it lives until the test returns, and locals are destroyed in reverse order: first
    // the window, then this setting, then the server.
    const EnvironmentChange proxy("http_proxy",
                                  "http://127.0.0.1:" + QByteArray::number(server.serverPort()));
    writeConfiguration("http://quiet.test/\n-1\n");
    MainWindow window;
    window.show();
    // A timer of 0 fires once exec() is running. Closing the window directly here would happen
    // before the loop starts, and exec() would then have no last window whose closing ends it.
    QTimer::singleShot(0, &window, &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
    // The report exists but is empty: no page was completed, and closing the window does not write
    // the trailer that end() writes.
    QCOMPARE(readReport(), QByteArray());
}

void tst_Window::executableEndsByItselfWithZero()
{
    // A start page read from a file has no links, so the run ends right after it.
    HarvelinProcess process;
    const QString page = process.workingDirectory() + QStringLiteral("/start.html");
    QVERIFY(writeFile(page, "cat cat"));
    const QByteArray url = QUrl::fromLocalFile(page).toEncoded();
    // The budget of 3 is not used up, so it is the lack of links that ends the run, and the
    // trailer expected below shows that it ended in the regular way.
    QVERIFY(process.start(url + "\n3\ncat\n", 0));
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "the run did not end by itself");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(run.report,
             reportBlock(url, reportSection("cat", reportEntry("cat", 2))) + reportTrailer);
}

void tst_Window::helpAndVersionNeedNoWindow_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QByteArray>("answer");

    // The answer is compared as a prefix of the output. For the version it is the whole line with
    // its line feed, so extra text after the number fails, while for the help it is just the
    // opening word.
    const QByteArray version = "harvelin " + QByteArray(harvelinVersion) + "\n";
    QTest::newRow("--version") << "--version" << version;
    QTest::newRow("-v") << "-v" << version;
    QTest::newRow("--help") << "--help" << QByteArray("Usage: ");
    QTest::newRow("-h") << "-h" << QByteArray("Usage: ");
}

void tst_Window::helpAndVersionNeedNoWindow()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, answer);

    // A configuration is there, so a window would start a run and leave a report; and there is
    // no display of any kind.
    HarvelinProcess process;
    // The test's own environment may name a platform or display that the process would inherit.
    // With one left in place, a program that set up its window first could still answer, and the
    // test would not notice.
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        process.removeEnvironment(QString::fromLatin1(name));
    process.setArguments({argument});
    QVERIFY(process.start("aa.test\n0\n", 0));
    const HarvelinRun run = process.waitForEnd(30000);
    QVERIFY2(run.finished, "no answer");
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QVERIFY2(run.output.startsWith(answer), run.output.constData());
    // Picks out the two help arguments: "--help" and "-h" contain an h, "--version" and "-v" do
    // not.
    if (argument.contains(QLatin1Char('h')))
        QVERIFY2(run.output.contains("HarvelinConf.txt") && run.output.contains("--version"),
                 run.output.constData());
    // Nothing else was said: not even that there is no display.
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(run.reportCount, 0);
}

void tst_Window::everyLabelTextFits_data()
{
    // A null configuration writes no file at all.
    QTest::addColumn<bool>("shownByWindow");
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QString>("text");

    QTest::newRow("waiting") << true << QByteArray("aa.test\n0\n") << "Please wait...";
    QTest::newRow("no configuration")
        << true << QByteArray() << "Error: file HarvelinConf.txt dosen't exist.";
    QByteArray manyLines = "aa.test\n0\n";
    for (int i = 0; i < 99997; ++i)
        manyLines += "a\n";
    QTest::newRow("invalid pattern on line 100000")
        << true << manyLines + "(\n"
        << "Error: line 100000 of HarvelinConf.txt is invalid.";
    // The longest line number a configuration can reach in practice: ten digits.
    QTest::newRow("invalid pattern, longest line number")
        << false << QByteArray() << "Error: line 2147483647 of HarvelinConf.txt is invalid.";
    QTest::newRow("budget, widest number") << false << QByteArray() << "-2147483648";
    QTest::newRow("report not created")
        << false << QByteArray() << "Error: cannot create the report file.";
    QTest::newRow("report not written")
        << false << QByteArray() << "Error: could not write the report file.";
    QTest::newRow("report gone") << false << QByteArray() << "Error: the report file is gone.";
    QTest::newRow("configuration not read")
        << false << QByteArray() << "Error: HarvelinConf.txt could not be read.";
    // The first two lines take 10 bytes, so the file is 10 bytes longer than one mebibyte.
    QTest::newRow("configuration too large")
        << true << QByteArray("aa.test\n0\n") + QByteArray(1024 * 1024, '\n')
        << "Error: HarvelinConf.txt is too large.";
}

// The window is 619 pixels wide and the label has no layout: a longer text is cut off unseen.
void tst_Window::everyLabelTextFits()
{
    QFETCH(bool, shownByWindow);
    QFETCH(QByteArray, configuration);
    QFETCH(QString, text);

    // Tests for null, not for empty: an empty but non-null array would create an empty file, which
    // is a valid configuration and would not bring up the missing-file error.
    if (!configuration.isNull())
        writeConfiguration(configuration);
    MainWindow window;
    window.show();
    auto *label = window.findChild<QLabel *>(QStringLiteral("labelStatus"));
    QVERIFY(label);
    // Rows with false hold texts that this test does not provoke. They are just measured in the
    // label's font, while the window shows its missing-file error.
    if (shownByWindow)
        QCOMPARE(label->text(), text);
    const int width = QFontMetrics(label->font()).horizontalAdvance(text);
    // Compares with the window's 619 pixels, not with the label's 621, because the label reaches
    // two pixels past the window's right edge.
    QVERIFY2(width <= window.width(),
             qPrintable(QStringLiteral("\"%1\" is %2 pixels wide").arg(text).arg(width)));
}

// Widgets need a QApplication, which this macro creates before it runs the tests. The include
// after it brings in the moc output, needed because the Q_OBJECT class is declared in a source
// file and not in a header.
QTEST_MAIN(tst_Window)
#include "tst_window.moc"
