// The grammar fuzzer of the page scan. The input chooses a pattern from the whole grammar the
// library accepts (patterngrammar.h: groups of every kind, nested and repeated, lookaheads,
// back-references, every quantifier and escape) and a page: either bytes of the pattern's own
// alphabet, or the input's remaining bytes as they stand (NUL and invalid UTF-8 included).
// Every match span of the plain successive std::regex_search must be found by the pattern's own
// scan and by every other way the engine can search for it (matchspans::differences: each
// strategy the pattern allows, the backtracker for every pattern), and the start-finder must
// never skip the library's next match;
// the counted texts must be the plain search's, the program must be the library's automaton
// state for state, and the link search must find the plain search's links on the same page.
//
// The library backtracks exponentially on nested repeats, whatever the page, so a pattern has
// at most four repeats and its page is as short as the generator says the library finishes on
// quickly: a finding must be a fault of ours, never the library's slowness.
#include "../matchspans.h"
#include "libraryautomaton.h"
#include "patterngrammar.h"

#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Steps of the backtracker a page may take for its input to be tried against the library.
constexpr std::uint64_t mostLibrarySteps = 20000;

class Choices {
public:
    Choices(const uint8_t *data, std::size_t size) : data(data), size(size) { }
    unsigned next(unsigned below)
    {
        if (below == 0 || size == 0)
            return 0;
        --size;
        return *data++ % below;
    }
    std::string rest(std::size_t most) const
    {
        return std::string(reinterpret_cast<const char *>(data), std::min(size, most));
    }

private:
    const uint8_t *data;
    std::size_t size;
};

// A line that matches the text itself: each byte special to the grammar escaped.
QString literalLine(const std::string &text)
{
    static const char special[] = "^$\\.*+?()[]{}|";
    std::string line;
    for (const char c : text) {
        if (c == '\0')
            break;
        if (std::char_traits<char>::find(special, sizeof special - 1, c))
            line += '\\';
        line += c;
    }
    return QString::fromUtf8(line.data(), int(line.size()));
}

[[noreturn]] void fail(const char *what, const std::string &pattern, const std::string &page)
{
    std::fprintf(stderr, "%s\npattern: %s\npage (%zu bytes): %s\n", what, pattern.c_str(),
                 page.size(), page.c_str());
    std::abort();
}

} // namespace

// An input that begins with "pattern " spells its pattern, up to the first line feed, and its
// page, the rest, outright: how a difference found otherwise is kept as a regression input.
const char spelled[] = "pattern ";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Choices choices(data, size);
    patterngrammar::Generator generator([&choices](unsigned below) { return choices.next(below); },
                                        4);
    patterngrammar::Generator::Result generated;
    std::string page;
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (input.compare(0, sizeof spelled - 1, spelled) == 0) {
        const std::size_t lineEnd = input.find('\n');
        generated.pattern = input.substr(sizeof spelled - 1, lineEnd - (sizeof spelled - 1));
        page = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
        if (page.size() > 4096)
            page.resize(4096);
    } else {
        const bool rawPage = choices.next(2) == 0;
        generated = generator.pattern();
        page = rawPage ? choices.rest(generated.maxPage) : generator.page(generated);
        // Now and then a long run instead, where the library stays quick on it: the choice is
        // the input's last, so that what an input chose before stays what it chose (and the
        // committed inputs, none of which makes it, their pages).
        if (!rawPage && generated.longestRun > 0 && choices.next(8) == 5)
            page = generator.runPage(generated);
    }
    // As a pattern line reaches the engine: decoded as UTF-8 (an invalid byte becomes U+FFFD)
    // and encoded again, up to the first NUL.
    QByteArray encoded =
        QString::fromUtf8(generated.pattern.data(), int(generated.pattern.size())).toUtf8();
    encoded.truncate(int(qstrnlen(encoded.constData(), uint(encoded.size()))));
    const std::string pattern = encoded.toStdString();

    static const std::regex linkExpression =
        pagescan::compile(QString::fromLatin1(pagescan::linkPattern));
    QStringList fast;
    QStringList plain;
    pagescan::linkSearch(page, [&fast](const char *first, const char *last) {
        fast.append(pagescan::matchText(first, last));
    });
    pagescan::successiveSearch(page, linkExpression, [&plain](const char *first, const char *last) {
        plain.append(pagescan::matchText(first, last));
    });
    if (fast != plain)
        fail("the link search differs from the plain search", pagescan::linkPattern, page);

    std::unique_ptr<pagescan::Pattern> compiled;
    try {
        compiled = std::make_unique<pagescan::Pattern>(
            QString::fromUtf8(pattern.data(), int(pattern.size())));
    } catch (const std::regex_error &) {
        return 0;
    }
    const auto program = pagescan::compileProgram(pattern);
    if (!libraryautomaton::difference(compiled->expression(), *program).isEmpty())
        fail("the program is not the library's automaton", pattern, page);

    // Where the library's own search would take seconds, the input proves nothing.
    if (!matchspans::libraryEndsQuickly(page, *program, mostLibrarySteps))
        return 0;

    const matchspans::Spans expected = matchspans::library(page, compiled->expression());
    if (matchspans::pattern(page, *compiled) != expected)
        fail("the pattern's scan differs from the plain search", pattern, page);
    pagescan::MatchCounts reference;
    for (const auto &[first, last] : expected)
        ++reference[pagescan::matchText(page.data() + first, page.data() + last)];
    if (pagescan::countMatches(page, *compiled) != reference)
        fail("the counted matches differ from the plain search's", pattern, page);

    // Every matcher, and the start-finder's answers.
    const QString differences = matchspans::differences(page, *compiled, *program);
    if (!differences.isEmpty())
        fail(qPrintable(differences), pattern, page);

    // Among other lines of a run that share its literals (its samples, spelled as literals) and
    // a second copy of itself, searched with the page's shared literals as a run searches it.
    QStringList lines{QString::fromUtf8(pattern.data(), int(pattern.size()))};
    for (const std::string &sample : generated.samples) {
        if (!sample.empty())
            lines.append(literalLine(sample));
    }
    lines.append(lines.front());
    const pagescan::PatternSet set(lines, nullptr);
    if (set.invalidLine() < 0) {
        const QString setDifferences = matchspans::setDifferences(page, set);
        if (!setDifferences.isEmpty())
            fail(qPrintable(setDifferences), pattern, page);
    }
    return 0;
}
