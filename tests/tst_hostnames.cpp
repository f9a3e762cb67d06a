#include "hostnames.h"

#include <QRandomGenerator>
#include <QtTest>

// Host names in links are read as the program has always read them, whichever Qt it is built
// with: the host that is requested, and the host that the proxy settings are matched against.
// Qt 5's own QUrl is the reference; where the build has it, the generated names are checked
// against it one by one.
class tst_Hostnames : public QObject {
    Q_OBJECT

private slots:
    void readsHostsAsQt5Did_data();
    void readsHostsAsQt5Did();
    void agreesWithQt5OnGeneratedNames();
};

void tst_Hostnames::readsHostsAsQt5Did_data()
{
    QTest::addColumn<QString>("text");
    // What is requested (the URL as sent, with the host in ASCII), or empty where QUrl finds no
    // URL at all; and the host as proxy settings see it.
    QTest::addColumn<QByteArray>("requested");
    QTest::addColumn<QString>("host");

    // Qt 6 requests other hosts than Qt 5 for these: nameprep writes ß as ss and removes U+200D.
    QTest::newRow("sharp s") << "http://faß.de/x" << QByteArray("http://fass.de/x")
                             << "fass.de";
    QTest::newRow("sharp s, capitals, query and fragment")
        << "http://Straße.example/a?b#c" << QByteArray("http://strasse.example/a?b#c")
        << "strasse.example";
    QTest::newRow("sharp s with user and port")
        << "http://user@faß.de:81/p" << QByteArray("http://user@fass.de:81/p") << "fass.de";
    QTest::newRow("a label of sharp s alone")
        << "http://ß.com/" << QByteArray("http://ss.com/") << "ss.com";
    QTest::newRow("zero width joiner removed")
        << QString::fromUtf8("http://a\u200Db.com/") << QByteArray("http://ab.com/") << "ab.com";
    // Qt 6 takes these for hosts, where Qt 5 found no URL.
    QTest::newRow("emoji, after Unicode 3.2") << "http://😀.com/" << QByteArray() << QString();
    QTest::newRow("left-to-right and right-to-left in one label")
        << "http://aא.com/" << QByteArray() << QString();
    // Qt 6 shows these hosts in Unicode, which Qt 5 kept in ASCII: nameprep would not give them.
    QTest::newRow("ASCII form of sharp s")
        << "http://xn--zca.de/" << QByteArray("http://xn--zca.de/") << "xn--zca.de";
    QTest::newRow("ASCII form of faß")
        << "http://xn--fa-hia.de/" << QByteArray("http://xn--fa-hia.de/") << "xn--fa-hia.de";
    // Alike in both: each must stay so.
    QTest::newRow("accent, shown in Unicode under com")
        << "http://café.com/" << QByteArray("http://xn--caf-dma.com/") << "café.com";
    QTest::newRow("accent written in percent-encoded UTF-8")
        << "http://caf%C3%A9.com/" << QByteArray("http://xn--caf-dma.com/") << "café.com";
    QTest::newRow("ASCII form shown in Unicode")
        << "http://xn--caf-dma.de/" << QByteArray("http://xn--caf-dma.de/") << "café.de";
    QTest::newRow("bad Punycode kept as it is")
        << "http://xn--zz.com/" << QByteArray("http://xn--zz.com/") << "xn--zz.com";
    QTest::newRow("full-width letters and full stop")
        << "http://ＡＢＣ．com/" << QByteArray("http://abc.com/") << "abc.com";
    QTest::newRow("symbol of Unicode 3.2")
        << "http://☃.net/" << QByteArray("http://xn--n3h.net/") << "☃.net";
    QTest::newRow("right-to-left label")
        << "http://عربي.com/" << QByteArray("http://xn--ngbrx4e.com/") << "عربي.com";
    QTest::newRow("title case folded")
        << "http://ǅ.de/" << QByteArray("http://xn--d-toa.de/") << "dž.de";
    QTest::newRow("compatibility form") << "http://ⅷ.de/" << QByteArray("http://viii.de/")
                                        << "viii.de";
    // libidn reads these two otherwise, so the program keeps Qt's normalization and its own
    // Punycode: libidn composes the syllable across the accent that blocks it, and writes a
    // character beyond 16 bits as one code point, where Qt 5 wrote its two UTF-16 halves.
    QTest::newRow("accent between the letters of a syllable")
        << QString::fromUtf8("http://\u1100\u0301\u1161.com/")
        << QByteArray("http://xn--lsa972emia.com/") << QString::fromUtf8("\u1100\u0301\u1161.com");
    QTest::newRow("capital beyond 16 bits, folded")
        << "http://𐐀.com/" << QByteArray("http://xn--jb9b09e.com/") << "𐐨.com";
    QTest::newRow("underscore") << "http://a_b.com/" << QByteArray("http://a_b.com/")
                                << "a_b.com";
    QTest::newRow("IPv6 address") << "http://[::1]:8/" << QByteArray("http://[::1]:8/") << "::1";
    QTest::newRow("encoded slash in the host") << "http://a%2Fb.com/" << QByteArray() << QString();
    QTest::newRow("empty label") << "http://a..b/" << QByteArray() << QString();
    QTest::newRow("no scheme: a path") << "faß.de/x" << QByteArray("fa%C3%9F.de/x") << QString();
}

void tst_Hostnames::readsHostsAsQt5Did()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, requested);
    QFETCH(QString, host);

    const QUrl read = hostnames::readUrl(text);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // The rows are Qt 5's own answers, and the reading that a Qt 6 build uses gives them too.
    const QUrl plain(text, QUrl::TolerantMode);
    const QUrl readForQt6 = hostnames::readAsQt5(text);
    for (const QUrl &url : {plain, readForQt6})
        QCOMPARE(url.isValid(), !requested.isEmpty());
    if (!requested.isEmpty()) {
        QCOMPARE(plain.toEncoded(), requested);
        QCOMPARE(plain.host(), host);
        QCOMPARE(readForQt6.toEncoded(), requested);
        QCOMPARE(hostnames::shown(readForQt6.host(QUrl::FullyEncoded)), host);
    }
#endif
    QCOMPARE(read.isValid(), !requested.isEmpty());
    if (requested.isEmpty())
        return;
    QCOMPARE(read.toEncoded(), requested);
    QCOMPARE(hostnames::hostOf(read), host);
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// The generated names are compared with Qt 5's own QUrl, which only the Qt 5 build has.
namespace {

// Pieces of host names where IDNA 2003 and UTS #46 part, or where reading a host is easy to get
// wrong: case, characters removed or expanded, other full stops, characters outside Unicode 3.2
// and outside the 16 bits, right-to-left text, prohibited characters, Punycode prefixes, percent
// encoding, and the characters that end a host.
const char *const pieces[] = {
    "a",    "Z",    "0",       "-",      "_",      ".",      "xn--",   "XN--", "zca",
    "ß",    "é",    "É",      "ǅ",      "ⅷ",      "ﬁ",      "Ⅻ",      "ſ",    "ς",
    "İ",    "\u200D", "\u00AD", "\u200B", "。",     "．",     "｡",      "Ａ",   "א",
    "ب",    "٣",    "\u0340", "\u2028", "\u3000", "☃",      "😀",     "𝐀",    "\u0301",
    "\u30FB", "\uFFFD", "%C3%A9", "%41", "%2E",  "%2F",    "%",      "@",    ":80",
    "[",    "]",    "/",       "?",      "#",      " ",      "ȡ",      "ᏸ",    "Ⴀ",
};

QString randomHost(QRandomGenerator &random)
{
    QString host;
    const int length = random.bounded(1, 9);
    for (int i = 0; i < length; ++i)
        host += QString::fromUtf8(pieces[random.bounded(int(std::size(pieces)))]);
    return host;
}

// Qt 5 chose to show a host in Unicode by the text after the last "." as it was written, so a
// name written with another full stop ("é．de") showed in ASCII; the URL keeps the name in ASCII
// only, where that choice can no longer be made. The host shown is matched against the proxy
// exceptions only, and such a name is requested alike.
bool heldOtherFullStop(const QString &host)
{
    return host.contains(QChar(0x3002)) || host.contains(QChar(0xFF0E))
        || host.contains(QChar(0xFF61));
}

// Qt 5 read a label of nothing but characters that nameprep removes by where it stood: first or
// after ".", it found no URL; elsewhere it made an empty label of it, and so read
// "a.\u00AD.b" as the host "a..b", which it then requested as no host at all ("http:///"), and
// "\u00AD\u3002" as ".". The program finds no URL in any of them.
bool hasRemovedLabel(const QString &host)
{
    // Full stops, and what ends a host or its user or port.
    static const QRegularExpression stops(
        QStringLiteral("[.\\x{3002}\\x{FF0E}\\x{FF61}/?#@:\\[\\] ]"));
    static const QRegularExpression removed(QStringLiteral("^[\\x{00AD}\\x{200B}\\x{200D}]+$"));
    const QStringList labels = QUrl::fromPercentEncoding(host.toUtf8()).split(stops);
    return std::any_of(labels.begin(), labels.end(),
                       [](const QString &label) { return removed.match(label).hasMatch(); });
}

} // namespace
#endif

void tst_Hostnames::agreesWithQt5OnGeneratedNames()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QSKIP("Qt 5's QUrl is the reference, and this build has Qt 6; the rows above are Qt 5's.");
#else
    QRandomGenerator random(20261216);
    int compared = 0;
    for (int i = 0; i < 40000; ++i) {
        const QString host = randomHost(random);
        const QString text = (i % 3 == 0 ? "https://u@" : "http://") + host + "/p";
        const QUrl reference(text, QUrl::TolerantMode);
        if (hasRemovedLabel(host))
            continue;
        const QUrl read = hostnames::readAsQt5(text);
        const QString shown = hostnames::shown(read.host(QUrl::FullyEncoded));
        if (read.isValid() != reference.isValid() || read.toEncoded() != reference.toEncoded()
            || (reference.isValid() && !heldOtherFullStop(host) && shown != reference.host())) {
            QFAIL(qPrintable(QStringLiteral("%1: Qt 5 reads %2 (host %3), the program %4 (host %5)")
                                 .arg(text, QString::fromUtf8(reference.toEncoded()),
                                      reference.host(), QString::fromUtf8(read.toEncoded()),
                                      shown)));
        }
        compared += reference.isValid() ? 1 : 0;
        const QString ace = QString::fromLatin1(QUrl::toAce(host));
        if (hostnames::toAscii(host) != ace)
            QFAIL(qPrintable(QStringLiteral("%1: Qt 5 writes %2, the program %3")
                                 .arg(host, ace, hostnames::toAscii(host))));
    }
    // Most names are no host at all; a third must be, or the comparison above says little.
    QVERIFY2(compared > 10000, qPrintable(QString::number(compared)));
#endif
}

QTEST_GUILESS_MAIN(tst_Hostnames)
#include "tst_hostnames.moc"
