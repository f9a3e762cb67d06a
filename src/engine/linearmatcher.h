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
// page are kept with where each byte takes them (a DFA built as it is needed). What is worked
// out before any page is in linearprogram.h, the cache of steps in stepcache.h.
//
// Tested by tst_linearmatcher and tst_differential; the grammar fuzzer (fuzz_scan) runs every
// pattern through it.

#include "linearprogram.h"
#include "matcher.h"
#include "positionbits.h"
#include "positionwalk.h"
#include "program.h"
#include "startfinder.h"
#include "stepcache.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pagescan {

class LookaheadOracles;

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
