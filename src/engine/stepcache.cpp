// The linear matcher's cache of steps.
#include "stepcache.h"

namespace pagescan {

StepCache::StepCache(const LinearProgram &linear)
    : linear(linear), program(linear.program), aloneList(program.states.size(), notMet)
{
}

std::int32_t StepCache::listOf(const std::vector<std::int32_t> &states)
{
    // Lists of one thread, the commonest, are found without a search.
    std::int32_t *alone = states.size() == 1 ? &aloneList[std::size_t(states.front())] : nullptr;
    if (alone && *alone != notMet)
        return *alone < 0 ? noList : *alone;
    const std::int32_t made = makeList(states);
    if (alone)
        *alone = made < 0 ? uncacheable : made;
    return made;
}

std::int32_t StepCache::makeList(const std::vector<std::int32_t> &states)
{
    const auto known = index.find(states);
    if (known != index.end())
        return known->second;
    if (full || states.size() > mostThreads)
        return noList;
    bool byNeighbours = false;
    for (const std::int32_t state : states) {
        if (!cacheable(state))
            return noList;
        byNeighbours = byNeighbours || linear.entries[std::size_t(state)].leaves < 0;
    }
    if (lists.size() >= mostLists) {
        full = true;
        return noList;
    }
    const auto made = std::int32_t(lists.size());
    lists.push_back({states, std::vector<std::int32_t>(byNeighbours ? 512 : 256, notMet), noList,
                     byNeighbours});
    index.emplace(states, made);
    return made;
}

std::int32_t StepCache::withStart(std::int32_t list)
{
    if (lists[std::size_t(list)].withStart < 0) {
        std::vector<std::int32_t> states = lists[std::size_t(list)].states;
        states.push_back(program.start);
        // Looked up again by index: making the new list may move the others.
        const std::int32_t with = listOf(states);
        lists[std::size_t(list)].withStart = with;
    }
    return lists[std::size_t(list)].withStart;
}

// Whether a thread's closure is the same wherever the same bytes surround it: fixed, or
// decided by "^", "$", "\b" and "\B" alone.
bool StepCache::cacheable(std::int32_t state) const
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(state)];
    return entry.leaves >= 0 || entry.decidedByNeighbours;
}

} // namespace pagescan
