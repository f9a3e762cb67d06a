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

// The walk's visits at one position, keyed by state, repeat counts and attempt kind: each is
// walked once there. A program without repeats that come round again needs no counts, and
// stamps a slot per state; otherwise the keys go into a table kept at most half full.
class VisitSet {
public:
    VisitSet(std::size_t states, bool counted);

    // A new position, or a walk that must not share the visits made before it.
    void clear()
    {
        ++generation;
        inGeneration = 0;
    }
    // Whether this is the first visit since the last clear(); it is one no longer.
    bool firstVisit(std::int32_t state, std::uint64_t countsKey, std::uint8_t firstAttempt)
    {
        if (!counted) {
            std::uint32_t &stamp = stamps[slotByAttempt(std::size_t(state), firstAttempt != 0)];
            if (stamp == generation)
                return false;
            stamp = generation;
            return true;
        }
        return firstVisitOfKey(VisitKey::of(countsKey, state, firstAttempt));
    }

private:
    bool firstVisitOfKey(std::uint64_t key);
    void grow();
    static std::size_t hash(std::uint64_t key, std::size_t mask)
    {
        return std::size_t((key * 0x9e3779b97f4a7c15ull) >> 32) & mask;
    }

    const bool counted;
    std::uint32_t generation = 0;
    // Without counts: per state and attempt kind, the generation that visited it.
    std::vector<std::uint32_t> stamps;
    // With counts: the keys of this generation, where their stamps are this generation.
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> keyStamps;
    std::size_t inGeneration = 0;
};

// Threads known to die: by thread key (state and attempt kind), the positions at which a thread
// there was followed to its end without a match. A thread's future is decided by where it
// stands and what it is (the attempt kind, for lookaheads), not by where its attempt began, so
// a later search passes such a thread over, anywhere past its own input's start.
//
// They are learned while a search runs on past its match: the threads it sees since have all
// died when it ends without a better match.
class DeathMemory {
public:
    DeathMemory(std::size_t keys, std::uint32_t length, std::size_t mostBits)
        : dead(keys, length, mostBits), dying(keys, length, mostBits)
    {
    }

    // A search from `inputStart` begins.
    void beginSearch(std::uint32_t inputStart);
    // Whether anything is known at all: until then, every thread is followed, and the step
    // cache, which cannot tell known deaths, may be used.
    bool any() const { return anyDeaths; }
    bool knownDead(std::size_t key, std::uint32_t at) const
    {
        // Learned with "^" and "\\b" as they are wherever the input did not start, so it holds
        // only past this input's start.
        return anyDeaths && at > inputStart && dead.test(key, at);
    }
    // A match, better than any before it: what was seen dying before led, some of it, to it,
    // and what is seen from now on dies if no better match comes.
    void matched()
    {
        dying.clear();
        learning = true;
    }
    // A thread seen at `at`, or from `from` to `to`, after the match: kept only while
    // learning.
    void note(std::size_t key, std::uint32_t at)
    {
        if (learning)
            dying.set(key, at);
    }
    void noteStretch(std::size_t key, std::uint32_t from, std::uint32_t to)
    {
        if (learning)
            dying.setRange(key, from, to);
    }
    // The search ended with its match: every thread seen since it died, and a thread at any
    // place one of them stood would die again.
    void learn()
    {
        anyDeaths = anyDeaths || !dying.empty();
        dead.absorb(dying);
    }

private:
    PositionBits dead;
    PositionBits dying;
    std::uint32_t inputStart = 0;
    bool anyDeaths = false;
    bool learning = false;
};

// Thread lists whose closures are the same wherever the same bytes surround them, and where
// each byte takes them, kept as they are first met on a page (a DFA built as it is needed): a
// step is then a look-up, and each new thread is told which old one it came from, for its
// attempt's start. Lists are named by their index; noList for none.
class StepCache {
public:
    explicit StepCache(const LinearProgram &linear);

    static constexpr std::int32_t noList = -1;
    // What the tables of steps hold where they hold no step yet, and where none will be.
    static constexpr std::int32_t notMet = -1;
    static constexpr std::int32_t uncacheable = -2;

    struct Step {
        std::int32_t list; // the next list, noList for none
        std::int32_t accepted; // the thread whose walk accepted, -1 for none
        std::uint32_t origins; // where the new threads' origins begin in `origins`
    };

    // The list of these states, made if need be; noList where a state's closure is not the
    // same wherever the same bytes surround it, or the cache is full.
    std::int32_t listOf(const std::vector<std::int32_t> &states);
    // The list of these threads (anything with a `state`), as listOf().
    template <typename Threads>
    std::int32_t listOfThreads(const Threads &threads);
    // `list` with a new attempt at its end.
    std::int32_t withStart(std::int32_t list);
    const std::vector<std::int32_t> &states(std::int32_t list) const
    {
        return lists[std::size_t(list)].states;
    }
    // Where a closure of the list is decided by its neighbours, its steps are kept per byte
    // and whether the byte before is a word byte; otherwise per byte.
    bool byNeighbours(std::int32_t list) const { return lists[std::size_t(list)].byNeighbours; }
    // The step of `list` in `slot` (a byte, plus 256 where the byte before is a word byte and
    // the list is decided by its neighbours): its index, notMet, or uncacheable.
    std::int32_t &stepIn(std::int32_t list, std::size_t slot)
    {
        return lists[std::size_t(list)].steps[slot];
    }
    // Works out the step of the list's states on `byte`, as the thread-by-thread step would
    // (closures in list order, a state taken once, Accept ending the list), from each state's
    // closure (`closureOf`, nullptr where it cannot be had), and keeps it in `slot`.
    template <typename ClosureOf>
    std::int32_t workOut(std::int32_t list, std::size_t slot, unsigned char byte,
                         ClosureOf &&closureOf);
    const Step &step(std::int32_t index) const { return steps[std::size_t(index)]; }
    const std::uint16_t *originsOf(const Step &step) const { return &origins[step.origins]; }

private:
    using Leaf = LinearProgram::Leaf;
    struct List {
        std::vector<std::int32_t> states;
        // Per slot, an index into `steps`, notMet or uncacheable.
        std::vector<std::int32_t> steps;
        std::int32_t withStart = noList; // this list with a new attempt at its end
        bool byNeighbours = false;
    };

    std::int32_t makeList(const std::vector<std::int32_t> &states);
    bool cacheable(std::int32_t state) const;

    const LinearProgram &linear;
    const Program &program;
    std::vector<List> lists;
    std::map<std::vector<std::int32_t>, std::int32_t> index;
    std::vector<Step> steps;
    std::vector<std::uint16_t> origins;
    // Per state, the list of a lone thread there: notMet until asked, uncacheable for none.
    std::vector<std::int32_t> aloneList;
    std::vector<std::int32_t> key;
    bool full = false;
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
        // 1 in the search's first attempt, where its lookaheads can tell (joinAttempt).
        std::uint8_t firstAttempt;
    };
    // Per state and attempt kind, a slot of the tables kept by both.
    static std::size_t slotOf(std::int32_t state, std::uint8_t firstAttempt)
    {
        return slotByAttempt(std::size_t(state), firstAttempt != 0);
    }
    enum class Step : std::uint8_t { Continue, Accepted };
    // What happens at a position once its threads are there, in the order these are tried:
    // the search ends or waits for its next attempt where no thread is left; a lone thread
    // that can passes over bytes on its own; otherwise the list takes the byte as one.
    enum class Move : std::uint8_t { Finish, ToCandidate, Alone, Step };
    // How the list takes the byte, in the order these are tried: by a look-up in the step
    // cache (which may still find the step cannot be had so), or thread by thread.
    enum class Way : std::uint8_t { Cached, EachThread };
    using Leaf = LinearProgram::Leaf;

    void beginSearch(const char *input, ScanBudget &scanBudget);
    Move moveAt(std::uint32_t at, const StartFinder::Candidates &candidates) const;
    bool goAlone(std::uint32_t &at);
    void joinAttempt(std::uint32_t at, const char *input, StartFinder::Candidates &candidates);
    Way wayAt(std::uint32_t at) const;
    bool cachedStep(std::uint32_t at);
    void stepEachThread(std::uint32_t at);
    void swapLists();

    Step closure(const Thread &thread, std::uint32_t at);
    Step leaves(const Leaf *leaf, const Thread &thread, std::uint32_t at);
    template <typename Sink>
    bool walk(std::int32_t from, std::uint8_t firstAttempt, std::uint32_t at, Sink &&sink);
    const Leaf *keptClosure(const Thread &thread, std::uint32_t at);
    const Leaf *closureOf(std::int32_t state, std::uint32_t at);
    std::uint32_t skipRun(const Thread &thread, std::uint32_t at);
    std::uint32_t runAlone(std::uint32_t at);
    bool mayRunAlone(const Thread &thread) const;
    std::int32_t cachedListOfCurrent();
    void add(std::int32_t state, const Thread &from, std::uint32_t at);
    bool conditionHolds(std::int32_t state, std::uint32_t at, std::uint8_t firstAttempt);
    bool lookaheadHolds(std::int32_t state, std::uint32_t at, std::uint8_t firstAttempt);
    bool knownDead(std::int32_t state, std::uint8_t firstAttempt, std::uint32_t at) const
    {
        return deaths.knownDead(threadKey(state, firstAttempt), at);
    }
    std::size_t threadKey(std::int32_t state, std::uint8_t firstAttempt) const
    {
        return std::size_t(linear.threadKey[std::size_t(state)]) + firstAttempt;
    }
    void note(const Thread &thread, std::uint32_t at)
    {
        deaths.note(threadKey(thread.state, thread.firstAttempt), at);
    }
    void accepted(const Thread &thread, std::uint32_t at);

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
    VisitSet visits;
    std::vector<std::uint64_t> walkStack;
    // Closures kept per outcome of their conditions: per state, an offset into keptLeaves for
    // each outcome and attempt kind (-1 until first needed).
    std::vector<std::vector<std::int32_t>> kept;
    std::vector<Leaf> keptLeaves;
    RepeatCounts counts;
    Assertions assertions;

    Span found;
    bool matched = false;

    DeathMemory deaths;

    std::unique_ptr<LookaheadOracles> oracles;

    StepCache cache;
    std::int32_t currentList = StepCache::noList; // the cached list `current` is
};

} // namespace pagescan

#endif // ENGINE_LINEARMATCHER_H
