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

    // Shapes people write, over the text they write them for. Runs longer than the few hundred
    // steps an attempt is first walked in send the walk that remembers failures to its marks:
    // a run must stop at the first mark in its way, however far the marks it has not reached
    // lie, and no further.
    const std::string source = "int main(int argc, char **argv) {\n"
                               "    if (argc > 1 || argv[0][0] == '|') { return f(a|b); }  \t\n"
                               "    const char *s = \"a:b=c\";   \r\n"
                               "\n"
                               "    struct { int x; } v = {1}; // a {comment} }\n"
                               "}";
    QTest::newRow("negated class run over source") << std::string("[^|]+") << source;
    QTest::newRow("braces around a negated class over source")
        << std::string("\\{[^}]*\\}") << source;
    QTest::newRow("up to an equals sign, then up to a colon")
        << std::string("[^=]+|[^:]+") << source;
    QTest::newRow("lazy line with trailing blanks") << std::string("(.*?)[ \\t]*\\r?\\n") << source;
    QTest::newRow("lazy line with trailing blanks, long lines")
        << std::string("(.*?)[ \\t]*\\r?\\n")
        << std::string(300, 'a') + std::string(290, ' ') + "\n" + std::string(280, ' ') + "b\t\r\n"
            + std::string(600, '\t');
    const std::string longValue = "https://example.org/" + std::string(300, 'q') + "?a=1&amp;b=2";
    QTest::newRow("quoted attribute values longer than a first walk")
        << std::string("href=\"[^\"]*\"")
        << "<a href=\"" + longValue + "\">x</a> <a href=\"\">y</a> href=\"" + longValue
            + "\"href=\"" + longValue;
    QTest::newRow("quoted runs longer than a first walk")
        << std::string("a\"[^\"]*\"")
        << "a\"" + std::string(300, 'z') + "\" a\"" + std::string(300, 'z') + "\" a\""
            + std::string(40, 'z') + "a\"" + std::string(300, 'z');
    QTest::newRow("runs longer than a first walk, one after another") << std::string("x+")
                                                                      << std::string(300, 'x') + ","
            + std::string(1000, 'x') + ",," + std::string(257, 'x') + "," + "x";
    QTest::newRow("word run with dots and dashes, then a boundary")
        << std::string("-?[A-z\\.\\-]+\\b")
        << std::string("-foo.bar-baz [x]^_` a-b- -.- v1.2.3-rc1 ") + std::string(300, 'w') + "-";
    // A boundary in a repeat: where the byte before and the byte in hand decide every condition,
    // a step is the same wherever they are the same; not at the input's start, where "\b" and
    // "^" see no byte before, nor at the page's end, where "$" holds.
    QTest::newRow("words then a bang")
        << std::string("(?:\\b\\w+\\s*)+!") << std::string("lorem ipsum! dolor sit amet !x! y!");
    QTest::newRow("boundaries on both sides of a word")
        << std::string("\\b\\w+\\b|\\B-") << std::string("a-b --c_d e1 -");
    QTest::newRow("not a boundary, then a word")
        << std::string("(?:\\B\\w|\\s)+") << std::string("ab cd  e f");
    QTest::newRow("start, boundary and end in one repeat")
        << std::string("(?:^a|\\bb|c$|\\s)+") << std::string("ab b bc c bbc");
    QTest::newRow("a count of words")
        << std::string("(?:\\w+\\s){3}") << std::string("one two three four five six seven ");
    QTest::newRow("commas between blanks")
        << std::string("(?:\\s*,\\s*)*x") << std::string("  ,  , x ,, ,x  , y");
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
