#ifndef ENGINE_LOOKAHEADS_H
#define ENGINE_LOOKAHEADS_H

// Lookaheads for the linear matcher, in linear time (after Barriere and Pit-Claudel, "Linear
// Matching of JavaScript Regular Expressions", PLDI 2024): whether a lookahead's body matches
// at a position does not depend on which thread asks, so it is worked out for every position
// at once by one pass over the page from its end, innermost lookaheads first, and kept as one
// bit per position.
//
// The library runs a lookahead's body in an executor of its own that starts where the
// lookahead stands and inherits whether the byte before the search's start is in view: during
// the search's first attempt it is not, so there "^" holds at the lookahead's own position and
// "\b" sees no byte before it. A lookahead whose body can tell keeps a second bit per position
// for that case.
//
// Which path the body takes does not matter, only whether one reaches its end: the library's
// limit on repeats that matched empty only cuts paths that a shorter path does the work of.
//
// Tested by tst_linearmatcher and tst_differential; the grammar fuzzer (fuzz_scan) runs every
// pattern through it.

#include "matcher.h"
#include "program.h"

#include <cstdint>
#include <vector>

namespace pagescan {

class LookaheadOracles {
public:
    LookaheadOracles(const Program &program, const Page &page);

    // Works out every lookahead over the whole page; false when the budget stopped it first.
    bool prepare(ScanBudget &budget);
    bool holds(std::int32_t lookahead, std::uint32_t at, bool firstAttempt) const
    {
        const std::vector<std::uint64_t> &bits =
            truth[slotByAttempt(std::size_t(lookahead), firstAttempt)];
        return (bits[at >> 6] >> (at & 63)) & 1;
    }

private:
    bool pass(std::size_t lookahead, bool firstAttempt, ScanBudget &budget);

    const Program &program;
    const Page page;
    // Per lookahead: [2 l] for later attempts, [2 l + 1] for the first.
    std::vector<std::vector<std::uint64_t>> truth;
};

} // namespace pagescan

#endif // ENGINE_LOOKAHEADS_H
