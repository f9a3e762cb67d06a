#ifndef ENGINE_LINEARMATCHER_H
#define ENGINE_LINEARMATCHER_H

// The linear matcher: a Pike-style simulation of the library's depth-first walk, one position
// at a time, with its threads kept in the order the walk would try them, so that the first
// match the walk would find is the one reported (leftmost, then first by priority; not the
// longest). It takes every pattern without back-references, in time proportional to the
// pattern's size times the page's, without recursion:
//
// - Two threads at the same state and position have the same future (without back-references
//   nothing else they carry matters), so the later one, which the walk would only try after
//   the earlier failed, is dropped.
// - Within one position the walk is followed exactly, the library's count of visits per repeat
//   included (a repeat whose body matched empty is entered at most twice at one position);
//   a state reached again there with the same counts is not walked again.
// - A lookahead's truth at each position comes from a pass over the page from its end, before
//   the first question (lookaheads.cpp).
// - A thread known to die is not followed again: once a search went on past its match only to
//   see higher-priority threads die, the next search skips those threads at those positions.
//
// What makes it fast: the closure of a state whose walk needs no look at the page is worked
// out once; a lone thread on a run of bytes that keep it where it is passes over the run at
// once, and one that goes from state to state does so by table; lists of threads met on a
// page are kept with where each byte takes them (a DFA built as it is needed).
//
// Tested by tst_linearmatcher and tst_differential; the grammar fuzzer (fuzz_scan) runs every
// pattern through it.

#include "matcher.h"
#include "positionbits.h"
#include "positionwalk.h"
#include "program.h"
#include "startfinder.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace pagescan {

class LookaheadOracles;

// What the linear matcher precomputes for one program.
class LinearProgram {
public:
    // nullptr for a program this matcher does not take.
    static std::unique_ptr<const LinearProgram> build(const Program &program);

    // A Match state a thread's walk reaches (it takes the byte or not), or Accept (set
    // acceptLeaf).
    struct Leaf {
        std::int32_t next;
        std::int32_t set;
    };
    // Accept, among the states a closure reaches and as both fields of its Leaf.
    static constexpr std::int32_t acceptLeaf = -1;
    // Both fields of the Leaf that ends each closure.
    static constexpr std::int32_t closureEnd = -2;
    // Where a lone thread or a new attempt goes on a byte, when that is not one state: nowhere
    // (it dies), or not that simple (more than one state, or a look at the page).
    static constexpr std::int32_t dies = -1;
    static constexpr std::int32_t manyWays = -2;
    // What is known of a thread standing at a state, before any page.
    struct Entry {
        // Where its closure (the Leafs its walk reaches, in the walk's order) begins in
        // `leaves`, when that closure needs no look at the page; -1 otherwise.
        std::int32_t leaves = -1;
        // The bytes on which a lone thread here takes the byte and stays here, nothing else
        // happening but a match ending here (an index into `staySets`); -1 for none.
        std::int32_t stays = -1;
        // Whether its closure ends in Accept.
        bool accepts = false;
        // For each byte, the one state a lone thread here goes on to (dies, or manyWays for
        // more than one), as an index into `successors`; -1 where not worked out.
        std::int32_t successors = -1;
        // For a closure that needs a look at the page: the states whose condition it may test,
        // when they are few enough for its closures to be kept per outcome.
        std::vector<std::int32_t> conditions;
        bool keepsClosures = false;
        // Whether those conditions are all "^", "$", "\b" and "\B": away from the input's start
        // and the page's end, the byte before and the byte in hand then decide the closure.
        bool decidedByNeighbours = false;
    };

    const Program &program;
    std::vector<Entry> entries; // per state
    std::vector<Leaf> leaves; // closures, each ended by {closureEnd, closureEnd}
    std::vector<ByteSet> staySets;
    std::vector<std::array<std::int32_t, 256>> successors;
    // Where a new attempt goes on to for each byte, when that does not depend on the page:
    // the one state it reaches, dies where it dies at once, manyWays where that is not so
    // simple.
    std::vector<std::int32_t> startGoesTo;
    // The repeats that can come round again at one position, by component.
    RepeatGroups groups;
    // The states a thread can stand at (the start, and right after each Match), numbered
    // densely with the attempt kinds that tell threads apart: per state, its first key, or -1.
    std::vector<std::int32_t> threadKey;
    std::size_t threadKinds = 1;
    std::size_t threadKeys = 0;

    explicit LinearProgram(const Program &program);
    ~LinearProgram();
};

class LinearMatcher {
public:
    // Made for one scan of one page.
    // With `shared`, the page's occurrences of what the start-finder looks for, found
    // beforehand (StartFinder::Occurrences).
    LinearMatcher(const LinearProgram &linear, const StartFinder &starts, const Page &page,
                  const StartFinder::Occurrences *shared = nullptr);
    ~LinearMatcher();

    // One std::regex_search over [input, page end).
    Found search(const char *input, Span &match, ScanBudget &budget);

private:
    struct Thread {
        std::int32_t state;
        std::uint32_t start; // where its attempt began
        // 1 in the search's first attempt, where its lookaheads can tell (firstAttemptKind).
        std::uint8_t firstAttempt;
    };
    // Per state and attempt kind, a slot of the tables kept by both.
    static std::size_t slotOf(std::int32_t state, std::uint8_t firstAttempt)
    {
        return slotByAttempt(std::size_t(state), firstAttempt != 0);
    }
    enum class Step : std::uint8_t { Continue, Accepted };
    // What the cache's tables hold where they hold no index yet, and where none will be.
    static constexpr std::int32_t notMet = -1;
    static constexpr std::int32_t uncacheable = -2;
    using Leaf = LinearProgram::Leaf;

    Step closure(const Thread &thread, std::uint32_t at);
    Step leaves(const Leaf *leaf, const Thread &thread, std::uint32_t at);
    template <typename Sink>
    bool walk(std::int32_t from, std::uint8_t firstAttempt, std::uint32_t at, Sink &&sink);
    const Leaf *keptClosure(const Thread &thread, std::uint32_t at);
    std::uint32_t skipRun(const Thread &thread, std::uint32_t at);
    std::uint32_t runAlone(std::uint32_t at);
    bool mayRunAlone(const Thread &thread) const;
    std::int32_t cachedList(const std::vector<std::int32_t> &states);
    std::int32_t makeCachedList(const std::vector<std::int32_t> &states);
    std::int32_t cachedListOfCurrent();
    bool cacheable(std::int32_t state) const;
    std::int32_t withStart(std::int32_t list);
    bool cachedStep(std::uint32_t at);
    void add(std::int32_t state, const Thread &from, std::uint32_t at);
    bool visitOnce(std::int32_t state, std::uint64_t countsKey, std::uint8_t firstAttempt);
    bool conditionHolds(std::int32_t state, std::uint32_t at, std::uint8_t firstAttempt);
    bool lookaheadHolds(std::int32_t state, std::uint32_t at, std::uint8_t firstAttempt);
    bool knownDead(std::int32_t state, std::uint8_t firstAttempt, std::uint32_t at) const;
    std::size_t threadKey(std::int32_t state, std::uint8_t firstAttempt) const
    {
        return std::size_t(linear.threadKey[std::size_t(state)]) + firstAttempt;
    }
    void note(const Thread &thread, std::uint32_t at);
    void noteStretch(const Thread &thread, std::uint32_t from, std::uint32_t to);
    void accepted(const Thread &thread, std::uint32_t at);
    void learnDeaths();

    const LinearProgram &linear;
    const Program &program;
    StartFinder::Cursor starts;
    const Page page;
    const std::uint32_t length;
    std::uint32_t inputStart = 0;
    ScanBudget *budget = nullptr;

    std::vector<Thread> current;
    std::vector<Thread> next;
    // Dedup of the next list, by state and attempt kind: the generation that took it.
    std::vector<std::uint32_t> taken;
    std::uint32_t generation = 0;
    // The walk's visits at this position, keyed by state, counts and attempt kind.
    std::vector<std::uint32_t> visited;
    std::vector<std::uint64_t> visitedKeys;
    std::vector<std::uint32_t> visitedStamps;
    std::uint32_t visitGeneration = 0;
    std::size_t visitedInGeneration = 0;
    std::vector<std::uint64_t> walkStack;
    // Closures kept per outcome of their conditions: per state, an offset into keptLeaves for
    // each outcome and attempt kind (-1 until first needed).
    std::vector<std::vector<std::int32_t>> kept;
    std::vector<Leaf> keptLeaves;
    RepeatCounts counts;
    Assertions assertions;

    Span found;
    bool matched = false;

    // Threads known to die: by state and attempt kind, the positions at which a thread there
    // was followed to its end without a match. A thread's future is decided by where it stands
    // and what it is (the attempt kind, for lookaheads), not by where its attempt began, so a
    // later search passes such a thread over, anywhere past its own input's start.
    PositionBits dead;
    bool anyDeaths = false;
    // While a search runs on past its match: the threads it has seen since, all of which have
    // died when it ends without a better match.
    PositionBits dying;
    bool learning = false;

    std::unique_ptr<LookaheadOracles> oracles;

    // Thread lists whose closures are all fixed, and where each byte takes them, kept as they
    // are first met (a lazily built DFA): a step is then a look-up, and each new thread is told
    // which old one it came from, for its attempt's start.
    struct CachedList {
        std::vector<std::int32_t> states;
        // Per byte, an index into cachedSteps; notMet until met, uncacheable where the next
        // list cannot be cached. Where a closure is decided by its
        // neighbours, per byte and whether the byte before is a word byte.
        std::vector<std::int32_t> steps;
        std::int32_t withStart = -1; // this list with a new attempt at its end
        bool byNeighbours = false;
    };
    struct CachedStep {
        std::int32_t list; // the next list, -1 for none
        std::int32_t accepted; // the thread whose walk accepted, -1 for none
        std::uint32_t origins; // where the new threads' origins begin in `cachedOrigins`
    };
    std::vector<CachedList> cachedLists;
    std::map<std::vector<std::int32_t>, std::int32_t> cachedIndex;
    std::vector<CachedStep> cachedSteps;
    std::vector<std::uint16_t> cachedOrigins;
    std::int32_t currentList = -1; // the cached list `current` is, or -1
    // Per state, the cached list of a lone thread there: notMet until asked, uncacheable for
    // none.
    std::vector<std::int32_t> aloneList;
    std::vector<std::int32_t> listKey;
    bool cacheFull = false;
};

} // namespace pagescan

#endif // ENGINE_LINEARMATCHER_H
