// Host names by IDNA 2003: each label mapped by nameprep, then written with Punycode (RFC 3492)
// behind "xn--" where it is not ASCII. Nameprep's tables and checks are GNU libidn's; its
// normalization is Qt's own, at Unicode 3.2. Punycode is written out here, since Qt 5 wrote it
// over UTF-16 code units, which libidn's refuses where they are surrogates.
#include "hostnames.h"

#include <QChar>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <stringprep.h>

namespace hostnames {

namespace {

using Label = std::u32string;

const QLatin1String acePrefix("xn--");

// STD 3 allows 63 characters in a label.
constexpr int longestLabel = 63;

// The four full stops that RFC 3490 separates labels with.
bool isFullStop(char32_t c)
{
    return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

bool isAsciiLetterOrDigit(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

bool isAscii(const Label &label)
{
    return std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
}

Label labelOf(const QString &text)
{
    const auto codePoints = text.toUcs4();
    return Label(codePoints.begin(), codePoints.end());
}

QString textOf(const Label &label)
{
    return QString::fromUcs4(label.data(), int(label.size()));
}

// Nameprep's steps as libidn holds them, cut where they normalize: the check for characters
// unassigned in Unicode 3.2, made first as Qt 5 made it; the mapping (tables B.1 and B.2); then the
// prohibited characters and the rule for right-to-left text. Between them, Qt's own NFKC at
// Unicode 3.2, as Qt 5 normalized: libidn's composes across a mark that blocks it (U+1100 U+0301
// U+1161 is one syllable there), stops at U+0000, and maps four compatibility ideographs
// (U+2F874, U+2F91F, U+2F95F, U+2F9BF) that Qt 5 refused.
struct NameprepSteps {
    std::vector<Stringprep_profile> unassigned;
    std::vector<Stringprep_profile> mapping;
    std::vector<Stringprep_profile> checks;
};

const NameprepSteps &nameprepSteps()
{
    static const NameprepSteps steps = [] {
        NameprepSteps cut;
        bool normalized = false;
        for (const Stringprep_profile *step = stringprep_nameprep; step->operation != 0; ++step) {
            if (step->operation == STRINGPREP_NFKC)
                normalized = true;
            else if (step->operation == STRINGPREP_UNASSIGNED_TABLE)
                cut.unassigned.push_back(*step);
            else
                (normalized ? cut.checks : cut.mapping).push_back(*step);
        }
        // Each list ends as libidn's own do, with a step of no operation.
        for (auto *list : {&cut.unassigned, &cut.mapping, &cut.checks})
            list->push_back(Stringprep_profile{});
        return cut;
    }();
    return steps;
}

// Runs libidn's steps over a label in place; false where one of them refuses it.
bool applySteps(Label &label, const std::vector<Stringprep_profile> &steps)
{
    // Table B.2 maps a character to at most four.
    std::vector<std::uint32_t> buffer(label.begin(), label.end());
    buffer.resize(label.size() * STRINGPREP_MAX_MAP_CHARS + 1);
    std::size_t length = label.size();
    if (stringprep_4i(buffer.data(), &length, buffer.size(), STRINGPREP_NO_UNASSIGNED, steps.data())
        != STRINGPREP_OK)
        return false;
    label.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(length));
    return true;
}

// RFC 3491, for a stored string: nothing where the label holds what no host name may.
std::optional<Label> nameprep(const Label &label)
{
    const NameprepSteps &steps = nameprepSteps();
    Label prepared = label;
    if (!applySteps(prepared, steps.unassigned) || !applySteps(prepared, steps.mapping))
        return std::nullopt;
    prepared =
        labelOf(textOf(prepared).normalized(QString::NormalizationForm_KC, QChar::Unicode_3_2));
    if (!applySteps(prepared, steps.checks))
        return std::nullopt;
    return prepared;
}

// RFC 3492, with its own names.
constexpr char32_t base = 36;
constexpr char32_t tMin = 1;
constexpr char32_t tMax = 26;
constexpr char32_t skew = 38;
constexpr char32_t damp = 700;
constexpr char32_t initialBias = 72;
constexpr char32_t initialN = 0x80;
constexpr char32_t maxInt = 0x7FFFFFFF;

char32_t adapt(char32_t delta, char32_t points, bool first)
{
    delta /= first ? damp : 2;
    delta += delta / points;
    char32_t k = 0;
    for (; delta > (base - tMin) * tMax / 2; k += base)
        delta /= base - tMin;
    return k + (base - tMin + 1) * delta / (delta + skew);
}

char32_t threshold(char32_t k, char32_t bias)
{
    return k <= bias ? tMin : k >= bias + tMax ? tMax : k - bias;
}

QLatin1Char digitOf(char32_t value)
{
    return QLatin1Char(char(value < 26 ? 'a' + value : '0' + value - 26));
}

// base where the character is no digit
char32_t valueOf(QChar digit)
{
    const char16_t c = digit.unicode();
    if (c >= u'a' && c <= u'z')
        return c - u'a';
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 26;
    return base;
}

// The Punycode of a label, without the prefix; nothing where a count outgrows 31 bits. Qt 5
// encoded UTF-16 code units, not code points: beyond the first 65,536 a character is written as
// its two surrogates, and so it is here.
std::optional<QString> encode(const QString &label)
{
    QString out;
    for (const QChar c : label) {
        if (c.unicode() < 0x80)
            out += c;
    }
    const char32_t basic = char32_t(out.size());
    if (basic > 0)
        out += QLatin1Char('-');
    char32_t n = initialN;
    char32_t delta = 0;
    char32_t bias = initialBias;
    for (char32_t handled = basic; handled < char32_t(label.size()); ++delta, ++n) {
        char32_t next = maxInt;
        for (const QChar c : label) {
            if (c.unicode() >= n && c.unicode() < next)
                next = c.unicode();
        }
        if (next - n > (maxInt - delta) / (handled + 1))
            return std::nullopt;
        delta += (next - n) * (handled + 1);
        n = next;
        for (const QChar c : label) {
            if (c.unicode() < n && ++delta > maxInt)
                return std::nullopt;
            if (c.unicode() != n)
                continue;
            char32_t q = delta;
            for (char32_t k = base;; k += base) {
                const char32_t t = threshold(k, bias);
                if (q < t)
                    break;
                out += digitOf(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digitOf(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
    }
    return out;
}

// The UTF-16 code units that an ACE label stands for, decoded as Qt 5 decoded them: counts wrap
// at 32 bits, and each code point is cut to 16. A label without the prefix stands for itself.
// Nothing where a character is no digit, or a number outgrows 31 bits.
std::optional<QString> decode(const QString &label)
{
    if (!label.startsWith(acePrefix))
        return label;
    const int delimiter = label.lastIndexOf(QLatin1Char('-'));
    QString out = delimiter < acePrefix.size() ? QString() : label.mid(4, delimiter - 4);
    std::uint32_t n = initialN;
    std::uint32_t i = 0;
    std::uint32_t bias = initialBias;
    for (int in = delimiter + 1; in < label.size(); ++i) {
        const std::uint32_t oldI = i;
        std::uint32_t weight = 1;
        // A number that the label ends in the middle of ends there.
        for (std::uint32_t k = base; in < label.size(); k += base) {
            const std::uint32_t digit = valueOf(label.at(in++));
            if (digit >= base || weight == 0 || digit > (maxInt - i) / weight)
                return std::nullopt;
            i += digit * weight;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t)
                break;
            weight *= base - t;
        }
        const std::uint32_t points = std::uint32_t(out.size()) + 1;
        bias = adapt(i - oldI, points, oldI == 0);
        n += i / points;
        i %= points;
        out.insert(int(i), QChar(char16_t(n)));
    }
    return out;
}

// STD 3's letters, digits and hyphens, no hyphen first or last, and at most 63 of them; "_" too,
// which some sites use.
bool isHostLabel(const QString &label)
{
    if (label.size() > longestLabel || label.startsWith(QLatin1Char('-'))
        || label.endsWith(QLatin1Char('-')))
        return false;
    return std::all_of(label.begin(), label.end(), [](QChar c) {
        return isAsciiLetterOrDigit(c.unicode()) || c == QLatin1Char('-')
            || c == QLatin1Char('_');
    });
}

// RFC 3490's ToASCII of one label; nothing where it fails.
std::optional<QString> labelToAscii(const Label &label)
{
    std::optional<QString> ascii;
    if (isAscii(label)) {
        ascii = textOf(label).toLower();
    } else if (const std::optional<Label> prepared = nameprep(label)) {
        if (isAscii(*prepared))
            ascii = textOf(*prepared);
        else if (const std::optional<QString> digits = encode(textOf(*prepared)))
            ascii = acePrefix + *digits;
    }
    // A label of nothing but characters that nameprep removes (U+200D, U+00AD) is no label.
    if (!ascii || ascii->isEmpty() || !isHostLabel(*ascii))
        return std::nullopt;
    return ascii;
}

// Where a URL's text holds its host, as QUrl's parser finds it: after the scheme and "//", up to
// the path, query or fragment; after any user information (up to the first "@"); before any
// port (after the last ":" outside brackets).
struct Span {
    int from = 0;
    int length = 0;
};

bool isScheme(QStringView text)
{
    if (text.isEmpty() || !isAsciiLetterOrDigit(text.front().unicode())
        || text.front().isDigit())
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return isAsciiLetterOrDigit(c.unicode()) || c == QLatin1Char('+')
            || c == QLatin1Char('-') || c == QLatin1Char('.');
    });
}

Span hostSpan(const QString &url)
{
    const int hash = url.indexOf(QLatin1Char('#'));
    const QStringView beforeHash = QStringView(url).left(hash < 0 ? url.size() : hash);
    const int question = int(beforeHash.indexOf(QLatin1Char('?')));
    const int colon = int(beforeHash.left(question < 0 ? beforeHash.size() : question)
                              .indexOf(QLatin1Char(':')));
    const int hierStart = colon >= 0 && isScheme(QStringView(url).left(colon)) ? colon + 1 : 0;
    const int hierEnd = question >= 0 ? question : int(beforeHash.size());
    if (!QStringView(url).mid(hierStart, hierEnd - hierStart).startsWith(QLatin1String("//")))
        return {};
    int from = hierStart + 2;
    int end = url.indexOf(QLatin1Char('/'), from);
    if (end < 0 || end > hierEnd)
        end = hierEnd;
    const int at = url.indexOf(QLatin1Char('@'), from);
    if (at >= 0 && at < end)
        from = at + 1;
    int portColon = url.lastIndexOf(QLatin1Char(':'), end - 1);
    if (portColon < from || (from < end && url.at(from) == QLatin1Char('[')
                             && url.indexOf(QLatin1Char(']'), from) > portColon))
        portColon = -1;
    return {from, (portColon >= 0 ? portColon : end) - from};
}

// What QUrl decodes in a host in its tolerant mode: percent-encoded letters, digits, "-", "." and
// "_", and UTF-8 sequences of other characters. Nothing where anything else is encoded (QUrl
// leaves it encoded, and a "%" is no part of a host name).
int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

std::optional<QString> percentDecoded(QStringView host)
{
    QString decoded;
    // Encoded bytes beyond ASCII, decoded together once an unencoded character or ASCII follows.
    QByteArray pending;
    const auto takePending = [&decoded, &pending] {
        const QString text = QString::fromUtf8(pending);
        const bool wellFormed = text.toUtf8() == pending;
        decoded += text;
        pending.clear();
        return wellFormed;
    };
    for (int i = 0; i < host.size(); ++i) {
        if (host.at(i) != QLatin1Char('%')) {
            if (!takePending())
                return std::nullopt;
            decoded += host.at(i);
            continue;
        }
        const int high = i + 1 < host.size() ? hexValue(host.at(i + 1)) : -1;
        const int low = i + 2 < host.size() ? hexValue(host.at(i + 2)) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        const char32_t value = char32_t(high * 16 + low);
        i += 2;
        if (value >= 0x80) {
            pending += char(value);
            continue;
        }
        if (!takePending()
            || (!isAsciiLetterOrDigit(value) && value != U'-' && value != U'.' && value != U'_'))
            return std::nullopt;
        decoded += QLatin1Char(char(value));
    }
    if (!takePending())
        return std::nullopt;
    return decoded;
}

// Calls take(label) for each label of a host name, separated by any of the four full stops, and
// adds "." to out between them. The name may end with a full stop, but no label may be empty.
// False where a label is, or take() refuses one.
template <typename Take>
bool eachLabel(const QString &domain, Take take, QString &out)
{
    const Label whole = labelOf(domain);
    for (auto begin = whole.begin();;) {
        const auto stop = std::find_if(begin, whole.end(), isFullStop);
        if (begin == stop)
            return stop == whole.end() && !out.isEmpty();
        if (!take(textOf(Label(begin, stop))))
            return false;
        if (stop == whole.end())
            return true;
        out += QLatin1Char('.');
        begin = stop + 1;
    }
}

// Labels written in their ASCII form ("xn--9ca"); a shorter one counts as plain ASCII.
bool isAceLabel(QStringView label)
{
    return label.size() > acePrefix.size() + 2 && label.startsWith(acePrefix, Qt::CaseInsensitive);
}

// Whether nameprep leaves a label as it is.
bool isPrepared(const QString &label)
{
    const Label codePoints = labelOf(label);
    return nameprep(codePoints) == codePoints;
}

// Whether Qt 5 took a top-level domain, in ASCII, for one of QUrl::idnWhitelist(). Its binary
// search through that sorted list took a domain for listed where it begins the entry the search
// ends on, so "" and "a" count as listed (as "ac"), and so do "co" and "xn".
bool listed(const QString &topLevel)
{
    const QStringList list = QUrl::idnWhitelist();
    if (list.isEmpty())
        return false;
    // Sorts as Qt 5's search did: a domain that begins an entry comes before it.
    const auto precedes = [](const QString &domain, const QString &entry) {
        int k = 0;
        while (k < entry.size() && k < domain.size() && domain.at(k) == entry.at(k))
            ++k;
        if (k == entry.size())
            return false;
        return k == domain.size() || domain.at(k) < entry.at(k);
    };
    int low = 0;
    int high = int(list.size()) - 1;
    while (low != high) {
        const int middle = (low + high + 1) / 2;
        if (precedes(topLevel, list.at(middle)))
            high = middle - 1;
        else
            low = middle;
    }
    return list.at(low).startsWith(topLevel);
}

// Whether a host name's labels show in Unicode: its top-level domain (after the last ".") is
// listed, once written in ASCII.
bool showsUnicode(const QString &domain)
{
    const int lastStop = domain.lastIndexOf(QLatin1Char('.'));
    return lastStop >= 0 && listed(toAscii(domain.mid(lastStop + 1)));
}

// A host name as Qt 5's QUrl kept it, and QUrl::host() shows it: each label in ASCII, or, where
// the name shows Unicode, each label that was not plain ASCII as the Unicode its ASCII form stands
// for, if nameprep leaves that as it is. Nothing where the name is none: one of its labels has no
// ASCII form, or shows Unicode and is written in digits that stand for none.
std::optional<QString> kept(const QString &domain)
{
    const bool unicode = showsUnicode(domain);
    QString out;
    const auto keep = [unicode, &out](const QString &label) {
        const std::optional<QString> ascii = labelToAscii(labelOf(label));
        if (!ascii)
            return false;
        const bool plain = std::all_of(label.begin(), label.end(),
                                       [](QChar c) { return c.unicode() < 0x80; })
            && !isAceLabel(label);
        const std::optional<QString> decoded = unicode && !plain ? decode(*ascii) : ascii;
        if (!decoded)
            return false;
        out += isPrepared(*decoded) ? *decoded : *ascii;
        return true;
    };
    return eachLabel(domain, keep, out) ? std::optional<QString>(out) : std::nullopt;
}

// Hosts that Qt 5 and Qt 6 read alike: plain ASCII without "%", and addresses in brackets.
bool readAlike(QStringView host)
{
    if (host.startsWith(QLatin1Char('[')))
        return true;
    if (!std::all_of(host.begin(), host.end(),
                     [](QChar c) { return c.unicode() < 0x80 && c != QLatin1Char('%'); }))
        return false;
    const auto labels = host.split(QLatin1Char('.'));
    return std::none_of(labels.begin(), labels.end(), isAceLabel);
}

} // namespace

QString toAscii(const QString &domain)
{
    QString out;
    const auto append = [&out](const QString &label) {
        const std::optional<QString> ascii = labelToAscii(labelOf(label));
        if (ascii)
            out += *ascii;
        return ascii.has_value();
    };
    return eachLabel(domain, append, out) ? out : QString();
}

QString shown(const QString &asciiDomain)
{
    return kept(asciiDomain).value_or(asciiDomain);
}

QUrl readAsQt5(const QString &text)
{
    // QUrl is given the host's ASCII form, which Qt 5 and Qt 6 read alike; where there is none, a
    // lone "%", which neither takes for a host.
    const Span span = hostSpan(text);
    const QStringView host = QStringView(text).mid(span.from, span.length);
    if (readAlike(host))
        return QUrl(text, QUrl::TolerantMode);
    const std::optional<QString> decoded = percentDecoded(host);
    const std::optional<QString> name = decoded ? kept(*decoded) : std::nullopt;
    QString ascii = name ? toAscii(*name) : QString();
    if (ascii.isEmpty())
        ascii = QStringLiteral("%");
    return QUrl(text.left(span.from) + ascii + text.mid(span.from + span.length),
                QUrl::TolerantMode);
}

QUrl readUrl(const QString &text)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 reads host names by UTS #46: faß.de is xn--fa-hia.de there, and fass.de with Qt 5.
    return readAsQt5(text);
#else
    return QUrl(text, QUrl::TolerantMode);
#endif
}

QString hostOf(const QUrl &url)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 shows some labels otherwise: xn--zca (ß) as ß, where Qt 5 kept it, since nameprep
    // writes ß as ss.
    return shown(url.host(QUrl::FullyEncoded));
#else
    return url.host();
#endif
}

} // namespace hostnames
