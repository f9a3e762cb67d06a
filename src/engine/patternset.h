#ifndef ENGINE_PATTERNSET_H
#define ENGINE_PATTERNSET_H

// The patterns of a run, compiled once, and one look at each page for all of them.
//
// - Each distinct pattern line is compiled and scanned once, and reported on each of its lines.
// - Every literal the patterns' start-finders look for (those every match begins with, and those
//   that follow the run every match begins with) goes into one automaton, built once per run;
//   one pass of it over a page says where each stands. A pattern none of whose literals stands
//   on the page is done without a look of its own; the others begin their attempts only where
//   their literals stand (StartFinder::nextAmong), so the successive search finds exactly what
//   it finds with the finder's own look. Patterns whose finders look for something else (a first
//   byte, a row of classes) keep their own looks.
//
// Tested by tst_patternset and tst_differential; the grammar fuzzer (fuzz_scan) runs sets of
// patterns that share literals through it.

#include "counting.h"
#include "literalsearch.h"
#include "pattern.h"
#include "scanbudget.h"
#include "startfinder.h"

#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace pagescan {

class PatternSet {
public:
    // Compiles the lines in order, each distinct one once. Asks `stop` between patterns: where
    // it says true, compiling ends there (stopped()). Where a line is not a valid pattern,
    // compiling ends there too (invalidLine()).
    PatternSet(const QStringList &lines, const std::function<bool()> &stop);

    bool stopped() const { return wasStopped; }
    // The index of the first invalid line and the library's reason; -1 where every line is valid.
    int invalidLine() const { return invalid; }
    const QString &invalidReason() const { return reason; }

    std::size_t lineCount() const { return distinctOfLine.size(); }
    std::size_t distinctCount() const { return patterns.size(); }
    std::size_t distinctOf(std::size_t line) const { return distinctOfLine[line]; }
    const Pattern &pattern(std::size_t distinct) const { return *patterns[distinct]; }
    // The bytes the shared automaton takes, once made.
    std::size_t sharedSearchBytes() const;
    // How many distinct patterns take their candidates from the shared pass.
    std::size_t sharingCount() const;

    // Where a distinct pattern's attempts begin on a page, the first of these that applies.
    enum class Look : std::uint8_t {
        // By its finder's own look: it shares nothing, or one of its literals stands so often
        // that a list of them would cost more than the look.
        Own,
        // Nowhere: none of its literals stands on the page.
        Nowhere,
        // Where its one literal stands.
        OneLiteral,
        // Where any of its literals stands, their places merged.
        Merged,
    };

    // What one pass over a page found of every shared literal.
    class PageLiterals {
    public:
        Look look(std::size_t distinct) const
        {
            return distinct < looks.size() ? looks[distinct] : Look::Own;
        }
        // Where the literals a distinct pattern's finder looks for stand, in order; nullptr
        // where the pattern looks for itself.
        const StartFinder::Occurrences *of(std::size_t distinct) const;

    private:
        friend class PatternSet;
        const PatternSet *set = nullptr;
        std::vector<StartFinder::Occurrences> byLiteral;
        std::vector<bool> tooMany;
        std::vector<Look> looks;
        // Per distinct pattern that looks where its literals stand, their places merged.
        std::vector<StartFinder::Occurrences> merged;
    };
    // The pass over a page, a few nanoseconds a byte; what it found is not sorted for the
    // patterns when `cancel` is set by then, as nobody will read it.
    PageLiterals findLiterals(std::string_view page, const std::atomic<bool> *cancel) const;

    // One distinct pattern's matches on the page, counted, with the page's literals.
    MatchCounts count(std::size_t distinct, std::string_view page, const PageLiterals &literals,
                      ScanBudget &budget) const;

private:
    std::vector<std::unique_ptr<const Pattern>> patterns;
    std::vector<std::uint32_t> distinctOfLine;
    bool wasStopped = false;
    int invalid = -1;
    QString reason;

    Look lookOf(std::size_t distinct, const PageLiterals &found) const;

    // The automaton of the shared literals, made when the first page is looked at, so that
    // the first request need not wait for it.
    const LiteralSearch *sharedSearch() const;

    // The shared literals, and per distinct pattern the literals its finder looks for (empty
    // where it shares nothing).
    mutable std::vector<std::string> sharedLiterals;
    mutable std::once_flag searchMade;
    mutable std::unique_ptr<const LiteralSearch> search;
    std::vector<std::vector<std::uint32_t>> literalsOf;
    std::vector<std::uint32_t> literalLength;
};

} // namespace pagescan

#endif // ENGINE_PATTERNSET_H
