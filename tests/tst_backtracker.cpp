#include "matchspans.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

Q_DECLARE_METATYPE(std::string)

// The backtracker: the library's depth-first walk for patterns with back-references, on the
// heap; a scan cut by its budget keeps the matches found before the cut.
class tst_Backtracker : public QObject {
    Q_OBJECT

private slots:
    void backReferencesMatchAsTheLibrary_data();
    void backReferencesMatchAsTheLibrary();
    void scanCutAfterItsTimeKeepsEarlierMatches();
    void cancelledScanEndsAtOnce();
    void attemptTooDeepForMemoryIsCut();
    void backtrackingCapHoldsForScansTogether();
    void longRunNeedsNoStack();
};

void tst_Backtracker::backReferencesMatchAsTheLibrary_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("alphabet");

    QTest::newRow("repeated word") << "(\\w+) \\1" << std::string("ab ");
    QTest::newRow("group in a loop") << "(?:(a)|b)+\\1" << std::string("ab");
    QTest::newRow("last iteration counts") << "(a|b)+\\1" << std::string("abc");
    QTest::newRow("skipped group fails") << "(a)?b\\1?c" << std::string("abc");
    QTest::newRow("empty group") << "(a*)b\\1" << std::string("ab");
    QTest::newRow("two groups") << "(a)(b)?\\2\\1" << std::string("ab");
    QTest::newRow("nested groups") << "((a)b)+\\2\\1" << std::string("ab");
    QTest::newRow("lazy group") << "(a+?)\\1+" << std::string("ab");
    QTest::newRow("counted group") << "(a|b){2}\\1" << std::string("ab");
    QTest::newRow("reference in a loop") << "(a)(?:\\1b)*" << std::string("ab");
    QTest::newRow("reference repeated") << "(ab|a)\\1{2,}" << std::string("ab");
    // Groups set in a lookahead stay set when the walk backtracks past it.
    QTest::newRow("group from a lookahead") << "(?=(a+))a*b\\1" << std::string("ab");
    QTest::newRow("group from a failed branch's lookahead")
        << "(?:(?=(\\w))x|\\w)\\1" << std::string("ax");
    QTest::newRow("group from a negative lookahead") << "(?:(?!(a))x|\\w)\\1" << std::string("ax");
    QTest::newRow("reference in a lookahead") << "(\\w)(?=\\1)" << std::string("aab");
    QTest::newRow("reference at the end") << "(b)\\1$" << std::string("ab");
    QTest::newRow("caret and reference") << "^(a)\\1" << std::string("ab");
    QTest::newRow("boundary and reference") << "\\b(\\w)\\1\\b" << std::string("ab ");
    QTest::newRow("empty loop with reference") << "(a*)*\\1b" << std::string("ab");
    QTest::newRow("multi-digit reference")
        << "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10" << std::string("abcdefghij");
}

void tst_Backtracker::backReferencesMatchAsTheLibrary()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, alphabet);

    const pagescan::Pattern compiled(pattern);
    const auto program = matchspans::program(pattern);
    QVERIFY(compiled.backtracks());
    std::vector<std::string> pages = matchspans::pages(alphabet, 150, 30, qHash(pattern));
    // The pages for the last row must spell its ten letters.
    if (alphabet.size() == 10) {
        for (std::string &page : pages)
            page += "xabcdefghijjabcdefghija";
    }
    const QString differences = matchspans::differencesOnPages(pages, compiled, *program);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

namespace {

// Backtracks for much longer than any test waits over a run of a's with no b: every way of
// splitting the run among the iterations is tried.
const QString endless = QStringLiteral("(a+)+\\1b|c");

} // namespace

void tst_Backtracker::scanCutAfterItsTimeKeepsEarlierMatches()
{
    const std::string page = "c c c " + std::string(40, 'a') + " c";
    const pagescan::Pattern compiled(endless);
    std::vector<std::size_t> found;
    pagescan::ScanBudget budget(std::chrono::milliseconds(200), nullptr);
    const pagescan::ScanEnd end = compiled.search(
        page,
        [&](const char *first, const char *) { found.push_back(std::size_t(first - page.data())); },
        budget);
    QCOMPARE(int(end), int(pagescan::ScanEnd::TimedOut));
    // The matches before the run of a's, which are the library's first matches.
    QCOMPARE(found, std::vector<std::size_t>({0, 2, 4}));
}

void tst_Backtracker::cancelledScanEndsAtOnce()
{
    const std::string page = "c " + std::string(40, 'a');
    const pagescan::Pattern compiled(endless);
    std::atomic<bool> cancel{false};
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.store(true);
    });
    pagescan::ScanBudget budget(std::chrono::hours(1), &cancel);
    std::size_t found = 0;
    const pagescan::ScanEnd end = compiled.search(
        page, [&found](const char *, const char *) { ++found; }, budget);
    canceller.join();
    QCOMPARE(int(end), int(pagescan::ScanEnd::Cancelled));
    QCOMPARE(found, std::size_t(1));
}

void tst_Backtracker::attemptTooDeepForMemoryIsCut()
{
    // Each byte the repeated group takes leaves choices to come back to; 16 MB of them in one
    // attempt are more than one scan may hold.
    std::string page;
    while (page.size() < (std::size_t(16) << 20))
        page += "ab";
    page += "c";
    const pagescan::Pattern compiled(QStringLiteral("(a|b)*c\\1"));
    pagescan::ScanBudget budget;
    std::size_t found = 0;
    const pagescan::ScanEnd end = compiled.search(
        page, [&found](const char *, const char *) { ++found; }, budget);
    QCOMPARE(int(end), int(pagescan::ScanEnd::TooDeep));
    QCOMPARE(found, std::size_t(0));
}

void tst_Backtracker::backtrackingCapHoldsForScansTogether()
{
    // One match whose attempt holds the choices of 5 MB taken by a repeated group: within the
    // cap alone, more than it together with another such scan.
    std::string page;
    while (page.size() < (std::size_t(5) << 20))
        page += "ab";
    page += "cb";
    const pagescan::Pattern compiled(QStringLiteral("(a|b)*c\\1"));
    QVERIFY(compiled.backtracks());

    // The first scan stops in its match, its choices still held, until the second is done.
    std::promise<void> holding;
    std::promise<void> release;
    std::size_t heldByOne = 0;
    std::size_t firstFound = 0;
    pagescan::ScanEnd firstEnd = pagescan::ScanEnd::Cancelled;
    std::thread first([&] {
        pagescan::ScanBudget budget;
        firstEnd = compiled.search(
            page,
            [&](const char *, const char *) {
                ++firstFound;
                heldByOne = pagescan::Backtracker::sharedCapHeld();
                holding.set_value();
                release.get_future().wait();
            },
            budget);
    });
    holding.get_future().wait();
    pagescan::ScanBudget budget;
    std::size_t secondFound = 0;
    const pagescan::ScanEnd secondEnd = compiled.search(
        page, [&secondFound](const char *, const char *) { ++secondFound; }, budget);
    release.set_value();
    first.join();

    QVERIFY(heldByOne > pagescan::maxBacktrackingBytes / 2);
    QVERIFY(heldByOne <= pagescan::maxBacktrackingBytes);
    QCOMPARE(int(firstEnd), int(pagescan::ScanEnd::Finished));
    QCOMPARE(firstFound, std::size_t(1));
    QCOMPARE(int(secondEnd), int(pagescan::ScanEnd::TooDeep));
    QCOMPARE(secondFound, std::size_t(0));
    // Each scan gives back what it held: alone, the same scan finishes.
    QCOMPARE(pagescan::Backtracker::sharedCapHeld(), std::size_t(0));
    pagescan::ScanBudget alone;
    std::size_t aloneFound = 0;
    QCOMPARE(int(compiled.search(
                 page, [&aloneFound](const char *, const char *) { ++aloneFound; }, alone)),
             int(pagescan::ScanEnd::Finished));
    QCOMPARE(aloneFound, std::size_t(1));
}

void tst_Backtracker::longRunNeedsNoStack()
{
    // One match over 64 MB: a repeat of one byte class is walked as a run, whatever its length.
    const std::string page = " " + std::string(std::size_t(64) << 20, 'w') + "=w";
    const pagescan::Pattern compiled(QStringLiteral("(\\w)\\w*=\\1"));
    QVERIFY(compiled.backtracks());
    QCOMPARE(matchspans::pattern(page, compiled), matchspans::Spans({{1, page.size()}}));
}

QTEST_APPLESS_MAIN(tst_Backtracker)
#include "tst_backtracker.moc"
