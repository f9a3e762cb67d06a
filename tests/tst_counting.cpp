/*
 * Counts a page's matches with pagescan::countMatches and holds the result to two references:
 * report lines written out by hand, and a plain std::regex search that fills the same kind of map.
 * Each row gives a pattern and a page; the test compiles the pattern once, counts the page both
 * ways and compares the counts as formatted text, so a wrong order fails as well as a wrong
 * number. A second test builds large pages, for which the plain search alone supplies the expected
 * counts.
 */
#include "matchspans.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::string)

// The counting: every match of the successive search counted under its text, as the report
// lists them.
class tst_Counting : public QObject {
    Q_OBJECT

private slots:
    void successiveSearchCounts_data();
    void successiveSearchCounts();
    void manyTextsCountAsThePlainSearch_data();
    void manyTextsCountAsThePlainSearch();
};

namespace {

// Taking the array by reference keeps its length N, which includes the closing NUL: "x\0y" has N =
// 4 and gives three bytes. Built from a bare pointer, the string would end at the first NUL.
template <std::size_t N>
std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// Entry lines as the report shows them, so a failure reads like a report.
QString formatCounts(const pagescan::MatchCounts &counts)
{
    QString out;
    for (const auto &[text, count] : counts)
        out += QStringLiteral("%1 (%2 times)\n").arg(text).arg(count);
    return out;
}

// The reference count. operator[] starts a new text at zero, and different byte ranges that
// matchText turns into the same text share one entry.
pagescan::MatchCounts plainCounts(const std::string &page, const std::regex &expression)
{
    pagescan::MatchCounts counts;
    pagescan::successiveSearch(page, expression, [&counts](const char *first, const char *last) {
        ++counts[pagescan::matchText(first, last)];
    });
    return counts;
}

} // namespace

void tst_Counting::successiveSearchCounts_data()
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
    QTest::newRow("no overlap, even") << "aa" << bytes("aaaa") << "aa (2 times)\n";
    QTest::newRow("no overlap, odd") << "aa" << bytes("aaa") << "aa (1 times)\n";
    // After a match the search goes on as if the rest of the page were a new input, so ^ holds at
    // each of the three a's. In the next row the rest after the first match is "ba", whose a is
    // not at the start.
    QTest::newRow("caret after every match") << "^a" << bytes("aaa") << "a (3 times)\n";
    QTest::newRow("caret only at input starts") << "^a" << bytes("aba") << "a (1 times)\n";
    QTest::newRow("word boundary after a match") << "\\bab" << bytes("abab") << "ab (2 times)\n";
    QTest::newRow("dollar only at the very end") << "a$" << bytes("a\na") << "a (1 times)\n";
    QTest::newRow("dollar, two at the end") << "a$" << bytes("aa") << "a (1 times)\n";
    QTest::newRow("first alternative wins") << "ab|abc" << bytes("abc") << "ab (1 times)\n";
    QTest::newRow("groups change nothing") << "a(b)c" << bytes("abc") << "abc (1 times)\n";
    // The match is three bytes long, but its text ends at the NUL, so "x" is what gets counted.
    QTest::newRow("nul cuts the text") << "x.y" << bytes("x\0y") << "x (1 times)\n";
    QTest::newRow("nul-cut texts count together")
        << "x.y" << bytes("x\0y x\0yx\1y") << "x (2 times)\nx\1y (1 times)\n";
    QTest::newRow("utf-8 in page and pattern")
        << "na\u00efve" << bytes("na\xc3\xafve naive") << "na\u00efve (1 times)\n";
    // bytes from 0x80 up are never word characters
    QTest::newRow("word bytes are ascii")
        << "\\w+" << bytes("na\xc3\xafve") << "na (1 times)\nve (1 times)\n";
    // Neither byte is valid UTF-8, so both matches decode to x and U+FFFD and land on one entry
    // although their bytes differ.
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
    // ^b* first matches empty before the a. The search steps over that byte, and ^ then holds at
    // the start of the rest, "bb".
    QTest::newRow("caret after an empty match") << "^b*" << bytes("abb") << "bb (1 times)\n";
}

void tst_Counting::successiveSearchCounts()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, page);
    QFETCH(QString, expected);

    const pagescan::Pattern compiled(pattern);
    QCOMPARE(formatCounts(pagescan::countMatches(page, compiled)), expected);
    QCOMPARE(formatCounts(plainCounts(page, compiled.expression())), expected);
}

// Pages with hundreds of distinct texts, most of them seen again: the counts outgrow their
// first table many times over and must come through whole.
void tst_Counting::manyTextsCountAsThePlainSearch_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("alphabet");

    QTest::newRow("numbers") << "\\d+" << std::string("0123456789 ");
    QTest::newRow("words") << "[a-d]{2,}" << std::string("abcd ");
    QTest::newRow("bytes from 0x80 up") << "[\\x80-\\xff]+" << std::string("\xc3\xa9\xff ");
}

void tst_Counting::manyTextsCountAsThePlainSearch()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, alphabet);

    const pagescan::Pattern compiled(pattern);
    std::string page;
    // The space after each part keeps the digits or letters of neighbouring parts from joining
    // into one match: none of the patterns matches a space.
    for (const std::string &part : matchspans::pages(alphabet, 400, 30, qHash(pattern)))
        page += part + ' ';
    const pagescan::MatchCounts plain = plainCounts(page, compiled.expression());
    QVERIFY2(plain.size() > 100, "the page holds too few distinct texts");
    QCOMPARE(formatCounts(pagescan::countMatches(page, compiled)), formatCounts(plain));
}

QTEST_APPLESS_MAIN(tst_Counting)
#include "tst_counting.moc"
