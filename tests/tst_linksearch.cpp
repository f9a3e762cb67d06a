/*
 * Checks pagescan::linkSearch against std::regex running pagescan::linkPattern through
 * successiveSearch. Hand-written pages fix the exact links that both searches must return;
 * generated pages only require that the two lists agree; one 64 MB page goes through linkSearch
 * alone and is checked by byte offsets. The list tests turn each match into text with matchText in
 * the order the callbacks arrive, so they compare wording, order and repeats, but not positions.
 */
#include "matchspans.h"

#include <QRandomGenerator>
#include <QtTest>

Q_DECLARE_METATYPE(std::string)

// The link search: the built-in link pattern's matches, as the library finds them, in one pass
// and without recursion.
class tst_LinkSearch : public QObject {
    Q_OBJECT

private slots:
    void linksTakenFromPage_data();
    void linksTakenFromPage();
    void linkSearchAgreesWithPlainSearch_data();
    void linkSearchAgreesWithPlainSearch();
    void longLinkNeedsNoStack();
};

namespace {

// N counts the literal's closing zero, so N - 1 bytes are kept, inner zeros included. Building the
// string from a plain pointer would stop at the first zero and leave the page that starts with one
// empty.
template <std::size_t N>
std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

QStringList plainLinks(const std::string &page)
{
    // Compiled on the first call and shared by all rows, since the pattern does not change.
    static const std::regex expression =
        pagescan::compile(QString::fromLatin1(pagescan::linkPattern));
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

} // namespace

void tst_LinkSearch::linksTakenFromPage_data()
{
    QTest::addColumn<std::string>("page");
    QTest::addColumn<QStringList>("links");

    QTest::newRow("host") << bytes(" aa.test ") << QStringList{"aa.test"};
    QTest::newRow("three labels") << bytes(" aa.bb.test ") << QStringList{"aa.bb.test"};
    QTest::newRow("path with file")
        << bytes(" aa.test/cc/dd.ee ") << QStringList{"aa.test/cc/dd.ee"};
    QTest::newRow("ftps scheme") << bytes(" ftps://aa.test/cc/dd/ee.ff ")
                                 << QStringList{"ftps://aa.test/cc/dd/ee.ff"};
    QTest::newRow("query left behind")
        << bytes(" https://aa.test/cc/dd.ee?x=1 ") << QStringList{"https://aa.test/cc/dd.ee"};
    QTest::newRow("last segment without dot")
        << bytes(" aa.test/cc/dd ") << QStringList{"aa.test/cc/"};
    QTest::newRow("one segment without dot") << bytes(" aa.test/cc ") << QStringList{"aa.test/"};
    // A slash with a space after it is dropped, while the two rows above keep a slash that a word
    // follows.
    QTest::newRow("trailing slash left behind") << bytes(" aa.test/ ") << QStringList{"aa.test"};
    QTest::newRow("slash before quote") << bytes(" aa.test/cc/\" ") << QStringList{"aa.test/"};
    // The first segment with a dot closes the link, so the search goes on at /ee.ff and takes
    // ee.ff as a link of its own.
    QTest::newRow("dotted segment ends path")
        << bytes(" aa.test/cc.dd/ee.ff ") << QStringList{"aa.test/cc.dd", "ee.ff"};
    QTest::newRow("port") << bytes(" aa.test:80/cc.dd ") << QStringList{"aa.test", "cc.dd"};
    QTest::newRow("upper-case scheme") << bytes(" HTTP://aa.test ") << QStringList{"aa.test"};
    QTest::newRow("sftp") << bytes(" sftp://aa.test ") << QStringList{"aa.test"};
    QTest::newRow("hyphen") << bytes(" aa-bb.test ") << QStringList{"bb.test"};
    QTest::newRow("relative path") << bytes(" /aa/bb.html ") << QStringList{"bb.html"};
    QTest::newRow("version") << bytes(" version 1.2.3 ") << QStringList{"1.2.3"};
    QTest::newRow("non-ascii ends link") << bytes(" aa.t\xc3\xa9st ") << QStringList{"aa.t"};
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

void tst_LinkSearch::linksTakenFromPage()
{
    QFETCH(std::string, page);
    QFETCH(QStringList, links);

    // Holding the library to the same list tells a wrong expectation from a wrong linkSearch.
    QCOMPARE(fastLinks(page), links);
    QCOMPARE(plainLinks(page), links);
}

void tst_LinkSearch::linkSearchAgreesWithPlainSearch_data()
{
    QTest::addColumn<std::string>("page");

    // Bytes drawn mostly from what links are made of, so that links are frequent and ragged.
    const char alphabet[] = "ab_9./:.httpsftp  \"<>-\0\xc3\xa9\n";
    // The fixed seed gives the same pages in each run, so a failing row can be run again by name.
    QRandomGenerator random(20261215);
    for (int row = 0; row < 40; ++row) {
        std::string page(std::size_t(random.bounded(1, 400)), ' ');
        // sizeof counts the literal's closing zero; taking one off leaves the zero in the middle
        // as the only one drawn.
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
    // The library recurses once per byte of a match: runs stay within an ordinary stack.
    QTest::newRow("long word run") << std::string(8000, 'w') + ".test";
    QTest::newRow("long dotted run") << std::string(5000, 'a') + std::string(3000, '.') + "b.c";
}

void tst_LinkSearch::linkSearchAgreesWithPlainSearch()
{
    QFETCH(std::string, page);
    QCOMPARE(fastLinks(page), plainLinks(page));
}

void tst_LinkSearch::longLinkNeedsNoStack()
{
    // One link of 64 MB: its host is one long word.
    const std::string page = " " + std::string(std::size_t(64) << 20, 'w') + ".test ";
    // Offsets avoid a 64 MB QString and show exactly which bytes were taken: the 67,108,871-byte
    // page has a space at each end, so the link runs from 1 up to, not including, 67,108,870.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    pagescan::linkSearch(page, [&](const char *first, const char *last) {
        found.emplace_back(std::size_t(first - page.data()), std::size_t(last - page.data()));
    });
    QCOMPARE(found, (std::vector<std::pair<std::size_t, std::size_t>>{{1, page.size() - 1}}));
}

QTEST_APPLESS_MAIN(tst_LinkSearch)
#include "tst_linksearch.moc"
