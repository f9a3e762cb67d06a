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
template <typename Search>
Spans successive(const std::string &page, Search &&search)
{
    Spans spans;
    const pagescan::Page whole{page.data(), page.data() + page.size()};
    const char *input = whole.begin;
    pagescan::ScanBudget unlimited;
    pagescan::Span match;
    while (search(whole, input, match, unlimited) == pagescan::Found::Match) {
        if (match.first == match.last) {
            if (match.first == whole.end)
                break;
            input = match.first + 1;
            continue;
        }
        spans.emplace_back(std::size_t(match.first - whole.begin),
                           std::size_t(match.last - whole.begin));
        input = match.last;
    }
    return spans;
}

// Every pattern can be backtracked, whatever matcher the pattern itself would use.
inline Spans backtracker(const std::string &page, const pagescan::Program &program)
{
    const pagescan::StartFinder starts(program);
    pagescan::Backtracker matcher(program);
    return successive(page,
                      [&](const pagescan::Page &whole, const char *input, pagescan::Span &match,
                          pagescan::ScanBudget &budget) {
                          return matcher.search(whole, input, starts, match, budget);
                      });
}

// Empty where the linear matcher does not take the program; `taken` says which. Without
// `remembering`, the Pike-style simulation alone, not its walk that remembers failures.
inline Spans linear(const std::string &page, const pagescan::Program &program, bool &taken,
                    bool remembering = true)
{
    const auto compiled = pagescan::LinearProgram::build(program);
    taken = compiled != nullptr;
    if (!taken)
        return {};
    const pagescan::StartFinder starts(program);
    const pagescan::Page whole{page.data(), page.data() + page.size()};
    pagescan::LinearMatcher matcher(*compiled, starts, whole, remembering);
    return successive(
        page,
        [&](const pagescan::Page &, const char *input, pagescan::Span &match,
            pagescan::ScanBudget &budget) { return matcher.search(input, match, budget); });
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
