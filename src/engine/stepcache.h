#ifndef ENGINE_STEPCACHE_H
#define ENGINE_STEPCACHE_H

// The linear matcher's cache of steps (linearmatcher.h), kept per page: thread lists whose
// closures are the same wherever the same bytes surround them, and where each byte takes them,
// kept as they are first met (a DFA built as it is needed). A step is then a look-up, and each
// new thread is told which old one it came from, for its attempt's start. Lists are named by
// their index; noList for none. A bounded number of lists is kept, each of bounded length: the
// lists past them are stepped thread by thread.
//
// Tested by tst_linearmatcher and tst_differential; the grammar fuzzer (fuzz_scan) runs every
// pattern through it.

#include "linearprogram.h"
#include "program.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace pagescan {

class StepCache {
public:
    explicit StepCache(const LinearProgram &linear);

    // The most thread lists, and threads in one list, it keeps.
    static constexpr std::size_t mostLists = 2048;
    static constexpr std::size_t mostThreads = 256;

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

template <typename Threads>
std::int32_t StepCache::listOfThreads(const Threads &threads)
{
    // Attempt kinds matter only to lookaheads, whose closures are never fixed.
    if (program.anyLookaheadSeesFirstAttempt || threads.size() > mostThreads)
        return noList;
    key.clear();
    for (const auto &thread : threads) {
        if (!cacheable(thread.state))
            return noList;
        key.push_back(thread.state);
    }
    return listOf(key);
}

// Returns the step's index; notMet, keeping nothing, where `keptClosure` had no closure for
// a state; uncacheable, kept so, where the next list cannot be cached.
template <typename KeptClosure>
std::int32_t StepCache::workOut(std::int32_t list, std::size_t slot, unsigned char byte,
                                KeptClosure &&keptClosure)
{
    // A copy: making the next list may move the others.
    const std::vector<std::int32_t> from = lists[std::size_t(list)].states;
    std::vector<std::int32_t> reached;
    std::vector<std::uint16_t> cameFrom;
    std::int32_t accepted = -1;
    for (std::size_t i = 0; i < from.size() && accepted < 0; ++i) {
        const std::int32_t start = linear.entries[std::size_t(from[i])].leaves;
        const Leaf *first = start >= 0 ? &linear.leaves[std::size_t(start)] : keptClosure(from[i]);
        if (!first)
            return notMet;
        for (const Leaf *leaf = first; leaf->set != LinearProgram::closureEnd; ++leaf) {
            if (leaf->set == LinearProgram::acceptLeaf) {
                accepted = std::int32_t(i);
                break;
            }
            if (program.sets[std::size_t(leaf->set)][byte]
                && std::find(reached.begin(), reached.end(), leaf->next) == reached.end()) {
                reached.push_back(leaf->next);
                cameFrom.push_back(std::uint16_t(i));
            }
        }
    }
    const std::int32_t nextList = reached.empty() ? noList : listOf(reached);
    if (!reached.empty() && nextList < 0)
        return stepIn(list, slot) = uncacheable;
    const auto made = std::int32_t(steps.size());
    steps.push_back({nextList, accepted, std::uint32_t(origins.size())});
    origins.insert(origins.end(), cameFrom.begin(), cameFrom.end());
    return stepIn(list, slot) = made;
}

} // namespace pagescan

#endif // ENGINE_STEPCACHE_H
