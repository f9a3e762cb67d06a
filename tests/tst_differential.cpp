#include "matchspans.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::string)

// One table of patterns and pages run through every matcher of the engine, each driven on its
// own whatever the pattern itself would choose, against the plain successive search: each way
// the pattern allows (the start-finder alone, the walk that remembers failures, the Pike-style
// simulation, its backtracker), the backtracker for every pattern, the start-finder's answers
// at each input, and the pass a run makes for the literals of many patterns
// (matchspans::differences). Each row is a case that once differed, or
// the shape of one; the pages are short enough for the library. The suites of the matchers run
// their own tables through the same comparison.
class tst_Differential : public QObject {
    Q_OBJECT

private slots:
    void everyMatcherFindsTheLibrarysMatches_data();
    void everyMatcherFindsTheLibrarysMatches();
};

void tst_Differential::everyMatcherFindsTheLibrarysMatches_data()
{
    QTest::addColumn<std::string>("pattern");
    QTest::addColumn<std::string>("page");

    // A run of a class, then a byte, then an empty group repeated: the second match begins
    // where the first ended, inside a run or at the first byte of one. The start-finder's
    // answer for the first search (where the input began earlier) must not be kept for it.
    QTest::newRow("run, space, repeated empty group")
        << std::string("[-]* ()*[- ]") << std::string(" -  ");
    QTest::newRow("run, line feed, repeated empty group")
        << std::string("a*()*\\x0a[\\na]") << std::string("\na\na");
    QTest::newRow("run, tab, any byte, repeated empty group")
        << std::string("[9]*\\x09.()+") << std::string("\t9\ta");
    QTest::newRow("at least two, carriage return, repeated empty group")
        << std::string(".{2,}\\r()+a") << std::string("aa\raaa\ra");
    QTest::newRow("non-ASCII bytes around the stop byte")
        << std::string("[^\\d]*9(\xc3\xbf"
                       "a\xc3\xa9)?\\x9f{2}\\d\\x9F()+")
        << std::string("9\x9f\x9f"
                       "0\x9f"
                       "9\xc3\xbf"
                       "a\xc3\xa9\x9f\x9f"
                       "0\x9f");
    QTest::newRow("repeated empty group in an alternative")
        << std::string("b*c(?:b|(?:)*x)") << std::string("cbcbcb");
    QTest::newRow("repeated empty group at the end")
        << std::string("\\d*-\\d(?:)*") << std::string("-1-2");
    QTest::newRow("input inside a run after a match")
        << std::string("[a-c]+\\r()*b") << std::string("ab\rbcab\rbcc\rb");

    // A long choice is walked by the byte in hand: only the alternatives that can begin with it
    // are tried, in their order, and those that need no byte (the end, an empty one, a
    // back-reference, one behind a lookahead or a condition) whatever the byte.
    QTest::newRow("long choice of literals between boundaries")
        << std::string("\\b(?:ka|kar|ro|mi|sel|tan|tansel|vo|lin|dre)\\b")
        << std::string("kar ka tanselx tansel tan, vo-lin dre mi ro rosel");
    QTest::newRow("long choice with conditions, lookaheads and an empty alternative")
        << std::string("(?:ka|ro|mi|^s|\\bt|(?=u)u|v*|w|x|y|z)q")
        << std::string("sq kaq roq q tq xtq uq vvq wq zq");
    QTest::newRow("long choice with a back-reference")
        << std::string("(a)(?:b|c|d|e|f|g|h|\\1|i)x") << std::string("aax abx aix aaax ajx");
    QTest::newRow("long choice at the page's end")
        << std::string("(?:a|b|c|d|e|f|g|h|)$") << std::string("xa");
    QTest::newRow("long choice in a repeat")
        << std::string("(?:a|b|c|d|e|f|g|h|ab|ba)+c") << std::string("abbac hgabc dc");
    // More literals than the windows take: one automaton finds where the leftmost begins, also
    // where one literal ends inside a longer one that began before it.
    QTest::newRow("many literals, whole matches")
        << std::string("kettle|teapot|cup|saucer|spoon|tray|lid|spout|handle|leaf|green|black|"
                       "oolong|water|honey|lemon|milk|sugar|tea")
        << std::string("a teapot lid, green tea with milk; cupsaucer blackoolong");
    QTest::newRow("many literals, one inside another")
        << std::string("abcdef|bc|cd|de|ef|fg|gh|hi|ij|jk|kl|lm|mn|no|op|pq|qr|rs")
        << std::string("xabcdefg abcdex qrs");
    QTest::newRow("many literals, some beginning others")
        << std::string("tan|tansel|ka|kar|karo|ro|mi|sel|vo|lin|dre|pu|gos|ne|fa|zu|tri|bel")
        << std::string("tansel karo kar ka belt trine");
}

void tst_Differential::everyMatcherFindsTheLibrarysMatches()
{
    QFETCH(std::string, pattern);
    QFETCH(std::string, page);

    const pagescan::Pattern compiled(QString::fromStdString(pattern));
    const auto program = matchspans::program(pattern);
    QVERIFY2(!compiled.backtracks() || program->hasBackref,
             "a pattern without back-references left to the backtracker");
    const QString differences = matchspans::differences(page, compiled, *program);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

QTEST_APPLESS_MAIN(tst_Differential)
#include "tst_differential.moc"
