#include "matchspans.h"

#include <QtTest>

Q_DECLARE_METATYPE(std::string)

// The patterns of a run together: each distinct line compiled once and reported on each of its
// lines, and one pass over a page for every literal their finders look for, which must leave
// every pattern's matches exactly those of the plain search.
class tst_PatternSet : public QObject {
    Q_OBJECT

private slots:
    void sharedPassFindsWhatEachPatternFinds_data();
    void sharedPassFindsWhatEachPatternFinds();
    void distinctLinesAreCompiledOnce();
    void firstInvalidLineStopsTheCompile();
    void stopEndsTheCompileBetweenPatterns();
};

void tst_PatternSet::sharedPassFindsWhatEachPatternFinds_data()
{
    QTest::addColumn<QStringList>("patterns");
    QTest::addColumn<std::string>("page");

    const QStringList mixed{"kettle",
                            "\\bkettle\\b",
                            "kettle \\d+",
                            "(kettle|pot) \\w+",
                            "[a-z]+7@[a-z]+\\.test",
                            "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[a-z]{2,}",
                            "tea",
                            "teapot",
                            "\\d{3}-\\d{4}"};
    QTest::newRow("literals absent") << mixed << std::string("nothing of the kind here, 12-34");
    QTest::newRow("each present once")
        << mixed
        << std::string("a kettle 12 by the teapot, ab7@cd.test, mail x.y@shop.test, 555-0102");
    // A literal at the very start or end of the page, where the pass begins and ends.
    QTest::newRow("at the page's ends") << mixed << std::string("kettle and teapot");
    QTest::newRow("overlapping literals of other patterns")
        << mixed << std::string("teapotteapot kettlekettle 3 kettle kettle 4 potkettle x");
    // The literal after a run: where its run begins, a match may begin anywhere in it (or at
    // its first byte only), and the next search begins inside a run.
    QTest::newRow("literal after a long run")
        << mixed
        << std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa7@bbb.test7@c.test ab7@7@x.test");
    QTest::newRow("run literal repeated") << QStringList{"[a-z]*7@x", "[a-z]+7@x", "a*7@x"}
                                          << std::string("7@x a7@x bb7@x7@x 7@7@x aa7@xa7@x");
    // One literal on every other byte: more than a list would hold, so its patterns look for
    // themselves; the others still take theirs from the pass.
    std::string common;
    for (int i = 0; i < 2000; ++i)
        common += i % 97 == 0 ? "kettle " : "e ";
    QTest::newRow("a literal too common to list")
        << QStringList{"e \\w", "kettle", "e", "\\be\\b"} << common;
    QTest::newRow("keywords and their longer kin")
        << QStringList{"tea", "teapot", "pot", "teapots", "a", "ea"}
        << std::string("teapots teapot tea pot ateapotea");
    const std::string longWord(300, 'w');
    QTest::newRow("literals longer than the automaton takes")
        << QStringList{QString::fromStdString(longWord), "wwww", "w{20}x"}
        << longWord + "x " + longWord.substr(0, 40) + "x";
    QTest::newRow("non-ASCII literals")
        << QStringList{QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("\xc3\xa9t\xc3\xa9"),
                       "[\\x80-\\xff]+t"}
        << std::string("un caf\xc3\xa9 en \xc3\xa9t\xc3\xa9, caf\xc3\xa9t\xc3\xa9");
    QTest::newRow("patterns that share nothing")
        << QStringList{"a*", "^.", "\\b\\w", "[A-Z][a-z]+ [A-Z][a-z]+", "$"}
        << std::string("Alpha Beta gamma Delta Epsilon");
}

void tst_PatternSet::sharedPassFindsWhatEachPatternFinds()
{
    QFETCH(QStringList, patterns);
    QFETCH(std::string, page);

    const pagescan::PatternSet set(patterns, nullptr);
    QCOMPARE(set.invalidLine(), -1);
    const QString differences = matchspans::setDifferences(page, set);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void tst_PatternSet::distinctLinesAreCompiledOnce()
{
    // A pattern cut at a NUL is the pattern before it: the same as a line without the rest.
    const QStringList lines{"kettle", "\\d+", "kettle", QString::fromUtf8("\\d+\0x", 5),
                            "",       "",     "tea"};
    const pagescan::PatternSet set(lines, nullptr);
    QCOMPARE(set.lineCount(), std::size_t(7));
    QCOMPARE(set.distinctCount(), std::size_t(4));
    QCOMPARE(set.distinctOf(0), set.distinctOf(2));
    QCOMPARE(set.distinctOf(1), set.distinctOf(3));
    QCOMPARE(set.distinctOf(4), set.distinctOf(5));
    QVERIFY(set.distinctOf(0) != set.distinctOf(6));
    const std::string page = "kettle 42 tea";
    const pagescan::PatternSet::PageLiterals literals = set.findLiterals(page, nullptr);
    pagescan::ScanBudget budget;
    QCOMPARE(int(set.count(set.distinctOf(3), page, literals, budget).size()), 1);
}

void tst_PatternSet::firstInvalidLineStopsTheCompile()
{
    const pagescan::PatternSet set({"kettle", "(tea", "(tea", "pot"}, nullptr);
    QCOMPARE(set.invalidLine(), 1);
    QVERIFY(!set.invalidReason().isEmpty());
}

void tst_PatternSet::stopEndsTheCompileBetweenPatterns()
{
    QStringList lines;
    for (int i = 0; i < 100; ++i)
        lines.append(QStringLiteral("kw%1.").arg(i));
    int asked = 0;
    const pagescan::PatternSet set(lines, [&asked] { return ++asked > 10; });
    QVERIFY(set.stopped());
    QCOMPARE(asked, 11);
}

QTEST_APPLESS_MAIN(tst_PatternSet)
#include "tst_patternset.moc"
