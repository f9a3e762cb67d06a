// The linear matcher. A thread is where one path of the library's walk stands after consuming
// the bytes before this position; the list of threads is in the order the walk would try them.
// At each position every thread's walk is followed to the Match states it reaches (which take
// this byte or not) and to Accept, in the walk's order; a state reached a second time at one
// position, with the same counts, is not walked again, and a Match that leads to a state
// already taken for the next position adds no thread.
//
// Accept ends the walk of every thread after it in the list: the walk would have stopped there.
// The threads before it go on, and if one of them reaches Accept later, its match wins, as the
// walk would have found it first. A new attempt joins at the end of the list at each position
// where a match may begin (the start-finder says where), until a match is found.
//
// Where a thread's walk at one position needs no look at the page (no "^", "$", "\b",
// lookahead, or repeat that can come round again), its order of Match states and Accept is
// worked out once, before any page.
#include "linearmatcher.h"

#include "backtracker.h"
#include "lookaheads.h"
#include "startfinder.h"

#include <algorithm>
#include <unordered_set>

namespace pagescan {

namespace {

// Repeats that can come round again at one position within one component of the same-step
// graph, counted in base 3 into one 64-bit key beside the state: beyond this many, the
// backtracker takes the pattern.
constexpr std::int32_t maxCountedRepeats = 29;
// The most states-with-counts one position's walk may visit, over all its threads, before the
// pattern is left to the backtracker: a bound that depends on the pattern only.
constexpr std::size_t maxWalkPerPosition = std::size_t(1) << 16;
// The most precomputed closure entries kept for one program.
constexpr std::size_t maxLeaves = std::size_t(1) << 22;
// A closure that tests this many conditions or fewer is kept per outcome, as it is first met.
constexpr std::size_t maxKeptConditions = 8;
// Programs with at most this many states get a table of where a lone thread goes, per byte.
constexpr std::size_t maxStatesForTables = 4096;
// The most bits the memory of threads known to die holds, and as much again for those seen
// dying in the search at hand: 16 MiB each, whatever the page.
constexpr std::size_t maxDeathBits = std::size_t(1) << 27;
// The most thread lists, and threads in one list, the per-page cache of steps keeps.
constexpr std::size_t maxCachedLists = 2048;
constexpr std::size_t maxCachedThreads = 256;

enum Item : std::uint64_t { Visit = 0, LazyOnceMore = 1, Restore = 2 };

constexpr std::uint64_t item(Item kind, std::uint32_t payload, std::uint32_t value = 0)
{
    return std::uint64_t(kind) | std::uint64_t(payload) << 2 | std::uint64_t(value) << 32;
}

// Whether a state's walk at one position may depend on the page.
bool looksAtPage(const Program &program, std::int32_t s)
{
    switch (program.states[std::size_t(s)].op) {
    case Op::LineBegin:
    case Op::LineEnd:
    case Op::WordBoundary:
    case Op::Lookahead:
    case Op::Backref:
        return true;
    default:
        return false;
    }
}

bool countedClosure(const LinearProgram &linear, std::int32_t entry,
                    std::vector<std::int32_t> &out);

// The ordered closure of `entry`, when no state in it needs a look at the page; false else.
bool staticClosure(const LinearProgram &linear, std::int32_t entry, std::vector<std::int32_t> &out)
{
    const Program &program = linear.program;
    std::vector<std::int32_t> pending{entry};
    std::vector<bool> seen(program.states.size(), false);
    bool counted = false;
    while (!pending.empty()) {
        const std::int32_t s = pending.back();
        pending.pop_back();
        if (seen[std::size_t(s)])
            continue;
        seen[std::size_t(s)] = true;
        if (looksAtPage(program, s))
            return false;
        counted = counted || program.cycleIndex[std::size_t(s)] >= 0;
        sameStepSuccessors(program.states[std::size_t(s)],
                           [&](std::int32_t next) { pending.push_back(next); });
    }
    if (counted)
        return countedClosure(linear, entry, out);
    // The walk's own order: alt before next, a lazy repeat's next before its body.
    std::fill(seen.begin(), seen.end(), false);
    pending.assign(1, entry);
    while (!pending.empty()) {
        const std::int32_t s = pending.back();
        pending.pop_back();
        if (seen[std::size_t(s)])
            continue;
        seen[std::size_t(s)] = true;
        const State &state = program.states[std::size_t(s)];
        switch (state.op) {
        case Op::Match:
            out.push_back(s);
            break;
        case Op::Accept:
            out.push_back(-1);
            // Nothing after Accept is ever tried.
            return true;
        case Op::Alternative:
            pending.push_back(state.next);
            pending.push_back(state.alt);
            break;
        case Op::Repeat:
            if (state.neg) {
                pending.push_back(state.alt);
                pending.push_back(state.next);
            } else {
                pending.push_back(state.next);
                pending.push_back(state.alt);
            }
            break;
        default:
            pending.push_back(state.next);
            break;
        }
    }
    return true;
}

// The ordered closure of `entry` where its walk counts the visits of repeats that can come round
// again, but needs no look at the page: the library's walk at one position, which is the same
// at every position, since every thread's walk there begins with no visit counted. False where
// the walk is longer than the bound on one position's walks.
bool countedClosure(const LinearProgram &linear, std::int32_t entry, std::vector<std::int32_t> &out)
{
    const Program &program = linear.program;
    RepeatCounts counts(linear);
    std::unordered_set<std::uint64_t> seen;
    std::vector<bool> listed(program.states.size(), false);
    std::vector<std::uint64_t> stack{item(Visit, std::uint32_t(entry))};
    std::size_t visits = 0;
    auto enter = [&](std::int32_t k) {
        if (k < 0)
            return;
        stack.push_back(item(Restore, std::uint32_t(k), counts.count(k)));
        counts.set(k, std::uint8_t(counts.count(k) + 1));
    };
    while (!stack.empty()) {
        const std::uint64_t top = stack.back();
        stack.pop_back();
        const auto payload = std::uint32_t(top >> 2) & 0x3fffffffu;
        if ((top & 3) == Restore) {
            counts.set(std::int32_t(payload), std::uint8_t(top >> 32));
            continue;
        }
        const auto s = std::int32_t(payload);
        const State &state = program.states[payload];
        const std::int32_t k = program.cycleIndex[payload];
        if ((top & 3) == LazyOnceMore) {
            if (counts.mayEnter(k)) {
                enter(k);
                stack.push_back(item(Visit, std::uint32_t(state.alt)));
            }
            continue;
        }
        if (!seen.insert(counts.keyOf(s) << 18 | std::uint64_t(s)).second)
            continue;
        if (++visits > maxWalkPerPosition)
            return false;
        switch (state.op) {
        case Op::Match:
            // A Match reached again adds nothing: its byte and next state are the same.
            if (!listed[payload]) {
                listed[payload] = true;
                out.push_back(s);
            }
            break;
        case Op::Accept:
            out.push_back(-1);
            return true;
        case Op::Alternative:
            stack.push_back(item(Visit, std::uint32_t(state.next)));
            stack.push_back(item(Visit, std::uint32_t(state.alt)));
            break;
        case Op::Repeat:
            if (state.neg) {
                stack.push_back(item(LazyOnceMore, payload));
                stack.push_back(item(Visit, std::uint32_t(state.next)));
            } else {
                stack.push_back(item(Visit, std::uint32_t(state.next)));
                if (counts.mayEnter(k)) {
                    enter(k);
                    stack.push_back(item(Visit, std::uint32_t(state.alt)));
                }
            }
            break;
        default:
            stack.push_back(item(Visit, std::uint32_t(state.next)));
            break;
        }
    }
    return true;
}

// The states whose condition a walk from `entry` may test at one position.
std::vector<std::int32_t> conditionsMet(const Program &program, std::int32_t entry)
{
    std::vector<std::int32_t> conditions;
    std::vector<bool> seen(program.states.size(), false);
    std::vector<std::int32_t> pending{entry};
    while (!pending.empty()) {
        const std::int32_t s = pending.back();
        pending.pop_back();
        if (s < 0 || seen[std::size_t(s)])
            continue;
        seen[std::size_t(s)] = true;
        const State &state = program.states[std::size_t(s)];
        if (state.op == Op::LineBegin || state.op == Op::LineEnd || state.op == Op::WordBoundary
            || state.op == Op::Lookahead)
            conditions.push_back(s);
        sameStepSuccessors(state, [&](std::int32_t next) { pending.push_back(next); });
    }
    std::sort(conditions.begin(), conditions.end());
    return conditions;
}

// How many states-with-counts the walks at one position can visit at most, taking every
// condition as holding (so that no walk at any position visits more), up to `limit`.
std::size_t walkBound(const LinearProgram &linear, const std::vector<std::int32_t> &entries,
                      std::size_t limit)
{
    const Program &program = linear.program;
    RepeatCounts counts(linear);
    std::vector<bool> seenPlain(program.states.size(), false);
    std::unordered_set<std::uint64_t> seenCounted;
    std::size_t visits = 0;
    for (const std::int32_t entry : entries) {
        std::vector<std::uint64_t> stack{item(Visit, std::uint32_t(entry))};
        while (!stack.empty()) {
            const std::uint64_t top = stack.back();
            stack.pop_back();
            const auto payload = std::uint32_t(top >> 2) & 0x3fffffffu;
            if ((top & 3) == Restore) {
                counts.set(std::int32_t(payload), std::uint8_t(top >> 32));
                continue;
            }
            const auto s = std::int32_t(payload);
            const State &state = program.states[std::size_t(s)];
            const std::int32_t k = state.op == Op::Repeat ? program.cycleIndex[std::size_t(s)] : -1;
            auto enter = [&] {
                if (k < 0)
                    return true;
                if (!counts.mayEnter(k))
                    return false;
                stack.push_back(item(Restore, std::uint32_t(k), counts.count(k)));
                counts.set(k, std::uint8_t(counts.count(k) + 1));
                return true;
            };
            if ((top & 3) == LazyOnceMore) {
                if (enter())
                    stack.push_back(item(Visit, std::uint32_t(state.alt)));
                continue;
            }
            const std::uint64_t key = counts.keyOf(s);
            if (key == 0 && program.cycleCount == 0) {
                if (seenPlain[std::size_t(s)])
                    continue;
                seenPlain[std::size_t(s)] = true;
            } else {
                const std::uint64_t full = key << 18 | std::uint64_t(s);
                if (!seenCounted.insert(full).second)
                    continue;
            }
            if (++visits > limit)
                return visits;
            switch (state.op) {
            case Op::Match:
            case Op::Accept:
                break;
            case Op::Alternative:
                stack.push_back(item(Visit, std::uint32_t(state.next)));
                stack.push_back(item(Visit, std::uint32_t(state.alt)));
                break;
            case Op::Repeat:
                if (state.neg) {
                    stack.push_back(item(LazyOnceMore, std::uint32_t(s)));
                    stack.push_back(item(Visit, std::uint32_t(state.next)));
                } else {
                    stack.push_back(item(Visit, std::uint32_t(state.next)));
                    if (enter())
                        stack.push_back(item(Visit, std::uint32_t(state.alt)));
                }
                break;
            default:
                stack.push_back(item(Visit, std::uint32_t(state.next)));
                break;
            }
        }
    }
    return visits;
}

// Groups the repeats that can come round again by their component of the same-step graph; false
// where one component holds more of them than one key can count.
bool groupRepeats(const Program &program, LinearProgram &linear)
{
    linear.cycleGroup.assign(std::size_t(program.cycleCount), -1);
    linear.countWeight.assign(std::size_t(program.cycleCount), 1);
    linear.stateGroup.assign(program.states.size(), -1);
    std::vector<std::int32_t> groupOfComponent(program.states.size(), -1);
    std::vector<std::int32_t> members;
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        const std::int32_t k = program.cycleIndex[s];
        if (k < 0)
            continue;
        std::int32_t &group = groupOfComponent[std::size_t(program.sameStepComponent[s])];
        if (group < 0) {
            group = std::int32_t(linear.groupCount++);
            members.push_back(0);
        }
        std::int32_t &size = members[std::size_t(group)];
        if (size >= maxCountedRepeats)
            return false;
        linear.cycleGroup[std::size_t(k)] = group;
        for (std::int32_t i = 0; i < size; ++i)
            linear.countWeight[std::size_t(k)] *= 3;
        ++size;
    }
    for (std::size_t s = 0; s < program.states.size(); ++s)
        linear.stateGroup[s] = groupOfComponent[std::size_t(program.sameStepComponent[s])];
    return true;
}

} // namespace

LinearProgram::LinearProgram(const Program &program) : program(program) { }

LinearProgram::~LinearProgram() = default;

std::unique_ptr<const LinearProgram> LinearProgram::build(const Program &program)
{
    if (program.hasBackref)
        return nullptr;
    auto linear = std::make_unique<LinearProgram>(program);
    if (!groupRepeats(program, *linear))
        return nullptr;

    // Threads stand at the start state or right after a Match.
    std::vector<std::int32_t> entries{program.start};
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        const State &state = program.states[s];
        if (state.op == Op::Match && program.reachable[s])
            entries.push_back(state.next);
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    linear->threadKinds = program.anyLookaheadSeesAttempt ? 2 : 1;
    linear->threadKey.assign(program.states.size(), -1);
    for (std::size_t i = 0; i < entries.size(); ++i)
        linear->threadKey[std::size_t(entries[i])] = std::int32_t(i * linear->threadKinds);
    linear->threadKeys = entries.size() * linear->threadKinds;
    if (program.cycleCount > 0) {
        // Lookahead bodies are walked by the backward passes, not here; their own walks are
        // bounded as the outer one is.
        std::vector<std::int32_t> all = entries;
        for (const Lookahead &lookahead : program.lookaheads)
            all.push_back(program.states[std::size_t(lookahead.state)].alt);
        if (walkBound(*linear, all, maxWalkPerPosition) > maxWalkPerPosition)
            return nullptr;
    }

    linear->entries.resize(program.states.size());
    std::vector<std::int32_t> closure;
    for (const std::int32_t entry : entries) {
        LinearProgram::Entry &known = linear->entries[std::size_t(entry)];
        closure.clear();
        if (!staticClosure(*linear, entry, closure)) {
            known.conditions = conditionsMet(program, entry);
            known.keepsClosures = known.conditions.size() <= maxKeptConditions;
            continue;
        }
        if (linear->leaves.size() + closure.size() + 1 > maxLeaves)
            continue;
        known.leaves = std::int32_t(linear->leaves.size());
        ByteSet stays{};
        ByteSet leaves{};
        for (const std::int32_t leaf : closure) {
            if (leaf == -1) {
                known.accepts = true;
                linear->leaves.push_back({-1, -1});
                continue;
            }
            const State &state = program.states[std::size_t(leaf)];
            const ByteSet &set = program.sets[state.index];
            for (std::size_t b = 0; b < 256; ++b) {
                if (!set[b])
                    continue;
                // A byte stays only where every leaf that takes it comes back here.
                stays[b] = (!leaves[b] || stays[b]) && state.next == entry;
                leaves[b] = true;
            }
            linear->leaves.push_back({state.next, std::int32_t(state.index)});
        }
        linear->leaves.push_back({-2, -2});
        if (program.states.size() <= maxStatesForTables) {
            std::array<std::int32_t, 256> goes;
            goes.fill(-1);
            for (const std::int32_t leaf : closure) {
                if (leaf == -1)
                    break;
                const State &state = program.states[std::size_t(leaf)];
                for (std::size_t b = 0; b < 256; ++b) {
                    if (program.sets[state.index][b])
                        goes[b] = goes[b] == -1 || goes[b] == state.next ? state.next : -2;
                }
            }
            known.successors = std::int32_t(linear->successors.size());
            linear->successors.push_back(goes);
        }
        if (std::any_of(stays.begin(), stays.end(), [](bool b) { return b; })) {
            known.stays = std::int32_t(linear->staySets.size());
            linear->staySets.push_back(stays);
        }
    }

    // Where a new attempt goes, byte by byte, when its closure is fixed and cannot accept.
    linear->startGoesTo.assign(256, -2);
    closure.clear();
    if (staticClosure(*linear, program.start, closure)
        && std::find(closure.begin(), closure.end(), -1) == closure.end()) {
        for (std::size_t b = 0; b < 256; ++b) {
            std::int32_t goes = -1;
            for (const std::int32_t leaf : closure) {
                const State &state = program.states[std::size_t(leaf)];
                if (!program.sets[state.index][b])
                    continue;
                goes = goes == -1 || goes == state.next ? state.next : -2;
            }
            linear->startGoesTo[b] = goes;
        }
    }
    if (Backtracker::canRemember(program))
        linear->remembering = std::make_unique<const BacktrackProgram>(program);
    return linear;
}

LinearMatcher::LinearMatcher(const LinearProgram &linear, const StartFinder &finder,
                             const Page &page, bool remembering)
    : linear(linear),
      program(linear.program),
      finder(finder),
      starts(finder),
      page(page),
      length(std::uint32_t(page.end - page.begin)),
      taken(program.states.size() * 2, 0),
      counts(linear),
      dead(linear.threadKeys, length, maxDeathBits),
      dying(linear.threadKeys, length, maxDeathBits)
{
    if (program.cycleCount == 0)
        visited.assign(program.states.size() * 2, 0);
    kept.resize(program.states.size());
    aloneList.assign(program.states.size(), -1);
    if (remembering && linear.remembering)
        walker = std::make_unique<Backtracker>(*linear.remembering);
}

LinearMatcher::~LinearMatcher() = default;

bool LinearMatcher::boundaryAt(std::uint32_t at) const
{
    // The byte before is in view everywhere but at the input's own start.
    const bool left =
        at > inputStart && program.wordBytes[static_cast<unsigned char>(page.begin[at - 1])];
    const bool right = at < length && program.wordBytes[static_cast<unsigned char>(page.begin[at])];
    return left != right;
}

bool LinearMatcher::lookaheadHolds(std::int32_t state, std::uint32_t at, std::uint8_t first)
{
    if (!oracles) {
        oracles = std::make_unique<LookaheadOracles>(program, page);
        if (!oracles->prepare(*budget))
            return false;
    }
    if (budget->stopped())
        return false;
    return oracles->holds(program.lookaheadIndex[std::size_t(state)], at, first != 0);
}

// Whether this state has been walked at this position already, with these counts.
bool LinearMatcher::visitOnce(std::int32_t state, std::uint8_t first)
{
    if (program.cycleCount == 0) {
        std::uint32_t &stamp = visited[std::size_t(state) * 2 + first];
        if (stamp == visitGeneration)
            return false;
        stamp = visitGeneration;
        return true;
    }
    const std::uint64_t key = counts.keyOf(state) << 18 | std::uint64_t(state) << 1 | first;
    if (visitedKeys.empty()) {
        visitedKeys.assign(1024, 0);
        visitedStamps.assign(1024, 0);
    }
    std::size_t mask = visitedKeys.size() - 1;
    std::size_t slot = std::size_t((key * 0x9e3779b97f4a7c15ull) >> 32) & mask;
    for (;;) {
        if (visitedStamps[slot] != visitGeneration) {
            visitedStamps[slot] = visitGeneration;
            visitedKeys[slot] = key;
            break;
        }
        if (visitedKeys[slot] == key)
            return false;
        slot = (slot + 1) & mask;
    }
    // Keep the table at most half full: count this generation's entries on the side.
    if (++visitedInGeneration * 2 > visitedKeys.size()) {
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i < visitedKeys.size(); ++i) {
            if (visitedStamps[i] == visitGeneration)
                keys.push_back(visitedKeys[i]);
        }
        visitedKeys.assign(visitedKeys.size() * 2, 0);
        visitedStamps.assign(visitedStamps.size() * 2, 0);
        mask = visitedKeys.size() - 1;
        for (const std::uint64_t k : keys) {
            std::size_t s = std::size_t((k * 0x9e3779b97f4a7c15ull) >> 32) & mask;
            while (visitedStamps[s] == visitGeneration)
                s = (s + 1) & mask;
            visitedStamps[s] = visitGeneration;
            visitedKeys[s] = k;
        }
    }
    return true;
}

bool LinearMatcher::knownDead(std::int32_t state, std::uint8_t first, std::uint32_t at) const
{
    // Learned with "^" and "\\b" as they are wherever the input did not start, so it holds
    // only past this input's start.
    return anyDeaths && at > inputStart && dead.test(threadKey(state, first), at);
}

void LinearMatcher::add(std::int32_t state, const Thread &from, std::uint32_t at)
{
    std::uint32_t &stamp = taken[std::size_t(state) * 2 + from.first];
    if (stamp == generation)
        return;
    stamp = generation;
    if (knownDead(state, from.first, at))
        return;
    next.push_back({state, from.start, from.first});
}

void LinearMatcher::accepted(const Thread &thread, std::uint32_t at)
{
    // A match, better than any before it; the threads after it are cut.
    found = {page.begin + thread.start, page.begin + at};
    matched = true;
    // What was seen dying before led, some of it, to this match.
    dying.clear();
    learning = true;
}

LinearMatcher::Step LinearMatcher::leaves(const Leaf *leaf, const Thread &thread, std::uint32_t at)
{
    const bool more = at < length;
    const auto byte = more ? static_cast<unsigned char>(page.begin[at]) : 0;
    for (; leaf->set != -2; ++leaf) {
        if (leaf->set == -1) {
            accepted(thread, at);
            return Step::Accepted;
        }
        if (more && program.sets[std::size_t(leaf->set)][byte])
            add(leaf->next, thread, at + 1);
    }
    return Step::Continue;
}

LinearMatcher::Step LinearMatcher::closure(const Thread &thread, std::uint32_t at)
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(thread.state)];
    if (entry.leaves >= 0)
        return leaves(&linear.leaves[std::size_t(entry.leaves)], thread, at);
    if (entry.keepsClosures) {
        if (const Leaf *kept = keptClosure(thread, at))
            return leaves(kept, thread, at);
        return Step::Continue;
    }
    const bool more = at < length;
    const auto byte = more ? static_cast<unsigned char>(page.begin[at]) : 0;
    const bool accept = walk(thread.state, thread.first, at, [&](const Leaf &leaf) {
        if (more && program.sets[std::size_t(leaf.set)][byte])
            add(leaf.next, thread, at + 1);
    });
    if (!accept)
        return Step::Continue;
    accepted(thread, at);
    return Step::Accepted;
}

// The closure of a thread whose walk tests a few conditions: the same for the same outcomes,
// so it is walked once per outcome and kept.
const LinearProgram::Leaf *LinearMatcher::keptClosure(const Thread &thread, std::uint32_t at)
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(thread.state)];
    std::size_t outcome = 0;
    for (std::size_t i = 0; i < entry.conditions.size(); ++i) {
        const std::int32_t s = entry.conditions[i];
        const State &state = program.states[std::size_t(s)];
        bool holds = false;
        switch (state.op) {
        case Op::LineBegin:
            holds = at == inputStart;
            break;
        case Op::LineEnd:
            holds = at == length;
            break;
        case Op::WordBoundary:
            holds = boundaryAt(at) != state.neg;
            break;
        default:
            holds = lookaheadHolds(s, at, thread.first) != state.neg;
            break;
        }
        outcome |= std::size_t(holds) << i;
    }
    if (budget->stopped())
        return nullptr;
    std::vector<std::int32_t> &table = kept[std::size_t(thread.state)];
    if (table.empty())
        table.assign(std::size_t(2) << entry.conditions.size(), -1);
    std::int32_t &where = table[outcome * 2 + thread.first];
    if (where < 0) {
        // A walk of its own, not sharing this position's visits with other threads.
        ++visitGeneration;
        visitedInGeneration = 0;
        const auto offset = std::int32_t(keptLeaves.size());
        if (walk(thread.state, thread.first, at,
                 [this](const Leaf &leaf) { keptLeaves.push_back(leaf); }))
            keptLeaves.push_back({-1, -1});
        keptLeaves.push_back({-2, -2});
        ++visitGeneration;
        visitedInGeneration = 0;
        where = offset;
    }
    return &keptLeaves[std::size_t(where)];
}

// The library's walk at one position from one state, as _M_dfs does it, handing each Match
// state it reaches to `sink` in the walk's order; true where it reaches Accept, where the walk
// stops.
template <typename Sink>
bool LinearMatcher::walk(std::int32_t from, std::uint8_t first, std::uint32_t at, Sink &&sink)
{
    walkStack.clear();
    walkStack.push_back(item(Visit, std::uint32_t(from)));
    auto enter = [this](std::int32_t k) {
        if (k < 0)
            return;
        walkStack.push_back(item(Restore, std::uint32_t(k), counts.count(k)));
        counts.set(k, std::uint8_t(counts.count(k) + 1));
    };
    while (!walkStack.empty()) {
        const std::uint64_t top = walkStack.back();
        walkStack.pop_back();
        const auto payload = std::uint32_t(top >> 2) & 0x3fffffffu;
        switch (Item(top & 3)) {
        case Restore:
            counts.set(std::int32_t(payload), std::uint8_t(top >> 32));
            continue;
        case LazyOnceMore: {
            const std::int32_t k = program.cycleIndex[payload];
            if (counts.mayEnter(k)) {
                enter(k);
                walkStack.push_back(item(Visit, std::uint32_t(program.states[payload].alt)));
            }
            continue;
        }
        case Visit:
            break;
        }
        const auto s = std::int32_t(payload);
        if (!visitOnce(s, first))
            continue;
        const State &state = program.states[payload];
        switch (state.op) {
        case Op::Match:
            sink(Leaf{state.next, std::int32_t(state.index)});
            break;
        case Op::Accept:
            counts.reset();
            return true;
        case Op::Alternative:
            walkStack.push_back(item(Visit, std::uint32_t(state.next)));
            walkStack.push_back(item(Visit, std::uint32_t(state.alt)));
            break;
        case Op::Repeat: {
            const std::int32_t k = program.cycleIndex[payload];
            if (state.neg) {
                walkStack.push_back(item(LazyOnceMore, payload));
                walkStack.push_back(item(Visit, std::uint32_t(state.next)));
            } else {
                walkStack.push_back(item(Visit, std::uint32_t(state.next)));
                if (counts.mayEnter(k)) {
                    enter(k);
                    walkStack.push_back(item(Visit, std::uint32_t(state.alt)));
                }
            }
            break;
        }
        case Op::LineBegin:
            if (at == inputStart)
                walkStack.push_back(item(Visit, std::uint32_t(state.next)));
            break;
        case Op::LineEnd:
            if (at == length)
                walkStack.push_back(item(Visit, std::uint32_t(state.next)));
            break;
        case Op::WordBoundary:
            if (boundaryAt(at) != state.neg)
                walkStack.push_back(item(Visit, std::uint32_t(state.next)));
            break;
        case Op::Lookahead:
            if (lookaheadHolds(s, at, first) != state.neg)
                walkStack.push_back(item(Visit, std::uint32_t(state.next)));
            break;
        case Op::Backref:
            break;
        default:
            walkStack.push_back(item(Visit, std::uint32_t(state.next)));
            break;
        }
    }
    return false;
}

// A lone thread on a run of bytes it takes while staying where it is (".*", "[^<]*", "(a|b)*")
// changes nothing but where it stands and, if its closure accepts, the match: the run is
// passed over at once. New attempts on the way must join it or die at once. Returns where the
// run ends.
std::uint32_t LinearMatcher::skipRun(const Thread &thread, std::uint32_t at)
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(thread.state)];
    if (entry.stays < 0)
        return at;
    const ByteSet &stays = linear.staySets[std::size_t(entry.stays)];
    const auto *text = reinterpret_cast<const unsigned char *>(page.begin);
    std::uint32_t end = at;
    if (matched) {
        while (end < length && stays[text[end]])
            ++end;
    } else {
        // A new attempt that goes where this thread stays is dropped as its duplicate; not
        // where this is the search's first attempt, whose lookaheads see what later ones do not.
        const std::vector<std::int32_t> &goes = linear.startGoesTo;
        const std::int32_t merges = thread.first ? -1 : thread.state;
        while (end < length && stays[text[end]]
               && (goes[text[end]] == merges || goes[text[end]] == -1))
            ++end;
    }
    if (end == at)
        return at;
    if (entry.accepts)
        accepted(thread, end - 1);
    else if (learning)
        noteStretch(thread, at, end - 1);
    return end;
}

void LinearMatcher::note(const Thread &thread, std::uint32_t at)
{
    dying.set(threadKey(thread.state, thread.first), at);
}

// A lone thread whose closure needs no look at the page goes from state to state by table,
// without the list's bookkeeping, as long as it stays alone: new attempts on the way must join
// it or die at once. Returns where it stopped; the list is empty if the thread died.
std::uint32_t LinearMatcher::runAlone(std::uint32_t at)
{
    Thread &thread = current.front();
    const auto *text = reinterpret_cast<const unsigned char *>(page.begin);
    const std::uint32_t from = at;
    while (at < length) {
        const LinearProgram::Entry &entry = linear.entries[std::size_t(thread.state)];
        if (entry.successors < 0)
            break;
        const unsigned char byte = text[at];
        std::int32_t goes = linear.successors[std::size_t(entry.successors)][byte];
        if (goes == -2)
            break;
        if (!matched) {
            const std::int32_t start = linear.startGoesTo[byte];
            if (start != -1 && (start != goes || thread.first))
                break;
        }
        if (goes >= 0 && knownDead(goes, thread.first, at + 1))
            goes = -1;
        if (learning)
            note(thread, at);
        if (entry.accepts)
            accepted(thread, at);
        ++at;
        if (goes < 0) {
            current.clear();
            currentList = -1;
            break;
        }
        thread.state = goes;
    }
    budget->spend(at - from);
    return at;
}

// The cached list of these states, made if need be; -1 where a state's closure is not fixed,
// or the cache is full.
std::int32_t LinearMatcher::cachedList(const std::vector<std::int32_t> &states)
{
    // Lists of one thread, the commonest, are found without a search.
    std::int32_t *alone = states.size() == 1 ? &aloneList[std::size_t(states.front())] : nullptr;
    if (alone && *alone != -1)
        return *alone < 0 ? -1 : *alone;
    const std::int32_t index = makeCachedList(states);
    if (alone)
        *alone = index < 0 ? -2 : index;
    return index;
}

std::int32_t LinearMatcher::makeCachedList(const std::vector<std::int32_t> &states)
{
    const auto known = cachedIndex.find(states);
    if (known != cachedIndex.end())
        return known->second;
    if (cacheFull || states.size() > maxCachedThreads)
        return -1;
    for (const std::int32_t state : states) {
        if (linear.entries[std::size_t(state)].leaves < 0)
            return -1;
    }
    if (cachedLists.size() >= maxCachedLists) {
        cacheFull = true;
        return -1;
    }
    const auto index = std::int32_t(cachedLists.size());
    cachedLists.push_back({states, std::vector<std::int32_t>(256, -1), -1});
    cachedIndex.emplace(states, index);
    return index;
}

// The cached list `list` with a new attempt at its end, or of the current threads where `list`
// is not known.
std::int32_t LinearMatcher::withStart(std::int32_t list)
{
    if (list < 0)
        return cachedListOfCurrent();
    if (cachedLists[std::size_t(list)].withStart < 0) {
        std::vector<std::int32_t> states = cachedLists[std::size_t(list)].states;
        states.push_back(program.start);
        // Looked up again by index: making the new list may move the others.
        const std::int32_t with = cachedList(states);
        cachedLists[std::size_t(list)].withStart = with;
    }
    return cachedLists[std::size_t(list)].withStart;
}

std::int32_t LinearMatcher::cachedListOfCurrent()
{
    // Attempt kinds matter only to lookaheads, whose closures are never fixed.
    if (program.anyLookaheadSeesAttempt || current.size() > maxCachedThreads)
        return -1;
    listKey.clear();
    for (const Thread &thread : current) {
        if (linear.entries[std::size_t(thread.state)].leaves < 0)
            return -1;
        listKey.push_back(thread.state);
    }
    return cachedList(listKey);
}

// One position's step of a cached list, by look-up; false where it cannot be had so (the
// step is then taken thread by thread).
bool LinearMatcher::cachedStep(std::uint32_t at)
{
    if (currentList < 0 || at >= length || anyDeaths)
        return false;
    const auto byte = static_cast<unsigned char>(page.begin[at]);
    std::int32_t stepIndex = cachedLists[std::size_t(currentList)].steps[byte];
    if (stepIndex == -2)
        return false;
    if (stepIndex < 0) {
        // Worked out once as the thread-by-thread step would: closures in list order, a state
        // taken once, Accept ending the list.
        const std::vector<std::int32_t> states = cachedLists[std::size_t(currentList)].states;
        std::vector<std::int32_t> reached;
        std::vector<std::uint16_t> origins;
        std::int32_t accepted = -1;
        for (std::size_t i = 0; i < states.size() && accepted < 0; ++i) {
            const std::int32_t start = linear.entries[std::size_t(states[i])].leaves;
            for (const Leaf *leaf = &linear.leaves[std::size_t(start)]; leaf->set != -2; ++leaf) {
                if (leaf->set == -1) {
                    accepted = std::int32_t(i);
                    break;
                }
                if (program.sets[std::size_t(leaf->set)][byte]
                    && std::find(reached.begin(), reached.end(), leaf->next) == reached.end()) {
                    reached.push_back(leaf->next);
                    origins.push_back(std::uint16_t(i));
                }
            }
        }
        const std::int32_t list = reached.empty() ? -1 : cachedList(reached);
        if (!reached.empty() && list < 0) {
            cachedLists[std::size_t(currentList)].steps[byte] = -2;
            return false;
        }
        stepIndex = std::int32_t(cachedSteps.size());
        cachedSteps.push_back({list, accepted, std::uint32_t(cachedOrigins.size())});
        cachedOrigins.insert(cachedOrigins.end(), origins.begin(), origins.end());
        cachedLists[std::size_t(currentList)].steps[byte] = stepIndex;
    }
    const CachedStep &step = cachedSteps[std::size_t(stepIndex)];
    next.clear();
    if (step.list >= 0) {
        const std::vector<std::int32_t> &states = cachedLists[std::size_t(step.list)].states;
        const std::uint16_t *origin = &cachedOrigins[step.origins];
        for (std::size_t i = 0; i < states.size(); ++i)
            next.push_back({states[i], current[origin[i]].start, 0});
    }
    if (step.accepted >= 0)
        accepted(current[std::size_t(step.accepted)], at);
    currentList = step.list;
    return true;
}

void LinearMatcher::noteStretch(const Thread &thread, std::uint32_t from, std::uint32_t to)
{
    dying.setRange(threadKey(thread.state, thread.first), from, to);
}

// The threads followed past the match all died: at each place one of them stood, a thread
// there would die again.
void LinearMatcher::learnDeaths()
{
    anyDeaths = anyDeaths || !dying.empty();
    dead.absorb(dying);
}

Found LinearMatcher::search(const char *input, Span &match, ScanBudget &scanBudget)
{
    if (walker) {
        const Found found = walker->searchRemembering(page, input, finder, match, scanBudget);
        if (!walker->gaveUp())
            return found;
        walker.reset();
    }
    budget = &scanBudget;
    inputStart = std::uint32_t(input - page.begin);
    // A search cut short left what it saw unfinished. What is known before the input is of no
    // more use: the window of what is known moves on once the input is halfway through it.
    dying.clear();
    if (inputStart - dead.windowBase() > (dead.windowEnd() - dead.windowBase()) / 2) {
        dead.moveTo(inputStart);
        dying.moveTo(inputStart);
    }
    current.clear();
    currentList = -1;
    matched = false;
    learning = false;
    const std::int32_t startState = program.start;
    const std::uint8_t firstKind = program.anyLookaheadSeesAttempt ? 1 : 0;
    // Positions [candidates.first, candidates.last] may begin a match; past them, the finder
    // is asked again.
    StartFinder::Candidates candidates = starts.next(input, input, page.end);
    std::uint32_t at = inputStart;
    for (;;) {
        if (current.empty()) {
            if (matched) {
                learnDeaths();
                match = found;
                return Found::Match;
            }
            if (!candidates.first)
                return Found::None;
            at = std::max(at, std::uint32_t(candidates.first - page.begin));
            currentList = -1;
        } else if (current.size() == 1 && at < length) {
            const std::uint32_t end = skipRun(current.front(), at);
            if (scanBudget.spend(end - at))
                return Found::Stopped;
            const std::int32_t before = current.front().state;
            at = runAlone(end);
            if (scanBudget.stopped())
                return Found::Stopped;
            if (current.empty())
                continue;
            if (current.front().state != before)
                currentList = -1;
        }
        if (!matched) {
            const char *here = page.begin + at;
            if (candidates.first && candidates.last < here)
                candidates = starts.next(input, here, page.end);
            if (candidates.first && candidates.first <= here) {
                const std::uint8_t first = at == inputStart ? firstKind : 0;
                if (!knownDead(startState, first, at)) {
                    current.push_back({startState, at, first});
                    currentList = withStart(currentList);
                }
            }
        } else if (learning) {
            for (const Thread &thread : current)
                note(thread, at);
        }
        if (scanBudget.spend(std::uint32_t(current.size()) + 1))
            return Found::Stopped;
        if (!cachedStep(at)) {
            ++generation;
            ++visitGeneration;
            visitedInGeneration = 0;
            next.clear();
            for (const Thread &thread : current) {
                if (closure(thread, at) == Step::Accepted)
                    break;
            }
            currentList = -1;
        }
        if (scanBudget.stopped())
            return Found::Stopped;
        std::swap(current, next);
        if (currentList < 0 && !current.empty() && !anyDeaths)
            currentList = cachedListOfCurrent();
        if (at == length) {
            current.clear();
            currentList = -1;
            if (!matched)
                return Found::None;
        }
        ++at;
    }
}

} // namespace pagescan
