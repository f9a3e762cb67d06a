/*
 * Checks the scanning engine against the regex library and against hand-written results. Several
 * tests feed one page to two routes, the Pattern or linkSearch under test and successiveSearch
 * with the std::regex for the same pattern, and compare the outcomes as text. Where a page may
 * need more stack than the test's own thread has, the library runs inside runOnDeepStacks, and its
 * result is used only after the job is known to have finished. The remaining tests check how the
 * job runner contains a failing job, that bad patterns throw, and that 64 MB matches work on an
 * ordinary stack.
 */
#include "pagescan.h"

#include <QRandomGenerator>
#include <QtTest>

#include <limits>

// QTest keeps row values by metatype, so std::string has to be declared before a column can hold
// it.
Q_DECLARE_METATYPE(std::string)

// The scanning engine on its own: the successive search, the link search and the deep-stack
// workers that run them.
class tst_PageScan : public QObject {
    Q_OBJECT

private slots:
    // QTest runs a _data slot first, then its test once per row; the pairing is by name alone.
    void successiveSearchCounts_data();
    void successiveSearchCounts();
    void linksTakenFromPage_data();
    void linksTakenFromPage();
    void linkSearchAgreesWithPlainSearch_data();
    void linkSearchAgreesWithPlainSearch();
    void invalidPatternsAreRejected_data();
    void invalidPatternsAreRejected();
    void runawayRecursionFailsOnlyItsJob();
    void exceptionFailsOnlyItsJob();
    void iterativeMatcherAgreesWithLibrary_data();
    void iterativeMatcherAgreesWithLibrary();
    void constructsLeftToTheLibrary_data();
    void constructsLeftToTheLibrary();
    void longAttemptsNeedNoDeepStack_data();
    void longAttemptsNeedNoDeepStack();
};

namespace {

// Pages hold zero bytes, so the length comes from the array: "x\0y" has N = 4 and yields three
// bytes, where a plain pointer would give only x.
template <std::size_t N>
std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// Entry lines as the report shows them, so a failure reads like a report.
QString formatCounts(const pagescan::MatchCounts &counts)
{
    QString out;
    // Lines come in the order MatchCounts yields them, which the expected texts rely on: 10 stands
    // before 9.
    for (const auto &[text, count] : counts)
        out += QStringLiteral("%1 (%2 times)\n").arg(text).arg(count);
    return out;
}

// Runs on the caller's stack, so a page with long matches has to be handed over inside a
// runOnDeepStacks job.
QStringList plainLinks(const std::string &page, const std::regex &expression)
{
    QStringList links;
    pagescan::successiveSearch(page, expression, [&links](const char *first, const char *last) {
        links.append(pagescan::matchText(first, last));
    });
    return links;
}

QStringList fastLinks(const std::string &page)
{
    QStringList links;
    pagescan::linkSearch(page, [&links](const char *first, const char *last) {
        links.append(pagescan::matchText(first, last));
    });
    return links;
}

// Compiled on first use, which may happen inside a worker's job; initialising a local static is
// thread-safe.
const std::regex &linkExpression()
{
    static const std::regex expression =
        pagescan::compile(QString::fromLatin1(pagescan::linkPattern));
    return expression;
}

// The reference: the plain successive search with the library, on a deep stack.
pagescan::MatchCounts plainCounts(const std::string &page, const std::regex &expression)
{
    // The job fills this by reference. It is returned only once the job has finished, since a
    // broken-off job would leave partial counts.
    pagescan::MatchCounts counts;
    const auto results = pagescan::runOnDeepStacks(1, [&](int) {
        pagescan::successiveSearch(page, expression,
                                   [&counts](const char *first, const char *last) {
                                       ++counts[pagescan::matchText(first, last)];
                                   });
    });
    // QVERIFY cannot be used here, as it returns without a value on failure; qFatal ends the whole
    // test program instead of letting a partial reference blame the matcher.
    if (results.front().outcome != pagescan::JobOutcome::Finished)
        qFatal("the plain search did not finish: %s",
               qPrintable(pagescan::describe(results.front())));
    return counts;
}

// Draws single bytes, not characters, so the two halves of a UTF-8 letter can end up apart. The
// alphabet must not be empty unless the size is 0.
std::string randomPage(QRandomGenerator &random, const std::string &alphabet, int size)
{
    std::string page(std::size_t(size), ' ');
    for (char &c : page)
        c = alphabet[std::size_t(random.bounded(int(alphabet.size())))];
    return page;
}

} // namespace

void tst_PageScan::successiveSearchCounts_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("page");
    QTest::addColumn<QString>("expected");

    QTest::newRow("repeated word") << "cat" << bytes("cat cat dog cat") << "cat (3 times)\n";
    // digits before capitals before lower case: UTF-16 code units, not the locale
    QTest::newRow("code unit order")
        << "[A-Za-z0-9]+" << bytes("beta Alpha alpha beta Zeta 9 10")
        << "10 (1 times)\n9 (1 times)\nAlpha (1 times)\nZeta (1 times)\n"
           "alpha (1 times)\nbeta (2 times)\n";
    // Each search resumes where the last match ended: aaaa splits into 0-2 and 2-4, while aaa
    // leaves one a that cannot match.
    QTest::newRow("no overlap, even") << "aa" << bytes("aaaa") << "aa (2 times)\n";
    QTest::newRow("no overlap, odd") << "aa" << bytes("aaa") << "aa (1 times)\n";
    // The search resumes as if a new input began there, so ^ holds again after each match. In aba
    // it holds before b, which is no a, and no longer at the second a.
    QTest::newRow("caret after every match") << "^a" << bytes("aaa") << "a (3 times)\n";
    QTest::newRow("caret only at input starts") << "^a" << bytes("aba") << "a (1 times)\n";
    // The second ab counts although a b stands before it, because the resumed search takes its
    // start as the edge of a word.
    QTest::newRow("word boundary after a match") << "\\bab" << bytes("abab") << "ab (2 times)\n";
    // A line feed is no end for $: the first a is passed over and the last one counts.
    QTest::newRow("dollar only at the very end") << "a$" << bytes("a\na") << "a (1 times)\n";
    QTest::newRow("dollar, two at the end") << "a$" << bytes("aa") << "a (1 times)\n";
    QTest::newRow("first alternative wins") << "ab|abc" << bytes("abc") << "ab (1 times)\n";
    QTest::newRow("groups change nothing") << "a(b)c" << bytes("abc") << "abc (1 times)\n";
    // The match is all three bytes, but its reported text stops at the zero byte.
    QTest::newRow("nul cuts the text") << "x.y" << bytes("x\0y") << "x (1 times)\n";
    // Three matches give two entries, since both x\0y shrink to the same text x.
    QTest::newRow("nul-cut texts count together")
        << "x.y" << bytes("x\0y x\0yx\1y") << "x (2 times)\nx\1y (1 times)\n";
    QTest::newRow("utf-8 in page and pattern")
        << "na\u00efve" << bytes("na\xc3\xafve naive") << "na\u00efve (1 times)\n";
    // bytes from 0x80 up are never word characters
    QTest::newRow("word bytes are ascii")
        << "\\w+" << bytes("na\xc3\xafve") << "na (1 times)\nve (1 times)\n";
    // Both bytes are invalid UTF-8 and decode to U+FFFD, so two different matches become one entry
    // with count 2.
    QTest::newRow("invalid utf-8 bytes decode alike")
        << "x[\\x80-\\xff]" << bytes("x\xfe x\xff") << "x\ufffd (2 times)\n";
    QTest::newRow("line feed inside a match") << "a\\sb" << bytes("a\nb") << "a\nb (1 times)\n";
    QTest::newRow("nothing matches") << "dog" << bytes("cat") << "";
    QTest::newRow("empty page") << "cat" << bytes("") << "";
    // Empty matches are passed over one byte at a time and never counted.
    QTest::newRow("star counts only non-empty runs")
        << "a*" << bytes("baaab cat aa") << "a (1 times)\naa (1 times)\naaa (1 times)\n";
    QTest::newRow("empty pattern") << "" << bytes("abc") << "";
    QTest::newRow("empty pattern, empty page") << "" << bytes("") << "";
    QTest::newRow("word boundary alone") << "\\b" << bytes("ab cd") << "";
    QTest::newRow("empty group") << "(?:)" << bytes("abc") << "";
    QTest::newRow("optional then text") << "x?y" << bytes("yxy") << "xy (1 times)\ny (1 times)\n";
    // At offset 0 the match is empty, so the search moves one byte on; ^ holds there too, and bb
    // is taken from offset 1.
    QTest::newRow("caret after an empty match") << "^b*" << bytes("abb") << "bb (1 times)\n";
}

void tst_PageScan::successiveSearchCounts()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, page);
    QFETCH(QString, expected);

    const pagescan::Pattern compiled(pattern);
    QCOMPARE(formatCounts(pagescan::countMatches(page, compiled)), expected);
    // The library must give the written result as well, which catches a wrong expectation.
    QCOMPARE(formatCounts(plainCounts(page, compiled.expression())), expected);
}

void tst_PageScan::linksTakenFromPage_data()
{
    QTest::addColumn<std::string>("page");
    QTest::addColumn<QStringList>("links");

    QTest::newRow("host") << bytes(" aa.test ") << QStringList{"aa.test"};
    QTest::newRow("three labels") << bytes(" aa.bb.test ") << QStringList{"aa.bb.test"};
    QTest::newRow("path with file")
        << bytes(" aa.test/cc/dd.ee ") << QStringList{"aa.test/cc/dd.ee"};
    QTest::newRow("ftps scheme") << bytes(" ftps://aa.test/cc/dd/ee.ff ")
                                 << QStringList{"ftps://aa.test/cc/dd/ee.ff"};
    // The question mark ends the link, and x=1 has no dot to start another.
    QTest::newRow("query left behind")
        << bytes(" https://aa.test/cc/dd.ee?x=1 ") << QStringList{"https://aa.test/cc/dd.ee"};
    // A last segment without a dot is left out but the slash before it stays; in the row after
    // next, a slash followed by a space goes too.
    QTest::newRow("last segment without dot")
        << bytes(" aa.test/cc/dd ") << QStringList{"aa.test/cc/"};
    QTest::newRow("one segment without dot") << bytes(" aa.test/cc ") << QStringList{"aa.test/"};
    QTest::newRow("trailing slash left behind") << bytes(" aa.test/ ") << QStringList{"aa.test"};
    // Neither cc nor the slash behind it stays: with a quote after the slash, the link falls back
    // to the slash before cc.
    QTest::newRow("slash before quote") << bytes(" aa.test/cc/\" ") << QStringList{"aa.test/"};
    QTest::newRow("dotted segment ends path")
        << bytes(" aa.test/cc.dd/ee.ff ") << QStringList{"aa.test/cc.dd", "ee.ff"};
    // The colon ends the host; 80 has no dot, so the next link begins at cc.dd.
    QTest::newRow("port") << bytes(" aa.test:80/cc.dd ") << QStringList{"aa.test", "cc.dd"};
    QTest::newRow("upper-case scheme") << bytes(" HTTP://aa.test ") << QStringList{"aa.test"};
    QTest::newRow("sftp") << bytes(" sftp://aa.test ") << QStringList{"aa.test"};
    QTest::newRow("hyphen") << bytes(" aa-bb.test ") << QStringList{"bb.test"};
    QTest::newRow("relative path") << bytes(" /aa/bb.html ") << QStringList{"bb.html"};
    QTest::newRow("version") << bytes(" version 1.2.3 ") << QStringList{"1.2.3"};
    QTest::newRow("non-ascii ends link") << bytes(" aa.t\xc3\xa9st ") << QStringList{"aa.t"};
    // A single label is no link, nor are labels with two dots between them.
    QTest::newRow("no link") << bytes(" localhost ftp://aa aa..test ") << QStringList();
    QTest::newRow("repeats in page order")
        << bytes("aa.test bb.test aa.test") << QStringList{"aa.test", "bb.test", "aa.test"};
    QTest::newRow("at page start and end") << bytes("aa.test") << QStringList{"aa.test"};
    QTest::newRow("in markup") << bytes("<a href=\"http://shop.test/items/a1.html\">x</a>")
                               << QStringList{"http://shop.test/items/a1.html"};
    QTest::newRow("e-mail address") << bytes("mail anna@blog.test now") << QStringList{"blog.test"};
    QTest::newRow("nul bytes around")
        << bytes("\0aa.test\0bb.test") << QStringList{"aa.test", "bb.test"};
}

void tst_PageScan::linksTakenFromPage()
{
    QFETCH(std::string, page);
    QFETCH(QStringList, links);

    QCOMPARE(fastLinks(page), links);
    QCOMPARE(plainLinks(page, linkExpression()), links);
}

void tst_PageScan::linkSearchAgreesWithPlainSearch_data()
{
    QTest::addColumn<std::string>("page");

    // Bytes drawn mostly from what links are made of, so that links are frequent and ragged.
    const char alphabet[] = "ab_9./:.httpsftp  \"<>-\0\xc3\xa9\n";
    QRandomGenerator random(20261215);
    for (int row = 0; row < 40; ++row) {
        std::string page(std::size_t(random.bounded(1, 400)), ' ');
        // The alphabet's own zero byte can be drawn; the closing one that sizeof counts cannot.
        for (char &c : page)
            c = alphabet[random.bounded(int(sizeof alphabet - 1))];
        QTest::newRow(qPrintable(QStringLiteral("link bytes %1").arg(row))) << page;
    }
    for (int row = 0; row < 10; ++row) {
        std::string page(std::size_t(random.bounded(1, 2000)), ' ');
        for (char &c : page)
            c = char(random.bounded(256));
        QTest::newRow(qPrintable(QStringLiteral("random bytes %1").arg(row))) << page;
    }
    std::string html;
    for (int i = 0; i < 200; ++i)
        html += "<li><a href=\"http://shop" + std::to_string(i % 7) + ".test/items/a"
            + std::to_string(i) + ".html\">item " + std::to_string(i) + "</a> 1" + std::to_string(i)
            + ".50 EUR, " + "mail x" + std::to_string(i) + "@blog.test</li>\n";
    QTest::newRow("html") << html;
    QTest::newRow("long word run") << std::string(20000, 'w') + ".test";
    QTest::newRow("long dotted run") << std::string(5000, 'a') + std::string(3000, '.') + "b.c";
}

void tst_PageScan::linkSearchAgreesWithPlainSearch()
{
    QFETCH(std::string, page);

    // The library needs a deep stack for long runs; the link search does not.
    QStringList plain;
    // The job fills plain by reference; the describe() check below comes before its use, as a
    // failed job would leave the list empty.
    const auto results =
        pagescan::runOnDeepStacks(1, [&](int) { plain = plainLinks(page, linkExpression()); });
    // describe() gives an empty text for a finished job, so a failure prints its reason.
    QCOMPARE(pagescan::describe(results.front()), QString());
    QCOMPARE(fastLinks(page), plain);
}

void tst_PageScan::invalidPatternsAreRejected_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::newRow("open group") << "(ab";
    QTest::newRow("lone bracket") << "[a";
    QTest::newRow("nothing to repeat") << "*a";
    QTest::newRow("bad range") << "[z-a]";
    QTest::newRow("bad repeat count") << "a{2,1}";
    QTest::newRow("trailing backslash") << "ab\\";
}

void tst_PageScan::invalidPatternsAreRejected()
{
    QFETCH(QString, pattern);
    // Both a missing exception and one of another type fail the row.
    QVERIFY_EXCEPTION_THROWN(pagescan::compile(pattern), std::regex_error);
}

namespace {

// Deeper than any stack: the limit only keeps the compiler from seeing an endless recursion.
volatile int recursionLimit = std::numeric_limits<int>::max();

int recurseForever(int depth)
{
    // The volatile array makes each level use at least 256 bytes, and the addition after the call
    // keeps it from becoming a loop. INT_MAX levels would take about 512 GiB, so the stack ends
    // first.
    volatile char frame[256];
    frame[0] = char(depth);
    return depth < recursionLimit ? recurseForever(depth + 1) + frame[0] : 0;
}

} // namespace

void tst_PageScan::runawayRecursionFailsOnlyItsJob()
{
    // Jobs may run at once, each writing its own int; std::vector<bool> would pack the flags into
    // shared words.
    std::vector<int> done(3, 0);
    const auto results = pagescan::runOnDeepStacks(3, [&done](int job) {
        if (job == 1)
            recurseForever(0);
        // Reached only when the job's work returns, so job 1 leaves its 0.
        done[std::size_t(job)] = 1;
    });
    QCOMPARE(results.size(), std::size_t(3));
    QCOMPARE(int(results[0].outcome), int(pagescan::JobOutcome::Finished));
    QCOMPARE(int(results[1].outcome), int(pagescan::JobOutcome::OutOfStack));
    QCOMPARE(int(results[2].outcome), int(pagescan::JobOutcome::Finished));
    QCOMPARE(done, (std::vector<int>{1, 0, 1}));

    // The worker that jumped out is replaced: the pool still runs every job.
    std::vector<int> after(8, 0);
    const auto again =
        pagescan::runOnDeepStacks(8, [&after](int job) { after[std::size_t(job)] = 1; });
    for (const pagescan::JobResult &result : again)
        QCOMPARE(int(result.outcome), int(pagescan::JobOutcome::Finished));
    QCOMPARE(after, std::vector<int>(8, 1));
}

void tst_PageScan::exceptionFailsOnlyItsJob()
{
    const auto results = pagescan::runOnDeepStacks(2, [](int job) {
        if (job == 0)
            throw std::bad_alloc();
    });
    QCOMPARE(int(results[0].outcome), int(pagescan::JobOutcome::Threw));
    QVERIFY(!pagescan::describe(results[0]).isEmpty());
    QCOMPARE(int(results[1].outcome), int(pagescan::JobOutcome::Finished));
}

void tst_PageScan::iterativeMatcherAgreesWithLibrary_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("alphabet");

    const QString text = QStringLiteral("ab c.d@e-1 2\n\r_x");
    // Greedy and lazy repeats of every kind, next to bytes they can and cannot match.
    QTest::newRow("e-mail-like") << "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}"
                                 << "ab.c@d.ef-g+h%_ @@..";
    QTest::newRow("phone") << "\\d{3}-\\d{4}"
                           << "0123456789--- a";
    QTest::newRow("alternatives, first wins") << "ab|abc|b"
                                              << "abcc ";
    QTest::newRow("empty alternative") << "a|"
                                       << "ab";
    QTest::newRow("dot star") << ".*"
                              << "ab\n\r";
    QTest::newRow("dot plus then byte") << ".+b"
                                        << "abab\nb";
    // At least one byte must lie between a and b: abb matches as a whole, its first b being taken
    // by the dot.
    QTest::newRow("lazy plus") << "a.+?b"
                               << "aabbxb\n";
    // Nothing follows the lazy star, so each match is a single a.
    QTest::newRow("lazy star at end") << "a.*?"
                                      << "aab";
    QTest::newRow("lazy optional") << "ab??"
                                   << "abab";
    // In xxxxy the attempt at offset 0 fails, as three x still leave an x before y; the one at
    // offset 1 takes xxxy.
    QTest::newRow("counted lazy") << "x{1,3}?y"
                                  << "xxxxy y";
    // Seven x give two matches of three, and the one left over is too short.
    QTest::newRow("counted greedy") << "x{2,3}"
                                    << "xxxxxxx y";
    QTest::newRow("counted open") << "x{2,}y"
                                  << "xxxy xy";
    QTest::newRow("zero count") << "ax{0}b"
                                << "abaxb";
    QTest::newRow("two runs backtrack") << "a*a*b"
                                        << "aaab aa";
    QTest::newRow("start anchor") << "^a+"
                                  << "aab";
    QTest::newRow("end anchor") << "b*$"
                                << "abb";
    QTest::newRow("word boundaries") << "\\b\\w+\\b"
                                     << "ab c_d-9";
    QTest::newRow("not word boundary") << "\\B."
                                       << "ab c";
    QTest::newRow("brackets, negated and ranges") << "[^a-c\\]]+\\]?"
                                                  << "abcd]e^";
    // In ECMAScript [^] matches every byte and [] none, so only the first alternative can match.
    QTest::newRow("empty bracket and any bracket") << "[^]x|[]"
                                                   << "xax";
    QTest::newRow("escapes") << "\\s\\S\\t\\x41\\/"
                             << " x\tA/";
    QTest::newRow("non-ascii bytes") << "\xc3\xa9+|[\xc3\xa9]"
                                     << "\xc3\xa9 e";
    QTest::newRow("empty pattern") << ""
                                   << "ab";
    QTest::newRow("only anchors") << "^$|\\b"
                                  << "a b";
}

void tst_PageScan::iterativeMatcherAgreesWithLibrary()
{
    QFETCH(QString, pattern);
    QFETCH(QString, alphabet);

    const pagescan::Pattern compiled(pattern);
    // Without this check a pattern sent to the library would be compared with itself.
    QVERIFY2(compiled.isAccelerated(), "the pattern went to the library");
    const QByteArray bytes = alphabet.toUtf8();
    // Each pattern seeds its own pages, the same in each run.
    QRandomGenerator random(qHash(pattern));
    int matched = 0;
    for (int page = 0; page < 60; ++page) {
        const std::string text = randomPage(random, bytes.toStdString(), random.bounded(0, 300));
        const pagescan::MatchCounts counts = pagescan::countMatches(text, compiled);
        QCOMPARE(formatCounts(counts), formatCounts(plainCounts(text, compiled.expression())));
        matched += counts.empty() ? 0 : 1;
    }
    // Patterns that can only match empty text are never counted; the others must have matched.
    const bool emptyOnly = pattern.isEmpty() || pattern == QLatin1String("^$|\\b");
    // A new row that matches only empty text has to be added to emptyOnly, or it fails here with
    // matched at 0.
    QVERIFY2(emptyOnly || matched > 10, "the pages hardly exercise the pattern");
}

void tst_PageScan::constructsLeftToTheLibrary_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::newRow("group") << "(ab)c";
    QTest::newRow("repeated group") << "(?:ab)+";
    // At a lone b the group is unset when \1 is reached; the test takes the library's answer
    // rather than stating one.
    QTest::newRow("back-reference") << "(a)?b\\1";
    QTest::newRow("lookahead") << "a(?=b)";
    QTest::newRow("repeat of a repeat") << "\\w++x";
    QTest::newRow("character class name") << "[[:alpha:]]";
    QTest::newRow("unicode escape") << "\\u0041";
    QTest::newRow("control escape") << "\\cJ";
    QTest::newRow("nul escape") << "a\\0";
}

void tst_PageScan::constructsLeftToTheLibrary()
{
    QFETCH(QString, pattern);

    const pagescan::Pattern compiled(pattern);
    QVERIFY(!compiled.isAccelerated());
    const std::string text = "ab abc aab b\nAJ\x01 x ww wwx";
    QCOMPARE(formatCounts(pagescan::countMatches(text, compiled)),
             formatCounts(plainCounts(text, compiled.expression())));
}

void tst_PageScan::longAttemptsNeedNoDeepStack_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("before");
    QTest::addColumn<char>("filler");
    QTest::addColumn<std::string>("after");

    // Each page is before + 64 MB of filler + after, and its one match is all but the outermost
    // bytes. An empty pattern stands for the link search.
    QTest::newRow("dot star over one line")
        << ".*" << std::string("\n") << 'x' << std::string("\n");
    // The extra < makes the attempt at offset 0 fail, so the match starts at 1; the extra > stays
    // outside.
    QTest::newRow("title around a long text")
        << "<title>[^<]*</title>" << std::string("<<title>") << 't' << std::string("</title>>");
    QTest::newRow("link pattern over one long word")
        << QString() << std::string(" ") << 'w' << std::string(".test ");
}

void tst_PageScan::longAttemptsNeedNoDeepStack()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, before);
    QFETCH(char, filler);
    QFETCH(std::string, after);

    const std::size_t size = std::size_t(64) << 20;
    const std::string page = before + std::string(size, filler) + after;
    // On this thread's ordinary stack: one recursion per byte would overflow it many times.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // Offsets instead of texts keep 64 MB matches from being copied into strings.
    auto take = [&](const char *first, const char *last) {
        found.emplace_back(std::size_t(first - page.data()), std::size_t(last - page.data()));
    };
    if (pattern.isEmpty()) {
        pagescan::linkSearch(page, take);
    } else {
        const pagescan::Pattern compiled(pattern);
        // Has to pass before the search: the library would recurse on this thread's stack.
        QVERIFY(compiled.isAccelerated());
        compiled.search(page, take);
    }
    // Checked first, because front() on an empty vector is undefined; a failed QCOMPARE leaves the
    // function.
    QCOMPARE(found.size(), std::size_t(1));
    QCOMPARE(found.front().first, std::size_t(1));
    QCOMPARE(found.front().second, page.size() - 1);
}

QTEST_APPLESS_MAIN(tst_PageScan)
#include "tst_pagescan.moc"
