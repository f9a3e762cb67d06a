#ifndef MATCHSPANS_H
#define MATCHSPANS_H

// Match spans of a successive search over a page, from the library (the reference) and from
// each of the engine's matchers driven directly, for the differential suites. A failed
// comparison prints the spans with the matched text.

#include "engine/backtracker.h"
#include "engine/compiler.h"
#include "engine/linearmatcher.h"
#include "engine/startfinder.h"
#include "pagescan.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace matchspans {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The plain successive search; the library recurses once per byte a repeat takes, so pages
// stay short.
inline Spans library(const std::string &page, const std::regex &expression)
{
    Spans spans;
    pagescan::successiveSearch(page, expression, [&](const char *first, const char *last) {
        spans.emplace_back(std::size_t(first - page.data()), std::size_t(last - page.data()));
    });
    return spans;
}

inline Spans pattern(const std::string &page, const pagescan::Pattern &compiled)
{
    Spans spans;
    compiled.search(page, [&](const char *first, const char *last) {
        spans.emplace_back(std::size_t(first - page.data()), std::size_t(last - page.data()));
    });
    return spans;
}

// The successive search with one matcher's search of one input.
// With `budget`, the search stops where it is spent; `stopped` then says so.
template <typename Search>
Spans successive(const std::string &page, Search &&search,
                 pagescan::ScanBudget budget = pagescan::ScanBudget(), bool *stopped = nullptr)
{
    Spans spans;
    const pagescan::Page whole{page.data(), page.data() + page.size()};
    pagescan::Found found = pagescan::Found::None;
    pagescan::successively(
        whole.begin, whole.end,
        [&](const char *input, const char *&first, const char *&last) {
            pagescan::Span match;
            found = search(whole, input, match, budget);
            first = match.first;
            last = match.last;
            return found == pagescan::Found::Match;
        },
        [&](const char *first, const char *last) {
            spans.emplace_back(std::size_t(first - whole.begin), std::size_t(last - whole.begin));
        });
    if (stopped)
        *stopped = found == pagescan::Found::Stopped;
    return spans;
}

// Every pattern can be backtracked, whatever matcher the pattern itself would use. With a
// budget, as many steps as it holds; `stopped` then says whether they ran out.
inline Spans backtracker(const std::string &page, const pagescan::Program &program,
                         pagescan::ScanBudget budget = pagescan::ScanBudget(),
                         bool *stopped = nullptr)
{
    const pagescan::StartFinder starts(program);
    pagescan::Backtracker matcher(program);
    return successive(
        page,
        [&](const pagescan::Page &whole, const char *input, pagescan::Span &match,
            pagescan::ScanBudget &scanBudget) {
            return matcher.search(whole, input, starts, match, scanBudget);
        },
        budget, stopped);
}

// The Pike-style simulation alone, driven directly; empty where the linear matcher does not take
// the program, which `taken` says.
inline Spans linear(const std::string &page, const pagescan::Program &program, bool &taken)
{
    const auto compiled = pagescan::LinearProgram::build(program);
    taken = compiled != nullptr;
    if (!taken)
        return {};
    const pagescan::StartFinder starts(program);
    const pagescan::Page whole{page.data(), page.data() + page.size()};
    pagescan::LinearMatcher matcher(*compiled, starts, whole);
    return successive(
        page,
        [&](const pagescan::Page &, const char *input, pagescan::Span &match,
            pagescan::ScanBudget &budget) { return matcher.search(input, match, budget); });
}

// The pattern's scan by one strategy it allows.
inline Spans by(pagescan::Strategy strategy, const std::string &page,
                const pagescan::Pattern &compiled)
{
    Spans spans;
    pagescan::ScanBudget unlimited;
    compiled.searchBy(
        strategy, page,
        [&](const char *first, const char *last) {
            spans.emplace_back(std::size_t(first - page.data()), std::size_t(last - page.data()));
        },
        unlimited);
    return spans;
}

// Every way the engine can search a page for a pattern, each on its own whatever the pattern
// would choose: each strategy the pattern allows, and the backtracker, which takes every pattern.
struct MatcherSpans {
    const char *matcher;
    Spans spans;
};
inline std::vector<MatcherSpans> everyMatcher(const std::string &page,
                                              const pagescan::Pattern &compiled,
                                              const pagescan::Program &program)
{
    using pagescan::Strategy;
    const std::pair<Strategy, const char *> strategies[] = {
        {Strategy::FinderAlone, "the start-finder alone"},
        {Strategy::RememberingWalk, "the walk that remembers failures"},
        {Strategy::Simulation, "the simulation"},
        {Strategy::Backtracker, "the pattern's backtracker"},
    };
    std::vector<MatcherSpans> out;
    for (const auto &[strategy, name] : strategies) {
        if (compiled.allows(strategy))
            out.push_back({name, by(strategy, page, compiled)});
    }
    // Where the pattern needs no backtracker, it is asked only as far as it goes quickly: on
    // nested repeats its time, like the library's, can grow exponentially with the page.
    bool stopped = false;
    const Spans backtracked = backtracker(page, program,
                                          compiled.allows(Strategy::Backtracker)
                                              ? pagescan::ScanBudget()
                                              : pagescan::ScanBudget::ofSteps(1u << 20),
                                          &stopped);
    if (!stopped)
        out.push_back({"the backtracker", backtracked});
    return out;
}

// Where a start-finder's answer skips the library's next match: at each input of the plain
// successive search, the first candidate it gives, asked afresh and through a cursor kept from
// one search to the next as the matchers keep it, must not lie past the match the library finds
// there. Empty where none does.
inline QString finderSkips(const std::string &page, const std::regex &expression,
                           const pagescan::Program &program)
{
    const pagescan::StartFinder finder(program);
    pagescan::StartFinder::Cursor cursor(finder);
    std::cmatch match;
    const char *const end = page.data() + page.size();
    QString skips;
    pagescan::successively(
        page.data(), end,
        [&](const char *input, const char *&first, const char *&last) {
            if (!std::regex_search(input, end, match, expression))
                return false;
            first = match[0].first;
            last = match[0].second;
            const char *const fresh = finder.next(input, input, end).first;
            const char *const kept = cursor.next(input, input, end).first;
            if (!fresh || fresh > first || !kept || kept > first) {
                skips = QStringLiteral("at input %1 the finder skips the match at %2")
                            .arg(input - page.data())
                            .arg(first - page.data());
                return false;
            }
            return true;
        },
        [](const char *, const char *) {});
    return skips;
}

// Whether the library's own search of the page is sure to end quickly. The backtracker walks the
// library's states in the library's order: tried at every position, as the library tries them,
// it shows what the library's search would cost. Each of the library's lookaheads is an
// executor of its own, made afresh with room for every state: with lookaheads, a step of ours
// stands for that much more of its work.
inline bool libraryEndsQuickly(const std::string &page, const pagescan::Program &program,
                               std::uint64_t steps = 20000)
{
    const std::uint64_t perStep = program.lookaheads.empty() ? 1 : 1 + program.states.size() / 16;
    pagescan::ScanBudget bounded = pagescan::ScanBudget::ofSteps(steps / perStep);
    pagescan::Backtracker estimate(program);
    const pagescan::StartFinder everywhere = pagescan::StartFinder::everywhere();
    successive(page,
               [&](const pagescan::Page &whole, const char *input, pagescan::Span &match,
                   pagescan::ScanBudget &) {
                   return estimate.search(whole, input, everywhere, match, bounded);
               });
    return !bounded.stopped();
}

inline std::unique_ptr<pagescan::Program> program(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return pagescan::compileProgram(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

// For bytes a QString would not keep (invalid UTF-8).
inline std::unique_ptr<pagescan::Program> program(const std::string &bytes)
{
    return pagescan::compileProgram(bytes);
}

// "[0,3) abc [4,5) d", invisible bytes escaped.
inline QString describe(const std::string &page, const Spans &spans);

inline QString setDifferences(const std::string &page, const pagescan::PatternSet &set);

// What every matcher, the start-finder and the pass a run makes for many patterns make of a page,
// against the library: empty where all agree, otherwise each difference on a line of its own.
// The pass takes the pattern as a line of a run, where its bytes are one (UTF-8 without a NUL).
inline QString differences(const std::string &page, const pagescan::Pattern &compiled,
                           const pagescan::Program &program)
{
    const Spans expected = library(page, compiled.expression());
    QString out;
    for (const MatcherSpans &found : everyMatcher(page, compiled, program)) {
        if (found.spans != expected)
            out += QStringLiteral("%1 finds %2 where the library finds %3\n")
                       .arg(QLatin1String(found.matcher), describe(page, found.spans),
                            describe(page, expected));
    }
    const QString skips = finderSkips(page, compiled.expression(), program);
    if (!skips.isEmpty())
        out += skips + QLatin1Char('\n');
    const QString line = QString::fromUtf8(compiled.text());
    if (line.toUtf8() == compiled.text() && !compiled.text().contains('\0')) {
        const pagescan::PatternSet set(QStringList{line}, nullptr);
        if (set.invalidLine() >= 0)
            out += QStringLiteral("a run refuses the pattern: %1\n").arg(set.invalidReason());
        else
            out += setDifferences(page, set);
    }
    return out;
}

// differences() on each page, up to the first where something differs, which it describes.
// Pages the library finds nothing on prove little: where it matches on 10 of them or fewer, it
// says that instead. Empty where all agree.
inline QString differencesOnPages(const std::vector<std::string> &pages,
                                  const pagescan::Pattern &compiled,
                                  const pagescan::Program &program)
{
    int matched = 0;
    for (const std::string &page : pages) {
        const QString found = differences(page, compiled, program);
        if (!found.isEmpty())
            return QStringLiteral("on the page %1:\n%2")
                .arg(describe(page, Spans{{0, page.size()}}), found);
        matched += library(page, compiled.expression()).empty() ? 0 : 1;
    }
    return matched > 10 ? QString() : QStringLiteral("the pages hardly exercise the pattern");
}

// What a set of patterns makes of a page, each distinct one searched as the set searches it (with
// the page's shared literals) and counted as the report counts it, against the library's plain
// search of each: empty where all agree, otherwise each difference on a line of its own.
inline QString setDifferences(const std::string &page, const pagescan::PatternSet &set)
{
    const pagescan::PatternSet::PageLiterals literals = set.findLiterals(page, nullptr);
    QString out;
    for (std::size_t d = 0; d < set.distinctCount(); ++d) {
        const pagescan::Pattern &pattern = set.pattern(d);
        const Spans expected = library(page, pattern.expression());
        Spans spans;
        pagescan::ScanBudget unlimited;
        pattern.search(
            page,
            [&](const char *first, const char *last) {
                spans.emplace_back(std::size_t(first - page.data()),
                                   std::size_t(last - page.data()));
            },
            unlimited, literals.of(d));
        if (spans != expected)
            out += QStringLiteral("pattern %1 finds %2 where the library finds %3\n")
                       .arg(d)
                       .arg(describe(page, spans), describe(page, expected));
        pagescan::MatchCounts counts;
        for (const auto &[first, last] : expected)
            ++counts[pagescan::matchText(page.data() + first, page.data() + last)];
        pagescan::ScanBudget budget;
        if (set.count(d, page, literals, budget) != counts)
            out += QStringLiteral("pattern %1 counts other texts than the library\n").arg(d);
    }
    return out;
}

inline QString describe(const std::string &page, const Spans &spans)
{
    QString out;
    for (const auto &[first, last] : spans) {
        out += QStringLiteral("[%1,%2) ").arg(first).arg(last);
        for (std::size_t i = first; i < last; ++i) {
            const auto c = static_cast<unsigned char>(page[i]);
            out += c >= 0x20 && c < 0x7f ? QString(QChar(c))
                                         : QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        }
        out += QLatin1Char(' ');
    }
    return out.trimmed();
}

// `count` pages of at most `maxLength` bytes each, made of `alphabet`'s bytes; one `start`
// always gives the same pages. Every other page also holds `sample` (a match the alphabet
// alone would rarely spell) somewhere.
inline std::vector<std::string> pages(const std::string &alphabet, int count, int maxLength,
                                      unsigned start, const std::string &sample = std::string())
{
    std::mt19937 draw(start);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string page(draw() % unsigned(maxLength + 1), ' ');
        for (char &c : page)
            c = alphabet[draw() % alphabet.size()];
        if (!sample.empty() && i % 2 == 0)
            page.insert(draw() % (page.size() + 1), sample);
        out.push_back(std::move(page));
    }
    return out;
}

} // namespace matchspans

#endif // MATCHSPANS_H
