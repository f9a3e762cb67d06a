#include "matchspans.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(pagescan::StartFinder::Kind)

// The start-finders: each pattern gets the finder its shape proves, and skipping what the
// finder rules out never loses a match of the library's.
class tst_StartFinder : public QObject {
    Q_OBJECT

private slots:
    void findersSkipNoMatch_data();
    void findersSkipNoMatch();
    void wholeMatchesNeedNoMatcher_data();
    void wholeMatchesNeedNoMatcher();
};

void tst_StartFinder::findersSkipNoMatch_data()
{
    using Kind = pagescan::StartFinder::Kind;
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<std::string>("alphabet");
    QTest::addColumn<std::string>("sample");

    QTest::newRow("empty match possible")
        << "a*" << Kind::Anywhere << std::string("ab") << std::string();
    QTest::newRow("caret first") << "^\\w+" << Kind::InputStart << std::string("ab ")
                                 << std::string();
    QTest::newRow("caret in every alternative")
        << "(?:^a|^b)c" << Kind::InputStart << std::string("abc") << std::string();
    QTest::newRow("caret in one alternative only")
        << "^a|b" << Kind::FirstByte << std::string("abc") << std::string();
    QTest::newRow("one literal") << "kettle" << Kind::Literals << std::string("ketl ")
                                 << std::string("kettle");
    QTest::newRow("literals") << "kettle|teapot" << Kind::Literals << std::string("ketapo ")
                              << std::string("teapot");
    QTest::newRow("more literals than a window takes")
        << "ka|ro|mi|sel|tan|vo|lin|dre|pu|gos|ne|fa|zu|tri|bel|om|kar|tansel" << Kind::Literals
        << std::string("karomiseltnd ") << std::string("tansel");
    QTest::newRow("more literals between boundaries")
        << "\\b(?:ka|ro|mi|sel|tan|vo|lin|dre|pu|gos|ne|fa|zu|tri|bel|om|kar|tansel)\\b"
        << Kind::Literals << std::string("karomiseltnd ") << std::string(" tansel ");
    // A literal of one byte among longer ones leaves no window to move by.
    QTest::newRow("literals, one of a single byte")
        << "a|bc" << Kind::FirstByte << std::string("abc ") << std::string("bc");
    QTest::newRow("literals through a group") << "(https?|ftp)://x" << Kind::Literals
                                              << std::string("htpsf:/x") << std::string("ftp://x");
    QTest::newRow("attribute") << "<a href=\"([^\"]*)\"" << Kind::Literals
                               << std::string("<a href=\"x\"> ") << std::string("<a href=\"a b\"");
    QTest::newRow("star then byte")
        << "[a-z]*@x" << Kind::FirstOfRun << std::string("ab@x ") << std::string();
    QTest::newRow("plus then byte") << "[A-Za-z0-9._%+-]+@[a-z]+" << Kind::FirstOfRun
                                    << std::string("a.@b- ") << std::string();
    QTest::newRow("group then byte") << "([a-z0-9._]+)@([a-z]+)\\.com" << Kind::FirstOfRun
                                     << std::string("ab.@com1") << std::string("a.b@c.com");
    QTest::newRow("words around an at")
        << "\\w*@\\w+" << Kind::FirstOfRun << std::string("a@ _") << std::string();
    QTest::newRow("at least two then byte")
        << "[a-z]{2,}@x" << Kind::FirstOfRun << std::string("ab@x ") << std::string();
    QTest::newRow("lazy run then byte")
        << "[a-z]*?@[a-z]" << Kind::FirstOfRun << std::string("ab@ ") << std::string();
    QTest::newRow("run after another class")
        << "[ab][a-z]*@x" << Kind::RunThenByte << std::string("abc@x ") << std::string("ca@x");
    QTest::newRow("bounded run then byte")
        << "[a-z]{1,3}@x" << Kind::RunThenByte << std::string("ab@x") << std::string("abcd@x");
    QTest::newRow("word boundary before a run") << "\\b[a-z.]+@x" << Kind::RunThenByte
                                                << std::string(".a@x ") << std::string(" .a@x");
    // The search's first attempt has its lookaheads see no byte before them: "\\B" fails
    // there where it holds for the next attempt in the same run.
    QTest::newRow("lookahead after a run") << "[a-z]+@x(?=\\By)" << Kind::RunThenByte
                                           << std::string("ab@xy") << std::string("ab@xy");
    // A space stops far more often than the capitals a match begins with.
    QTest::newRow("common stop byte after rarer first bytes")
        << "[A-Z][a-z]+ [A-Z][a-z]+" << Kind::FirstByte << std::string("Ab ")
        << std::string("Ab Cd");
    QTest::newRow("rare stop byte after rarer first bytes")
        << "[A-Z][a-z]+#[A-Z]" << Kind::RunThenByte << std::string("Ab#") << std::string("Ab#C");
    QTest::newRow("stop byte rarer than the fixed one")
        << "[a-z]e[a-z]?#x" << Kind::RunThenByte << std::string("ae#x ") << std::string("ze#x");
    QTest::newRow("fixed byte no commoner than the stop")
        << "[a-z]#[a-z]?@x" << Kind::Offsets << std::string("a#@x ") << std::string("a#b@x");
    QTest::newRow("fixed classes")
        << "\\d{3}-\\d{4}" << Kind::Offsets << std::string("12-") << std::string();
    QTest::newRow("fixed classes in groups") << "(\\d{3}) \\d{3}-\\d{4}" << Kind::Offsets
                                             << std::string("12 -") << std::string("123 456-7890");
    QTest::newRow("row of classes after a literal byte")
        << "\\((\\d{3})\\) (\\d{3})-(\\d{4})" << Kind::Offsets << std::string("(1) -")
        << std::string("(123) 456-7890");
    QTest::newRow("first bytes") << "(\\+\\d+ )?\\d{3}" << Kind::FirstByte << std::string("+1 ")
                                 << std::string();
    QTest::newRow("one literal byte")
        << "x\\w*y" << Kind::Literals << std::string("xy ") << std::string();
    QTest::newRow("back-reference at the start")
        << "(a?)\\1b" << Kind::Anywhere << std::string("ab") << std::string();
    QTest::newRow("back-reference after a run")
        << "(\\w+)@\\1" << Kind::RunThenByte << std::string("ab@") << std::string();
}

void tst_StartFinder::findersSkipNoMatch()
{
    QFETCH(QString, pattern);
    QFETCH(pagescan::StartFinder::Kind, kind);
    QFETCH(std::string, alphabet);
    QFETCH(std::string, sample);

    const auto program = matchspans::program(pattern);
    QCOMPARE(int(pagescan::StartFinder(*program).kind()), int(kind));
    const pagescan::Pattern compiled(pattern);
    const QString differences = matchspans::differencesOnPages(
        matchspans::pages(alphabet, 200, 40, qHash(pattern), sample), compiled, *program);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

// Where the pattern is a fixed row of classes, or a choice of literals each of which is a whole
// match, the finder's own check is the match, and the scan takes each place the finder stops
// at as one.
void tst_StartFinder::wholeMatchesNeedNoMatcher_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<int>("length"); // of every match, for a row of classes; 0 otherwise
    QTest::addColumn<std::string>("alphabet");
    QTest::addColumn<std::string>("sample");

    QTest::newRow("one literal")
        << "kettle" << true << 6 << std::string("ketl ") << std::string("kettle");
    QTest::newRow("digits and a dash")
        << "\\d{3}-\\d{4}" << true << 8 << std::string("12-") << std::string("123-4567");
    QTest::newRow("groups in the row") << "\\((\\d{3})\\) (\\d{3})-(\\d{4})" << true << 14
                                       << std::string("(1) -") << std::string("(123) 456-7890");
    QTest::newRow("literal shorter than the row")
        << "ab\\d" << true << 3 << std::string("ab1") << std::string("ab1");
    QTest::newRow("any byte but a line feed")
        << "a.b" << true << 3 << std::string("ab\n") << std::string("a\nb");
    QTest::newRow("overlapping places")
        << "aa" << true << 2 << std::string("ab") << std::string("aaa");
    QTest::newRow("two literals") << "kettle|teapot" << true << 0 << std::string("ketapo ")
                                  << std::string("teapot");
    QTest::newRow("literals of two lengths through groups")
        << "(?:a|ab)c|b(c)" << true << 0 << std::string("abc") << std::string("abc");
    QTest::newRow("empty alternative") << "(?:|a)bc" << true << 0 << std::string("abc")
                                       << std::string("abc");
    QTest::newRow("first literal a beginning of the second")
        << "ab|abc|xy" << false << 0 << std::string("abcxy") << std::string("abc");
    QTest::newRow("second literal a beginning of the first")
        << "abc|ab|xy" << false << 0 << std::string("abcxy") << std::string("abc");
    QTest::newRow("literals then a class")
        << "ab\\d|cd" << false << 0 << std::string("abcd1") << std::string("ab1");
    QTest::newRow("literals with a boundary")
        << "ab\\b|cd" << false << 0 << std::string("abcd ") << std::string("ab ");
    QTest::newRow("optional class") << "a\\d?b" << false << 0 << std::string("a1b")
                                    << std::string();
    QTest::newRow("boundary inside") << ".\\b." << false << 0 << std::string("a- ")
                                     << std::string();
    QTest::newRow("caret first") << "^ab" << false << 0 << std::string("ab") << std::string();
    QTest::newRow("longer than the finder looks") << "\\d{20}" << false << 0 << std::string("12")
                                                  << std::string("12345678901234567890");
}

void tst_StartFinder::wholeMatchesNeedNoMatcher()
{
    QFETCH(QString, pattern);
    QFETCH(bool, whole);
    QFETCH(int, length);
    QFETCH(std::string, alphabet);
    QFETCH(std::string, sample);

    const auto program = matchspans::program(pattern);
    const pagescan::StartFinder finder(*program);
    QCOMPARE(finder.givesWholeMatches(), whole);
    QCOMPARE(int(finder.matchLength()), length);
    const pagescan::Pattern compiled(pattern);
    const QString differences = matchspans::differencesOnPages(
        matchspans::pages(alphabet, 200, 40, qHash(pattern), sample), compiled, *program);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

QTEST_APPLESS_MAIN(tst_StartFinder)
#include "tst_startfinder.moc"
