#include "matchspans.h"

#include <QtTest>

#include <atomic>
#include <chrono>

Q_DECLARE_METATYPE(std::string)

// The linear matcher: the library's matches for every pattern without back-references, on
// pages of any length, without recursion; and a scan that stops when told to.
class tst_LinearMatcher : public QObject {
    Q_OBJECT

private slots:
    void matchesAsTheLibraryOnRandomPages_data();
    void matchesAsTheLibraryOnRandomPages();
    void longMatchesNeedNoStack_data();
    void longMatchesNeedNoStack();
    void shapesThatOnceStalledMatchAsTheLibrary_data();
    void shapesThatOnceStalledMatchAsTheLibrary();
    void longAttemptAfterShortOnesHandedOver();
    void cutScanKeepsTheFirstMatches();
    void cancelledScanEnds();
    void visitSetTakesEachVisitOnce_data();
    void visitSetTakesEachVisitOnce();
    void knownDeathsHoldPastTheInputOnly();
};

void tst_LinearMatcher::matchesAsTheLibraryOnRandomPages_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("alphabet");
    QTest::addColumn<std::string>("sample");

    // Realistic patterns with groups, next to bytes they can and cannot match; every other page
    // also holds the sample, a match the alphabet alone would rarely spell.
    QTest::newRow("phone with group")
        << "(\\d{3}) \\d{3}-\\d{4}" << std::string("0123 -9( )") << std::string("555 010-2030");
    QTest::newRow("attribute") << "<a href=\"([^\"]*)\"" << std::string("<a href=\"x\"> ")
                               << std::string("<a href=\"/a b\"");
    QTest::newRow("scheme alternatives")
        << "(https?|ftp)://[^ ]+" << std::string("htpsf:/ x") << std::string("https://a/b");
    QTest::newRow("optional group") << "(\\+\\d+ )?\\d{3}" << std::string("+12 3") << std::string();
    QTest::newRow("e-mail with groups") << "([a-z0-9._]+)@([a-z]+)\\.com"
                                        << std::string("ab.@com_1") << std::string("a.b@shop.com");
    // Priorities: alternatives from the left, greedy and lazy repeats in the library's order.
    QTest::newRow("alternatives in a loop") << "(a|ab|b)*c" << std::string("abc") << std::string();
    QTest::newRow("lazy loop") << "(a|b)*?b" << std::string("ab ") << std::string();
    QTest::newRow("counted lazy group") << "(?:ab|a){1,3}?b" << std::string("ab") << std::string();
    QTest::newRow("nested repeats") << "(a+|b)+c" << std::string("abc") << std::string();
    // Repeats whose body can match empty, entered at most twice at one position.
    QTest::newRow("empty loop, lazy") << "(?:a*?)*b?" << std::string("ab") << std::string();
    QTest::newRow("empty loops nested") << "(?:(?:a|)*)*b" << std::string("ab") << std::string();
    QTest::newRow("empty alternative loop") << "(a|)+?b" << std::string("ab") << std::string();
    QTest::newRow("optional in a loop") << "(?:a?b?)*c" << std::string("abc") << std::string();
    // Conditions inside groups and loops.
    QTest::newRow("caret in a loop") << "(?:^a|b)+" << std::string("ab") << std::string();
    QTest::newRow("boundaries in a loop")
        << "(?:\\b\\w|-)+" << std::string("ab- ") << std::string();
    QTest::newRow("dollar in a group") << "(a|b$)+" << std::string("ab") << std::string();
    QTest::newRow("lookahead in a loop")
        << "(?:(?=a)\\w|b)+" << std::string("abc") << std::string();
    QTest::newRow("negative lookahead") << "\\w+(?!\\w|@)" << std::string("ab@ ") << std::string();
    QTest::newRow("lookahead with a loop")
        << "(?=[a-z]*@)\\w+" << std::string("ab@1 ") << std::string();
    QTest::newRow("nested lookaheads") << "a(?=(?!b)\\w)" << std::string("abc") << std::string();
    QTest::newRow("caret in a lookahead") << "(?:a|b)(?=^a)" << std::string("ab") << std::string();
    QTest::newRow("boundary in a lookahead")
        << "\\w*(?=\\bx)" << std::string("ax ") << std::string();
    QTest::newRow("boundary in a nested lookahead")
        << "a*(?=(?=\\b)\\w)" << std::string("ab ") << std::string();
    QTest::newRow("lookahead in a lookahead's loop")
        << "(?=(?:(?=a)\\w)+b)\\w" << std::string("ab") << std::string();
    // The first attempt's lone thread runs over bytes where later attempts would join it;
    // they do not, their lookaheads seeing the byte before them.
    QTest::newRow("first attempt alone on a run")
        << "[a-z]+@x(?=\\By)" << std::string("ab@xy") << std::string("ab@xy");
    QTest::newRow("first attempt alone through states")
        << "(?:ab)+@x(?=\\By)" << std::string("ab@xy") << std::string("abab@xy");
    // A higher-priority thread outlives a match of a lower one, again and again.
    QTest::newRow("thread outlives a match") << "[a-z]*#|a" << std::string("ab#") << std::string();
    QTest::newRow("group outlives a match")
        << "(?:\\w+\\.)+x|\\w" << std::string("ab.x") << std::string();
}

void tst_LinearMatcher::matchesAsTheLibraryOnRandomPages()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, alphabet);
    QFETCH(std::string, sample);

    const pagescan::Pattern compiled(pattern);
    const auto program = matchspans::program(pattern);
    QVERIFY2(!compiled.backtracks(), "the pattern went to the backtracker");
    const QString differences = matchspans::differencesOnPages(
        matchspans::pages(alphabet, 120, 60, qHash(pattern), sample), compiled, *program);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void tst_LinearMatcher::longMatchesNeedNoStack_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("before");
    QTest::addColumn<std::string>("filler");
    QTest::addColumn<std::string>("after");
    QTest::addColumn<int>("outside");

    // Each page is before + 64 MB of filler + after, and its one match leaves out `outside`
    // bytes at each end: the library would recurse once or more per byte of it.
    QTest::newRow("dot star over one line")
        << ".*" << std::string("\n") << std::string("x") << std::string("\n") << 1;
    QTest::newRow("title around a long text") << "<title>[^<]*</title>" << std::string("<<title>")
                                              << std::string("t") << std::string("</title>>") << 1;
    QTest::newRow("repeated group")
        << "(?:.)*" << std::string("\n") << std::string("x") << std::string("\n") << 1;
    QTest::newRow("alternatives in a repeated group")
        << "(a|b)*c" << std::string("x") << std::string("ab") << std::string("cx") << 1;
    QTest::newRow("lazy group up to a lookahead")
        << "(?:\\w|-)+?(?=;)\\W" << std::string(";") << std::string("w-") << std::string(";;") << 1;
}

void tst_LinearMatcher::longMatchesNeedNoStack()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, before);
    QFETCH(std::string, filler);
    QFETCH(std::string, after);
    QFETCH(int, outside);

    std::string page = before;
    page.reserve((std::size_t(64) << 20) + 16);
    while (page.size() < (std::size_t(64) << 20))
        page += filler;
    page += after;
    const pagescan::Pattern compiled(pattern);
    QVERIFY(!compiled.backtracks());
    QCOMPARE(matchspans::pattern(page, compiled),
             matchspans::Spans({{std::size_t(outside), page.size() - std::size_t(outside)}}));
}

void tst_LinearMatcher::shapesThatOnceStalledMatchAsTheLibrary_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("page");

    // Quadratic or worse for a backtracker over a run of letters; the library finishes on these
    // short runs, and the benchmark shows the long ones.
    const std::string letters(300, 'a');
    QTest::newRow("star then byte") << "[a-z]*@x" << letters + "@x" + letters;
    QTest::newRow("words around an at") << "\\w*@\\w+" << letters + "@" + letters + " " + letters;
    QTest::newRow("nested plus") << "(a+)+b" << letters.substr(0, 20) + "b" + letters.substr(0, 18);
    QTest::newRow("overlapping alternatives")
        << "(a|aa)*b" << letters.substr(0, 22) + "b" + letters.substr(0, 20);
    QTest::newRow("thread outlives each match") << "[a-z]*#|a" << letters + "#" + letters;
}

void tst_LinearMatcher::shapesThatOnceStalledMatchAsTheLibrary()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, page);

    const pagescan::Pattern compiled(pattern);
    QVERIFY(!compiled.backtracks());
    const QString differences =
        matchspans::differences(page, compiled, *matchspans::program(pattern));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void tst_LinearMatcher::longAttemptAfterShortOnesHandedOver()
{
    // Short matches are walked by the walk that remembers failures; the attempt over the long
    // run reaches past what it can remember and is handed to the simulation, which goes on
    // from there to the page's end. The simulation alone is the reference: it has differential
    // tests of its own, and the library cannot take the long run.
    std::string page;
    std::size_t matches = 0;
    for (int i = 0; i < 20000; ++i) {
        page += i % 3 ? "ab " : "b aab ";
        matches += i % 3 ? 1 : 2;
    }
    page += std::string(std::size_t(24) << 20, 'a') + "b";
    ++matches;
    for (int i = 0; i < 1000; ++i) {
        page += " ab b";
        matches += 2;
    }
    const QString pattern = QStringLiteral("(a|x)+b|b");
    const pagescan::Pattern compiled(pattern);
    QVERIFY(!compiled.backtracks());
    bool linear = false;
    const matchspans::Spans simulated =
        matchspans::linear(page, *matchspans::program(pattern), linear);
    QVERIFY(linear);
    const matchspans::Spans spans = matchspans::pattern(page, compiled);
    QCOMPARE(spans.size(), simulated.size());
    QVERIFY(spans == simulated);
    QCOMPARE(spans.size(), matches);
}

void tst_LinearMatcher::cutScanKeepsTheFirstMatches()
{
    // Millions of matches; a budget far too short for them all.
    const std::string page(std::size_t(32) << 20, 'a');
    const pagescan::Pattern compiled(QStringLiteral("(a)"));
    std::size_t found = 0;
    bool inOrder = true;
    pagescan::ScanBudget budget(std::chrono::milliseconds(1), nullptr);
    const pagescan::ScanEnd end = compiled.search(
        page,
        [&](const char *first, const char *last) {
            inOrder = inOrder && first == page.data() + found && last == first + 1;
            ++found;
        },
        budget);
    QCOMPARE(int(end), int(pagescan::ScanEnd::TimedOut));
    QVERIFY(found < page.size());
    // The successive search goes in page order: what it found are the page's first matches.
    QVERIFY(inOrder);
}

void tst_LinearMatcher::cancelledScanEnds()
{
    const std::string page(std::size_t(32) << 20, 'a');
    const pagescan::Pattern compiled(QStringLiteral("(?=a*b)a"));
    const std::atomic<bool> cancel{true};
    pagescan::ScanBudget budget(std::chrono::hours(1), &cancel);
    std::size_t found = 0;
    const pagescan::ScanEnd end = compiled.search(
        page, [&found](const char *, const char *) { ++found; }, budget);
    QCOMPARE(int(end), int(pagescan::ScanEnd::Cancelled));
    QCOMPARE(found, std::size_t(0));
}

void tst_LinearMatcher::visitSetTakesEachVisitOnce_data()
{
    QTest::addColumn<bool>("counted");
    QTest::addColumn<int>("counts");
    // Without repeat counts, a stamp per state and attempt kind; with them, a table that grows
    // (from 1,024 slots) while one position's visits fill it, and must keep what it held.
    QTest::newRow("by state") << false << 1;
    QTest::newRow("by state and counts, the table growing") << true << 5;
}

void tst_LinearMatcher::visitSetTakesEachVisitOnce()
{
    QFETCH(bool, counted);
    QFETCH(int, counts);
    const int states = 1000;
    pagescan::VisitSet visits(std::size_t(states), counted);
    const auto visitAll = [&] {
        int first = 0;
        for (std::int32_t s = 0; s < states; ++s) {
            for (std::uint64_t c = 0; c < std::uint64_t(counts); ++c) {
                for (std::uint8_t kind = 0; kind < 2; ++kind)
                    first += visits.firstVisit(s, c, kind);
            }
        }
        return first;
    };
    for (int position = 0; position < 3; ++position) {
        visits.clear();
        QCOMPARE(visitAll(), 2 * states * counts);
        QCOMPARE(visitAll(), 0);
    }
}

void tst_LinearMatcher::knownDeathsHoldPastTheInputOnly()
{
    // Keys 0..3, a page of 1,000 positions.
    pagescan::DeathMemory deaths(4, 1000, std::size_t(1) << 20);
    deaths.beginSearch(100);
    // Before the match nothing seen is learned, and a search ended without one learns nothing.
    deaths.note(1, 150);
    deaths.learn();
    QVERIFY(!deaths.any());
    deaths.beginSearch(100);
    deaths.matched();
    deaths.note(1, 150);
    deaths.noteStretch(2, 160, 170);
    deaths.learn();
    QVERIFY(deaths.any());
    QVERIFY(deaths.knownDead(1, 150));
    QVERIFY(!deaths.knownDead(1, 151));
    QVERIFY(!deaths.knownDead(0, 150));
    QVERIFY(deaths.knownDead(2, 160) && deaths.knownDead(2, 165) && deaths.knownDead(2, 170));
    QVERIFY(!deaths.knownDead(2, 171));
    // Learned where "^" and "\\b" saw no input start: a later search from a position does
    // not take what is known there.
    deaths.beginSearch(150);
    QVERIFY(!deaths.knownDead(1, 150));
    QVERIFY(deaths.knownDead(2, 160));
    // A better match: what was seen dying before it led, some of it, to it, and is not
    // learned.
    deaths.matched();
    deaths.note(3, 200);
    deaths.matched();
    deaths.learn();
    QVERIFY(!deaths.knownDead(3, 200));
}

QTEST_APPLESS_MAIN(tst_LinearMatcher)
#include "tst_linearmatcher.moc"
