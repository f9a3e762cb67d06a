/*
 * Tests a regular expression compiler by holding it against the standard library's std::regex. Qt
 * Test calls a slot ending in _data first, then runs the slot of the same name once per row, where
 * QFETCH reads the columns by name. Automata and matches are compared through helpers that return
 * a text of the differences, so an empty string is a pass and any other text becomes the failure
 * message. Refused patterns must surface as std::regex_error, the library's own exception type.
 */
#include "fuzz/libraryautomaton.h"
#include "fuzz/patterngrammar.h"
#include "matchspans.h"

#include <QtTest>

#include <random>

// Lets a std::string travel through a QVariant, which addColumn and QFETCH need. Pages are
// std::string because they are plain bytes, with NUL and invalid UTF-8 allowed.
Q_DECLARE_METATYPE(std::string)

// The parser and compiler: our program is the library's automaton state for state, and every
// construct of the grammar, through whichever matcher takes it, matches as the library does.
class tst_Compiler : public QObject {
    Q_OBJECT

private slots:
    void programIsTheLibrarysAutomaton_data();
    void programIsTheLibrarysAutomaton();
    void constructsMatchAsTheLibrary_data();
    void constructsMatchAsTheLibrary();
    void generatedPatternsMatchAsTheLibrary();
    void invalidPatternsAreRejected_data();
    void invalidPatternsAreRejected();
    void longPatternsCompileWithoutRunningTheStackOut_data();
    void longPatternsCompileWithoutRunningTheStackOut();
    void onlyBackReferencesNeedTheBacktracker_data();
    void onlyBackReferencesNeedTheBacktracker();
};

void tst_Compiler::programIsTheLibrarysAutomaton_data()
{
    QTest::addColumn<QString>("pattern");

    QTest::newRow("literals and escapes") << "a\\.b\\/c\\t\\n\\v\\f\\r\\0\\x41\\u0042\\u1243\\e";
    // "\c" stands for the byte after it, not a control byte.
    QTest::newRow("control escape") << "\\cJ\\ca";
    QTest::newRow("classes") << ".\\d\\D\\w\\W\\s\\S";
    // "[--/]" is a range from the hyphen to the slash, so it holds "-", "." and "/". "[\\]\\\\]"
    // reaches the parser as an escaped bracket and an escaped backslash, two members of one class.
    QTest::newRow("brackets")
        << "[a-z][^0-9_][\\w-][--/][\\]\\\\][\\b][\\x80-\\xff][\\cb][\\u0041-\\u0043]";
    QTest::newRow("bracket classes") << "[[:alpha:]][[:digit:][:space:]][^[:punct:]][[:w:]]";
    QTest::newRow("equivalence and collating") << "[[=a=]][[.a.]][[.hyphen.]][[.space.]][[.NUL.]]";
    // "[]" matches nothing and "[^]" everything; "[]a]" is "[]" then "a]".
    QTest::newRow("empty brackets") << "[][^][]a]";
    QTest::newRow("alternatives") << "a|b|c||";
    QTest::newRow("groups") << "(a)(?:b)((c)(d))";
    QTest::newRow("lookaheads") << "(?=a)(?!b)(?=(?!c)d)";
    QTest::newRow("anchors") << "^a$\\bb\\B";
    QTest::newRow("greedy repeats") << "a*b+c?";
    QTest::newRow("lazy repeats") << "a*?b+?c??";
    QTest::newRow("counted repeats") << "a{0}b{2}c{1,}d{2,4}e{1,3}?f{2,}?";
    // The library reads a count into an int: 4294967297 is 1, 2147483648 is negative (none).
    QTest::newRow("counts that wrap") << "a{4294967297}b{2147483648}";
    // A second quantifier takes the whole result of the first as its operand: c{2}{3} asks for six
    // c's.
    QTest::newRow("repeats of repeats") << "a**b+?*c{2}{3}d?+";
    QTest::newRow("repeated groups") << "(a|b)*(?:c(d)?)+(e(?=f)){2,3}";
    QTest::newRow("repeated empty bodies") << "(?:)*(|a)+(?:a*)*(?:a*?)*";
    QTest::newRow("back-references") << "(a)(b)\\2\\1(c)\\3*";
    // Ten groups are closed before the reference, so \10 can be read as group ten rather than as
    // \1 followed by a zero.
    QTest::newRow("multi-digit back-reference") << "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10\\1";
    QTest::newRow("non-ascii bytes") << "na\u00efve[\u00e9\u00e8]+";
    QTest::newRow("empty pattern") << "";
}

// No page is searched here: the comparison is between the two automata themselves, so a wrong
// state shows even where it would not change a match.
void tst_Compiler::programIsTheLibrarysAutomaton()
{
    QFETCH(QString, pattern);

    const pagescan::Pattern compiled(pattern);
    const auto program = matchspans::program(pattern);
    const QString difference = libraryautomaton::difference(compiled.expression(), *program);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void tst_Compiler::constructsMatchAsTheLibrary_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<std::string>("page");

    // The bytes after \x01 and \xa9 are a space and "!", which end the hex escapes; a hex digit
    // there would be read as part of them. \xc3\xa9 is one accented letter in UTF-8 and supplies
    // the page's only bytes from \x80 up.
    const std::string mixed = "ab abc aab b\nAJ\x01 x ww wwx a.b-c_1 2\r3\t\v\xc3\xa9!";
    QTest::newRow("group") << "(ab)c" << mixed;
    QTest::newRow("repeated group") << "(?:ab)+" << std::string("ababa abab");
    QTest::newRow("alternatives in a repeat") << "(a|ab|b)*c" << std::string("abababcabbc ac");
    // Alternatives are tried in order, not by length: on "abcd" the group takes "ab", d? then
    // finds c and takes nothing, so the match is "ab" and not "abcd". The second match is "abd".
    QTest::newRow("first alternative wins") << "(ab|abc)d?" << std::string("abcd abd");
    QTest::newRow("lazy group repeat") << "(a|b)+?b" << std::string("aababb");
    QTest::newRow("counted group") << "(a|b){2,3}" << std::string("abbaab ab a");
    QTest::newRow("counted lazy group") << "(ab){1,3}?c" << std::string("abababc ababc");
    QTest::newRow("nested repeats") << "(?:a+)+b" << std::string("aaab aaa b");
    QTest::newRow("repeat of a repeat") << "\\w++x" << std::string("ww wwx wwwx");
    // The library's count of visits at one position: an empty body is entered twice at most.
    QTest::newRow("lazy empty loop") << "(?:a*?)*" << std::string("aa ba");
    QTest::newRow("greedy empty loop") << "(?:a*)*b" << std::string("aab b");
    QTest::newRow("empty alternative in a loop") << "(|a)+b" << std::string("aab b");
    // Both alternatives get a match: from the start, a* takes "a", the lazy count takes nothing
    // and [ab]{2} takes "bb"; the remaining "bab" goes to the first alternative.
    QTest::newRow("lazy counted then class") << "bab*|a*\\w{0,2}?[ab]{2}" << std::string("abbbab");
    QTest::newRow("optional groups") << "(\\+\\d+ )?\\d{3}" << std::string("+49 123 456 +1 22");
    QTest::newRow("anchor in a group") << "(^a|b)+" << std::string("abab ba");
    QTest::newRow("end anchor in a group") << "(a$|a)b?" << std::string("aab a");
    QTest::newRow("word boundary in a group") << "(\\ba|b)+" << std::string("ab ba aab");
    QTest::newRow("lookahead") << "a(?=b)" << std::string("ab ac ab");
    QTest::newRow("negative lookahead") << "a(?!b)\\w" << std::string("ab ac ad");
    QTest::newRow("lookahead in a loop") << "(?:(?=a)\\w)+" << std::string("aab aaba");
    QTest::newRow("nested lookaheads") << "(?=a(?!b))\\w+" << std::string("ab ac aab");
    // In the search's first attempt the lookahead's own position counts as the input's start.
    QTest::newRow("caret in a lookahead") << "a(?=^b)" << std::string("abab");
    QTest::newRow("boundary in a lookahead") << "(?=\\bb)b" << std::string("abab bb");
    QTest::newRow("lookahead at the end") << "\\w(?=$)" << std::string("ab c");
    QTest::newRow("back-reference") << "(\\w+) \\1" << std::string("ab ab cd ce xx xx");
    // An unmatched group makes the back-reference fail, not match empty.
    QTest::newRow("back-reference to a skipped group") << "(a)?b\\1" << std::string("b ab aba");
    // Unlike a skipped group, a group that matched empty is set, so its reference matches empty
    // too: "bc" matches with \1 taking nothing, and "abac" with \1 taking "a".
    QTest::newRow("back-reference to an empty group") << "(a*)b\\1c" << std::string("bc abac");
    QTest::newRow("back-reference in a loop") << "(?:(a)|b)+\\1" << std::string("abba bab aa");
    // A lookahead's groups stay set when the walk backtracks past it, negative ones too.
    QTest::newRow("group kept from a lookahead") << "(?:(?=(a))x|a)\\1" << std::string("aa ax");
    QTest::newRow("group kept from a negative lookahead")
        << "(?:(?!(a))x|a)\\1" << std::string("aa ax");
    // The length is given because a string built from the literal alone would stop at the NUL and
    // lose the third byte.
    QTest::newRow("caret for bytes") << "[^]" << std::string("a\n\0", 3);
    QTest::newRow("empty bracket never matches") << "[]a]|b" << std::string("a] b");
    QTest::newRow("control escape is the letter") << "\\cJ" << std::string("J\n");
    QTest::newRow("dot skips line ends") << "a.b" << std::string("a\nb a\rb a\tb");
    QTest::newRow("space includes vertical tab") << "\\s" << std::string("\v\f \xc2\xa0");
    // 0x1261 cut to its low byte is 0x61, the letter a, which the page holds.
    QTest::newRow("unicode escape keeps the low byte") << "\\u1261" << std::string("a=");
    QTest::newRow("count that wraps") << "a{4294967297}" << std::string("aaa");
    QTest::newRow("count that wraps negative") << "ba{2147483648}" << std::string("baa");
    QTest::newRow("classes by name") << "[[:upper:]][[:digit:]]+" << mixed;
    QTest::newRow("high bytes in a range") << "[\\x80-\\xff]+" << mixed;
}

// Rows carry no expected matches; the library's automaton for the same pattern is the reference.
void tst_Compiler::constructsMatchAsTheLibrary()
{
    QFETCH(QString, pattern);
    QFETCH(std::string, page);

    const pagescan::Pattern compiled(pattern);
    // Every matcher, whichever the pattern itself uses.
    const QString differences =
        matchspans::differences(page, compiled, *matchspans::program(pattern));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void tst_Compiler::generatedPatternsMatchAsTheLibrary()
{
    // The grammar fuzzer's generator from a fixed start: every construct, nested and repeated,
    // on pages short enough for the library.
    std::mt19937 random(20261215);
    // The guard for zero avoids a division by zero; otherwise the result lies in 0 to n - 1. A
    // plain remainder over mt19937, whose sequence the standard fixes, draws the same numbers on
    // every platform, so a failure can be repeated.
    patterngrammar::Generator generator(
        [&random](unsigned n) { return n ? unsigned(random() % n) : 0u; }, 4);
    // These counters guard against a test that passes because it compares little. With 400 valid
    // patterns, for example, linear must end between 201 and 399.
    int valid = 0;
    int linear = 0;
    for (int i = 0; i < 600; ++i) {
        patterngrammar::Generator::Result generated = generator.pattern();
        // Long pages for the library make this suite slow, not stronger.
        generated.maxPage = std::min<std::size_t>(generated.maxPage, 10);
        std::regex expression;
        // The library decides what counts as valid, and what it refuses is skipped. The
        // compilation further down stands outside this try, so a pattern that only our compiler
        // refuses throws out of the test instead of being passed over.
        try {
            expression = std::regex(generated.pattern, std::regex::ECMAScript);
        } catch (const std::regex_error &) {
            continue;
        }
        ++valid;
        // For the failure message only: decoding replaces invalid UTF-8, so this text may no
        // longer be the pattern that was compiled.
        const QString text =
            QString::fromUtf8(generated.pattern.data(), int(generated.pattern.size()));
        // The bytes as they stand, invalid UTF-8 and NUL included, as the library got them.
        const auto program = matchspans::program(generated.pattern);
        const pagescan::Pattern compiled(
            QByteArray(generated.pattern.data(), int(generated.pattern.size())));
        // A null result means that the linear matcher does not take this program.
        const bool taken = pagescan::LinearProgram::build(*program) != nullptr;
        for (int p = 0; p < 4; ++p) {
            const std::string page = generator.page(generated);
            // Nested repeats of long choices can take the library exponential time.
            if (!matchspans::libraryEndsQuickly(page, *program))
                continue;
            // Counted on the first page only, so a pattern adds at most one and linear cannot
            // exceed valid. A pattern whose first page was skipped above is not counted, even if
            // its later pages are compared.
            linear += taken && p == 0 ? 1 : 0;
            const QString differences = matchspans::differences(page, compiled, *program);
            // One arg() call with all three texts replaces the markers in a single pass, so a "%2"
            // inside a generated pattern is left as it is.
            QVERIFY2(differences.isEmpty(),
                     qPrintable(QStringLiteral("pattern %1 on \"%2\"\n%3")
                                    .arg(text, QString::fromUtf8(page.data(), int(page.size())),
                                         differences)));
        }
    }
    // The generator must keep reaching both matchers.
    QVERIFY2(valid > 300 && linear > valid / 2 && linear < valid,
             qPrintable(QStringLiteral("%1 valid, %2 linear").arg(valid).arg(linear)));
}

void tst_Compiler::invalidPatternsAreRejected_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::newRow("open group") << "(ab";
    QTest::newRow("lone bracket") << "[a";
    QTest::newRow("nothing to repeat") << "*a";
    QTest::newRow("bad range") << "[z-a]";
    QTest::newRow("bad repeat count") << "a{2,1}";
    QTest::newRow("trailing backslash") << "ab\\";
    // The reference stands inside group 1, which is not closed yet, so there is nothing it could
    // refer to.
    QTest::newRow("back-reference to an open group") << "(a\\1)";
    QTest::newRow("repeated assertion") << "^*";
    // Numbers the library would read past a long, which is undefined: refused before it does.
    QTest::newRow("back-reference past a long") << "(a)\\99999999999999999999";
    QTest::newRow("repeat count past a long") << "a{99999999999999999999}";
    // One more than the largest 64-bit long. The counts that wrap in the rows of valid patterns
    // overflow an int but still fit such a long, which is why they are accepted.
    QTest::newRow("repeat bound past a long") << "a{1,9223372036854775808}";
}

void tst_Compiler::invalidPatternsAreRejected()
{
    QFETCH(QString, pattern);
    // The constructor itself must throw, and with this type: the macro fails the row on no
    // exception and on any other one.
    QVERIFY_EXCEPTION_THROWN(pagescan::Pattern compiled(pattern), std::regex_error);
}

void tst_Compiler::longPatternsCompileWithoutRunningTheStackOut_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("valid");

    // The library's compiler recurses once per term and once per group: on a thread's usual
    // 8 MiB stack these crash it.
    QTest::newRow("long literal") << "a" << 99000 << true;
    QTest::newRow("many groups") << "(?:a)" << 19000 << true;
    // The limit on states falls between this row and the long literal of 99000 letters, which must
    // still compile.
    QTest::newRow("too many states") << "a" << 120000 << false;
    // The groups are never closed, so the pattern is invalid at any depth; what counts is that it
    // ends in an exception and not in a stack overflow.
    QTest::newRow("deeply nested lookaheads") << "(?=" << 100000 << false;
}

void tst_Compiler::longPatternsCompileWithoutRunningTheStackOut()
{
    QFETCH(QString, unit);
    QFETCH(int, count);
    QFETCH(bool, valid);

    const QString pattern = unit.repeated(count);
    try {
        const pagescan::Pattern compiled(pattern);
        QVERIFY(valid);
        const std::string page = "aaa";
        // The library is handed the expression our compiler built, so its own recursive compiler
        // never sees the long pattern. Three letters are too short for either valid row, so both
        // sides should report no match.
        QCOMPARE(matchspans::pattern(page, compiled),
                 matchspans::library(page, compiled.expression()));
    } catch (const std::regex_error &error) {
        QVERIFY2(!valid, error.what());
    }
}

void tst_Compiler::onlyBackReferencesNeedTheBacktracker_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("backtracks");

    QTest::newRow("groups") << "(\\d{3}) \\d{3}-\\d{4}" << false;
    QTest::newRow("attribute") << "<a href=\"([^\"]*)\"" << false;
    QTest::newRow("alternatives in a group") << "(https?|ftp)://[^ ]+" << false;
    // Nested repeats can cost a depth-first walk exponential time on a run of a's without a b, so
    // it matters that this row stays off the backtracker.
    QTest::newRow("nested repeats") << "(a+)+b" << false;
    QTest::newRow("lookaheads") << "\\w+(?=@)(?!\\.)" << false;
    QTest::newRow("empty loops") << "(?:(?:a*)*)*" << false;
    QTest::newRow("back-reference") << "(\\w+) \\1" << true;
    // The reference must be noticed inside the lookahead too, although a lookahead alone does not
    // call for the backtracker.
    QTest::newRow("back-reference in a lookahead") << "(a)(?=\\1)" << true;
}

void tst_Compiler::onlyBackReferencesNeedTheBacktracker()
{
    QFETCH(QString, pattern);
    QFETCH(bool, backtracks);
    QCOMPARE(pagescan::Pattern(pattern).backtracks(), backtracks);
}

// Runs the tests without creating an application object. The moc output is included below because
// a class with Q_OBJECT defined in a source file needs its generated code compiled after the
// definition.
QTEST_APPLESS_MAIN(tst_Compiler)
#include "tst_compiler.moc"
