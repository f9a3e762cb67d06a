#ifndef ENGINE_PATTERN_H
#define ENGINE_PATTERN_H

// A pattern ready to scan pages: the library's compiled expression, which decides whether the
// text is a valid pattern and is the reference every scan is held to; the program our own
// compiler builds from the same text; and how its pages are searched (Strategy), chosen here
// once. Tested by tst_differential, tst_linearmatcher and tst_backtracker; the grammar fuzzer
// (fuzz_scan) runs every pattern through it.
//
// Beside it, the plain successive search with the library: what every scan must find.

#include "scanbudget.h"

#include <QString>

#include <QByteArray>

#include <memory>
#include <mutex>
#include <regex>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pagescan {

// Compiles a pattern text the way every pattern is compiled: UTF-8 bytes before the first NUL,
// ECMAScript grammar, no further option. Throws std::regex_error for a text the grammar rejects.
std::regex compile(const QString &pattern);

// The text a match is counted and queued under: its bytes before the first NUL, as UTF-8.
QString matchText(const char *first, const char *last);

// The successive search over [begin, end), whatever searches each input: every match in page
// order, each search starting a new input where the previous match ended, so "^" and "\b" hold
// again there. An empty match is passed over: the next search starts one byte further on, and
// one at the end ends the search. `search(input, first, last)` finds the next match of the input
// [input, end) and returns true, or false where there is none or it stopped; `take(first, last)`
// gets each match that is not empty.
template <typename Search, typename Take>
void successively(const char *begin, const char *end, Search &&search, Take &&take)
{
    const char *first = nullptr;
    const char *last = nullptr;
    for (const char *input = begin; search(input, first, last);) {
        if (first == last) {
            if (first == end)
                return;
            input = first + 1;
            continue;
        }
        take(first, last);
        input = last;
    }
}

// The plain successive search, the reference every faster search is held to.
// The library recurses once per byte a repeat takes, so this is for short texts only.
template <typename Take>
void successiveSearch(std::string_view text, const std::regex &expression, Take &&take)
{
    std::cmatch match;
    const char *const end = text.data() + text.size();
    successively(
        text.data(), end,
        [&](const char *input, const char *&first, const char *&last) {
            if (!std::regex_search(input, end, match, expression))
                return false;
            first = match[0].first;
            last = match[0].second;
            return true;
        },
        take);
}

class Program;
class StartFinder;
class LinearProgram;
class BacktrackProgram;

// The ways a page can be searched for a pattern, fastest first. A pattern takes the first that
// applies (Pattern::chooseStrategy), chosen once when it is compiled: the finder alone where its
// check is each match; else the remembering walk where the program allows it, but for a small
// program with a lazy run, which the simulation scans faster; else the simulation; else the
// backtracker. The tests ask for the others too.
//
// Within a strategy, later choices fall back in the same way, each made in one function that
// returns the first candidate that applies:
// - the finder's kind, once per pattern (StartFinder::Proofs::chosen): every position where a
//   match may be empty, else the proof of most of every match first;
// - per page, where a pattern's attempts begin (PatternSet::lookOf): by its finder's own look,
//   nowhere where none of its literals stands on the page, or where the shared pass found them;
// - per page, mid-way: the remembering walk hands the rest of the page to the simulation once an
//   attempt reaches too far to remember (Found::GaveUp);
// - per attempt (Backtracker::walkFor): the plain walk, a few plain steps then the walk that
//   remembers failures, or that walk from the start;
// - per position (LinearMatcher::moveAt, then wayAt): the search finishes, moves to the next
//   candidate, runs a lone thread on by table or steps the list; a step by the cache of thread
//   lists where it has one, else thread by thread.
enum class Strategy : std::uint8_t {
    // The start-finder's own check is each match: a fixed row of classes, or a choice of
    // literals each of which is a whole match.
    FinderAlone,
    // The walk that remembers where it failed (backtracker.h), and the simulation for the rest
    // of the page once an attempt reaches too far for it: a pattern without back-references,
    // lookaheads or repeats that come round again at one position.
    RememberingWalk,
    // The Pike-style simulation (linearmatcher.h): every pattern without back-references.
    Simulation,
    // The library's own depth-first walk, with the scan cut: back-references.
    Backtracker,
};

class Pattern {
public:
    // Throws std::regex_error for a text the grammar rejects.
    explicit Pattern(const QString &text);
    // The same, from the text's bytes as patternBytes gives them.
    explicit Pattern(QByteArray bytes);
    // A pattern text as it is compiled: UTF-8, up to the first NUL.
    static QByteArray patternBytes(const QString &text);
    // The bytes this pattern was compiled from.
    const QByteArray &text() const { return bytes; }
    ~Pattern();
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;

    // Where the places a finder looks for were found beforehand (StartFinder::Occurrences).
    using Occurrences = std::vector<std::uint32_t>;

    // The library's compiled expression, the reference a scan is held to; made when first asked
    // for (the tests and the benchmarks ask; a scan never does).
    const std::regex &expression() const;
    // Whether a scan may need the backtracker, whose time on a page only the budget bounds;
    // every other pattern scans in time proportional to the page.
    bool backtracks() const { return chosen == Strategy::Backtracker; }
    Strategy strategy() const { return chosen; }
    // Whether the program allows a page to be searched so.
    bool allows(Strategy strategy) const;
    // The number of states of our program: what a linear scan's cost per byte grows with.
    std::size_t programSize() const;
    const StartFinder &finder() const { return *starts; }

    // The successive search, with the matches of the plain one, in page order, until the page
    // ends or the budget stops the scan; what was found before a stop stands. With `shared`,
    // the page's occurrences of what the finder looks for, found beforehand.
    template <typename Take>
    ScanEnd search(std::string_view text, Take &&take, ScanBudget &budget,
                   const Occurrences *shared = nullptr) const
    {
        return searchBy(chosen, text, take, budget, shared);
    }
    template <typename Take>
    ScanEnd search(std::string_view text, Take &&take) const
    {
        ScanBudget unlimited;
        return searchBy(chosen, text, take, unlimited);
    }

    // The same by a strategy the program allows, for the tests.
    template <typename Take>
    ScanEnd searchBy(Strategy strategy, std::string_view text, Take &&take, ScanBudget &budget,
                     const Occurrences *shared = nullptr) const
    {
        using Callable = std::remove_reference_t<Take>;
        return scan(
            strategy, text,
            [](void *context, const char *first, const char *last) {
                (*static_cast<Callable *>(context))(first, last);
            },
            const_cast<void *>(static_cast<const void *>(&take)), budget, shared);
    }

private:
    struct Matchers;

    // The one search below the typed ones: the page's matchers for the strategy, and the
    // successive search with them.
    ScanEnd scan(Strategy strategy, std::string_view text,
                 void (*take)(void *, const char *, const char *), void *context,
                 ScanBudget &budget, const Occurrences *shared) const;
    Strategy chooseStrategy() const;
    // The program and what its matchers need: made by the compile of every pattern the
    // start-finder alone does not answer, and for one it answers only where a test or a
    // benchmark asks whether another strategy is allowed, or scans by one.
    const Matchers &matchers() const;

    // The pattern's bytes: UTF-8, up to the first NUL.
    QByteArray bytes;
    std::unique_ptr<const StartFinder> starts;
    Strategy chosen = Strategy::Backtracker;
    mutable std::once_flag matchersMade;
    mutable std::unique_ptr<const Matchers> made;
    mutable std::once_flag regexMade;
    mutable std::unique_ptr<const std::regex> regex;
};
} // namespace pagescan

#endif // ENGINE_PATTERN_H
