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

#include "lookaheads.h"
#include "startfinder.h"

#include <algorithm>
#include <unordered_set>

namespace pagescan {

namespace {

// The most states-with-counts one position's walk may visit, over all its threads, before the
// pattern is left to the backtracker: a bound that depends on the pattern only.
constexpr std::size_t maxWalkPerPosition = std::size_t(1) << 16;
// The most precomputed closure entries kept for one program.
constexpr std::size_t maxLeaves = std::size_t(1) << 22;
// A closure that tests this many conditions or fewer is kept per outcome, as it is first met.
constexpr std::size_t maxKeptConditions = 8;
// The most entries the closures kept on one page hold, 8 MiB of them: past that, a closure not
// kept yet is walked where it is needed, so that a large pattern's scan stays within its bound.
constexpr std::size_t maxKeptLeaves = std::size_t(1) << 20;
// Programs with at most this many states get a table of where a lone thread goes, per byte.
constexpr std::size_t maxStatesForTables = 4096;
// The most thread lists, and threads in one list, the per-page cache of steps keeps.
constexpr std::size_t maxCachedLists = 2048;
constexpr std::size_t maxCachedThreads = 256;

// Whether a state's walk at one position may depend on the page.
bool looksAtPage(const State &state)
{
    return isCondition(state.op) || state.op == Op::Backref;
}

// A walk at one position before any page: every condition holds. Each state-with-counts is
// visited once, over every walk it is used for; Match states are listed once each, in order;
// past `limit` visits it gives up.
struct WalkBeforeAnyPage {
    WalkBeforeAnyPage(std::size_t limit, std::vector<std::int32_t> *out, bool stopsAtAccept)
        : limit(limit), out(out), stopsAtAccept(stopsAtAccept)
    {
    }

    std::size_t limit;
    // Where the walk lists what it meets; nullptr to count visits only.
    std::vector<std::int32_t> *out;
    // Whether Accept ends the walk, as it does on a page; a bound on what any page's walk can
    // visit goes on past it, since a condition that fails there can send the walk elsewhere.
    bool stopsAtAccept;
    std::unordered_set<std::uint64_t> seen;
    std::vector<bool> listed;
    std::size_t visits = 0;
    // The most entries `out` may take; past them the walk stops.
    std::size_t room = ~std::size_t(0);
    bool full = false;
    // Where many walks of one program are made, the states visited and listed outside every
    // repeat that comes round again are stamped per state instead, which costs no allocation.
    struct Stamps {
        std::vector<std::uint32_t> visited;
        std::vector<std::uint32_t> listed;
        std::uint32_t walk = 0;
    };
    Stamps *stamps = nullptr;

    bool firstVisit(std::int32_t state, std::uint64_t counts)
    {
        if (full)
            return false;
        if (stamps && counts == 0) {
            std::uint32_t &stamp = stamps->visited[std::size_t(state)];
            if (stamp == stamps->walk)
                return false;
            stamp = stamps->walk;
            return ++visits <= limit;
        }
        return seen.insert(VisitKey::of(counts, state, 0)).second && ++visits <= limit;
    }
    bool holds(std::int32_t) { return true; }
    void match(std::int32_t state)
    {
        if (!out)
            return;
        // A Match reached again adds nothing: its byte and next state are the same.
        if (stamps) {
            std::uint32_t &stamp = stamps->listed[std::size_t(state)];
            if (stamp == stamps->walk)
                return;
            stamp = stamps->walk;
        } else {
            listed.resize(std::max(listed.size(), std::size_t(state) + 1), false);
            if (listed[std::size_t(state)])
                return;
            listed[std::size_t(state)] = true;
        }
        out->push_back(state);
        full = full || out->size() > room;
    }
    bool accept()
    {
        if (out)
            out->push_back(LinearProgram::acceptLeaf);
        full = full || (out && out->size() > room);
        return stopsAtAccept || full;
    }
};

// Per state, whether a state its walk at one position may reach needs a look at the page: worked
// out for every state at once, back from those that look, so that a large pattern's compile
// does not walk each state's reach again.
std::vector<bool> looksWithinStep(const Program &program)
{
    const std::size_t size = program.states.size();
    std::vector<std::vector<std::int32_t>> cameFrom(size);
    std::vector<std::int32_t> todo;
    std::vector<bool> looks(size, false);
    for (std::size_t s = 0; s < size; ++s) {
        sameStepSuccessors(program.states[s], [&](std::int32_t next) {
            if (next >= 0)
                cameFrom[std::size_t(next)].push_back(std::int32_t(s));
        });
        if (looksAtPage(program.states[s])) {
            looks[s] = true;
            todo.push_back(std::int32_t(s));
        }
    }
    while (!todo.empty()) {
        const std::int32_t s = todo.back();
        todo.pop_back();
        for (const std::int32_t before : cameFrom[std::size_t(s)]) {
            if (!looks[std::size_t(before)]) {
                looks[std::size_t(before)] = true;
                todo.push_back(before);
            }
        }
    }
    return looks;
}

// The ordered closure of `entry` (its Match states, then -1 where it reaches Accept), for an
// entry whose walk needs no look at the page: the library's walk at one position, the same at
// every position, since every thread's walk there begins with no visit counted. TooLong where
// the walk is longer than one position's walks may be; NoRoom where it lists more than `room`.
enum class Closed : std::uint8_t { Fixed, TooLong, NoRoom };
Closed staticClosure(const LinearProgram &linear, std::int32_t entry,
                     std::vector<std::int32_t> &out, std::size_t room,
                     WalkBeforeAnyPage::Stamps &stamps)
{
    RepeatCounts counts(linear.groups);
    std::vector<std::uint64_t> stack;
    WalkBeforeAnyPage walk(maxWalkPerPosition, &out, true);
    walk.room = room;
    if (stamps.visited.empty()) {
        stamps.visited.assign(linear.program.states.size(), 0);
        stamps.listed.assign(linear.program.states.size(), 0);
    }
    ++stamps.walk;
    walk.stamps = &stamps;
    walkPosition(linear.program, counts, stack, entry, walk);
    if (walk.full)
        return Closed::NoRoom;
    return walk.visits <= maxWalkPerPosition ? Closed::Fixed : Closed::TooLong;
}

// The states whose condition a walk from `entry` may test at one position.
std::vector<std::int32_t> conditionsMet(const Program &program, std::int32_t entry)
{
    std::vector<std::int32_t> conditions;
    forEachReached(program.states, {entry}, SameStep(), [&](std::int32_t s) {
        const Op op = program.states[std::size_t(s)].op;
        if (isCondition(op))
            conditions.push_back(s);
    });
    std::sort(conditions.begin(), conditions.end());
    return conditions;
}

// How many states-with-counts the walks at one position can visit at most, taking every
// condition as holding (so that no walk at any position visits more), up to `limit`.
std::size_t walkBound(const LinearProgram &linear, const std::vector<std::int32_t> &entries,
                      std::size_t limit)
{
    RepeatCounts counts(linear.groups);
    std::vector<std::uint64_t> stack;
    WalkBeforeAnyPage walk(limit, nullptr, false);
    for (const std::int32_t entry : entries) {
        walkPosition(linear.program, counts, stack, entry, walk);
        if (walk.visits > limit)
            break;
    }
    return walk.visits;
}

} // namespace

LinearProgram::LinearProgram(const Program &program) : program(program) { }

LinearProgram::~LinearProgram() = default;

std::unique_ptr<const LinearProgram> LinearProgram::build(const Program &program)
{
    if (program.hasBackref)
        return nullptr;
    auto linear = std::make_unique<LinearProgram>(program);
    if (!linear->groups.build(program) || program.states.size() >= VisitKey::mostStates)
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
    linear->threadKinds = program.anyLookaheadSeesFirstAttempt ? 2 : 1;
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
    const std::vector<bool> looks = looksWithinStep(program);
    WalkBeforeAnyPage::Stamps stamps;
    std::vector<std::int32_t> closure;
    for (const std::int32_t entry : entries) {
        LinearProgram::Entry &known = linear->entries[std::size_t(entry)];
        closure.clear();
        // The walk stops where the closures kept would outgrow their bound: once they fill it,
        // the other entries are not walked in vain.
        const std::size_t room = maxLeaves - std::min(maxLeaves, linear->leaves.size() + 1);
        const Closed closed = looks[std::size_t(entry)]
            ? Closed::TooLong
            : staticClosure(*linear, entry, closure, room, stamps);
        if (closed == Closed::NoRoom)
            continue;
        if (closed == Closed::TooLong) {
            if (looks[std::size_t(entry)])
                known.conditions = conditionsMet(program, entry);
            known.keepsClosures = known.conditions.size() <= maxKeptConditions;
            known.decidedByNeighbours = known.keepsClosures
                && std::none_of(known.conditions.begin(), known.conditions.end(),
                                [&](std::int32_t s) {
                                    return program.states[std::size_t(s)].op == Op::Lookahead;
                                });
            continue;
        }
        known.leaves = std::int32_t(linear->leaves.size());
        ByteSet stays{};
        ByteSet leaves{};
        for (const std::int32_t leaf : closure) {
            if (leaf == acceptLeaf) {
                known.accepts = true;
                linear->leaves.push_back({acceptLeaf, acceptLeaf});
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
        linear->leaves.push_back({closureEnd, closureEnd});
        if (program.states.size() <= maxStatesForTables) {
            std::array<std::int32_t, 256> goes;
            goes.fill(dies);
            for (const std::int32_t leaf : closure) {
                if (leaf == acceptLeaf)
                    break;
                const State &state = program.states[std::size_t(leaf)];
                for (std::size_t b = 0; b < 256; ++b) {
                    if (program.sets[state.index][b])
                        goes[b] = goes[b] == dies || goes[b] == state.next ? state.next : manyWays;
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
    linear->startGoesTo.assign(256, manyWays);
    closure.clear();
    if (!looks[std::size_t(program.start)]
        && staticClosure(*linear, program.start, closure, ~std::size_t(0), stamps) == Closed::Fixed
        && std::find(closure.begin(), closure.end(), acceptLeaf) == closure.end()) {
        for (std::size_t b = 0; b < 256; ++b) {
            std::int32_t goes = dies;
            for (const std::int32_t leaf : closure) {
                const State &state = program.states[std::size_t(leaf)];
                if (!program.sets[state.index][b])
                    continue;
                goes = goes == dies || goes == state.next ? state.next : manyWays;
            }
            linear->startGoesTo[b] = goes;
        }
    }
    return linear;
}

LinearMatcher::LinearMatcher(const LinearProgram &linear, const StartFinder &finder,
                             const Page &page, const StartFinder::Occurrences *shared)
    : linear(linear),
      program(linear.program),
      starts(finder, shared, page.begin),
      page(page),
      length(std::uint32_t(page.end - page.begin)),
      taken(program.states.size() * 2, 0),
      counts(linear.groups),
      assertions(program, page.begin, length),
      dead(linear.threadKeys, length, maxDeathBits),
      dying(linear.threadKeys, length, maxDeathBits)
{
    if (program.cycleCount == 0)
        visited.assign(program.states.size() * 2, 0);
    kept.resize(program.states.size());
    aloneList.assign(program.states.size(), notMet);
}

LinearMatcher::~LinearMatcher() = default;

bool LinearMatcher::lookaheadHolds(std::int32_t state, std::uint32_t at, std::uint8_t firstAttempt)
{
    if (!oracles) {
        oracles = std::make_unique<LookaheadOracles>(program, page);
        if (!oracles->prepare(*budget))
            return false;
    }
    if (budget->stopped())
        return false;
    return oracles->holds(program.lookaheadIndex[std::size_t(state)], at, firstAttempt != 0);
}

// Whether this state has been walked at this position already, with these counts.
bool LinearMatcher::visitOnce(std::int32_t state, std::uint64_t countsKey,
                              std::uint8_t firstAttempt)
{
    if (program.cycleCount == 0) {
        std::uint32_t &stamp = visited[slotOf(state, firstAttempt)];
        if (stamp == visitGeneration)
            return false;
        stamp = visitGeneration;
        return true;
    }
    const std::uint64_t key = VisitKey::of(countsKey, state, firstAttempt);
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

bool LinearMatcher::knownDead(std::int32_t state, std::uint8_t firstAttempt, std::uint32_t at) const
{
    // Learned with "^" and "\\b" as they are wherever the input did not start, so it holds
    // only past this input's start.
    return anyDeaths && at > inputStart && dead.test(threadKey(state, firstAttempt), at);
}

void LinearMatcher::add(std::int32_t state, const Thread &from, std::uint32_t at)
{
    std::uint32_t &stamp = taken[slotOf(state, from.firstAttempt)];
    if (stamp == generation)
        return;
    stamp = generation;
    if (knownDead(state, from.firstAttempt, at))
        return;
    next.push_back({state, from.start, from.firstAttempt});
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
    for (; leaf->set != LinearProgram::closureEnd; ++leaf) {
        if (leaf->set == LinearProgram::acceptLeaf) {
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
        if (budget->stopped())
            return Step::Continue;
    }
    const bool more = at < length;
    const auto byte = more ? static_cast<unsigned char>(page.begin[at]) : 0;
    const bool accept = walk(thread.state, thread.firstAttempt, at, [&](const Leaf &leaf) {
        if (more && program.sets[std::size_t(leaf.set)][byte])
            add(leaf.next, thread, at + 1);
    });
    if (!accept)
        return Step::Continue;
    accepted(thread, at);
    return Step::Accepted;
}

// The closure of a thread whose walk tests a few conditions: the same for the same outcomes,
// so it is walked once per outcome and kept; nullptr where the budget stopped the scan, or the
// closures kept are as many as they may be.
const LinearProgram::Leaf *LinearMatcher::keptClosure(const Thread &thread, std::uint32_t at)
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(thread.state)];
    std::size_t outcome = 0;
    for (std::size_t i = 0; i < entry.conditions.size(); ++i)
        outcome |= std::size_t(conditionHolds(entry.conditions[i], at, thread.firstAttempt)) << i;
    if (budget->stopped())
        return nullptr;
    std::vector<std::int32_t> &table = kept[std::size_t(thread.state)];
    if (table.empty())
        table.assign(std::size_t(2) << entry.conditions.size(), -1);
    std::int32_t &where = table[slotOf(std::int32_t(outcome), thread.firstAttempt)];
    if (where < 0 && keptLeaves.size() >= maxKeptLeaves)
        return nullptr;
    if (where < 0) {
        // A walk of its own, not sharing this position's visits with other threads.
        ++visitGeneration;
        visitedInGeneration = 0;
        const auto offset = std::int32_t(keptLeaves.size());
        if (walk(thread.state, thread.firstAttempt, at,
                 [this](const Leaf &leaf) { keptLeaves.push_back(leaf); }))
            keptLeaves.push_back({LinearProgram::acceptLeaf, LinearProgram::acceptLeaf});
        keptLeaves.push_back({LinearProgram::closureEnd, LinearProgram::closureEnd});
        ++visitGeneration;
        visitedInGeneration = 0;
        where = offset;
    }
    return &keptLeaves[std::size_t(where)];
}

// Whether a condition lets a walk at `at` go on: a position assertion, or a lookahead.
bool LinearMatcher::conditionHolds(std::int32_t s, std::uint32_t at, std::uint8_t firstAttempt)
{
    const State &state = program.states[std::size_t(s)];
    if (state.op == Op::Lookahead)
        return lookaheadHolds(s, at, firstAttempt) != state.negated();
    // Only a thread of the search's first attempt stands at its input's start.
    return assertions.holds(state, at, at == inputStart);
}

// The library's walk at one position from one state (positionwalk.h), on this page: handing
// each Match state it reaches to `sink` in the walk's order; true where it reaches Accept, where
// the walk stops.
template <typename Sink>
bool LinearMatcher::walk(std::int32_t from, std::uint8_t firstAttempt, std::uint32_t at,
                         Sink &&sink)
{
    struct OnThePage {
        LinearMatcher &matcher;
        std::uint8_t firstAttempt;
        std::uint32_t at;
        Sink &sink;

        bool firstVisit(std::int32_t state, std::uint64_t counts)
        {
            return matcher.visitOnce(state, counts, firstAttempt);
        }
        bool holds(std::int32_t state) { return matcher.conditionHolds(state, at, firstAttempt); }
        void match(std::int32_t state)
        {
            const State &reached = matcher.program.states[std::size_t(state)];
            sink(Leaf{reached.next, std::int32_t(reached.index)});
        }
        bool accept() { return true; }
    } visitor{*this, firstAttempt, at, sink};
    return walkPosition(program, counts, walkStack, from, visitor);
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
        const std::int32_t merges = thread.firstAttempt ? LinearProgram::dies : thread.state;
        while (end < length && stays[text[end]]
               && (goes[text[end]] == merges || goes[text[end]] == LinearProgram::dies))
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

// Whether a lone thread here could pass over a run or go on by table: where its closure is not
// fixed it can do neither, and the list's step is taken at once.
bool LinearMatcher::mayRunAlone(const Thread &thread) const
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(thread.state)];
    return entry.stays >= 0 || entry.successors >= 0;
}

void LinearMatcher::note(const Thread &thread, std::uint32_t at)
{
    dying.set(threadKey(thread.state, thread.firstAttempt), at);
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
        if (goes == LinearProgram::manyWays)
            break;
        if (!matched) {
            const std::int32_t start = linear.startGoesTo[byte];
            if (start != LinearProgram::dies && (start != goes || thread.firstAttempt))
                break;
        }
        if (goes >= 0 && knownDead(goes, thread.firstAttempt, at + 1))
            goes = LinearProgram::dies;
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
    if (alone && *alone != notMet)
        return *alone < 0 ? -1 : *alone;
    const std::int32_t index = makeCachedList(states);
    if (alone)
        *alone = index < 0 ? uncacheable : index;
    return index;
}

std::int32_t LinearMatcher::makeCachedList(const std::vector<std::int32_t> &states)
{
    const auto known = cachedIndex.find(states);
    if (known != cachedIndex.end())
        return known->second;
    if (cacheFull || states.size() > maxCachedThreads)
        return -1;
    bool byNeighbours = false;
    for (const std::int32_t state : states) {
        if (!cacheable(state))
            return -1;
        byNeighbours = byNeighbours || linear.entries[std::size_t(state)].leaves < 0;
    }
    if (cachedLists.size() >= maxCachedLists) {
        cacheFull = true;
        return -1;
    }
    const auto index = std::int32_t(cachedLists.size());
    cachedLists.push_back(
        {states, std::vector<std::int32_t>(byNeighbours ? 512 : 256, notMet), -1, byNeighbours});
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
    if (program.anyLookaheadSeesFirstAttempt || current.size() > maxCachedThreads)
        return -1;
    listKey.clear();
    for (const Thread &thread : current) {
        if (!cacheable(thread.state))
            return -1;
        listKey.push_back(thread.state);
    }
    return cachedList(listKey);
}

// Whether a thread's closure is the same wherever the same bytes surround it: fixed, or
// decided by "^", "$", "\b" and "\B" alone.
bool LinearMatcher::cacheable(std::int32_t state) const
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(state)];
    return entry.leaves >= 0 || entry.decidedByNeighbours;
}

// One position's step of a cached list, by look-up; false where it cannot be had so (the
// step is then taken thread by thread).
bool LinearMatcher::cachedStep(std::uint32_t at)
{
    if (currentList < 0 || at >= length || anyDeaths)
        return false;
    const auto byte = static_cast<unsigned char>(page.begin[at]);
    std::size_t slot = byte;
    if (cachedLists[std::size_t(currentList)].byNeighbours) {
        // "^" and "\b" see no byte before the input, and "$" holds at the page's end: there
        // the step is taken thread by thread. Anywhere else the byte before and the byte in
        // hand decide every condition.
        if (at == inputStart)
            return false;
        slot +=
            256 * std::size_t(program.wordBytes[static_cast<unsigned char>(page.begin[at - 1])]);
    }
    std::int32_t stepIndex = cachedLists[std::size_t(currentList)].steps[slot];
    if (stepIndex == uncacheable)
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
            const Leaf *first = start >= 0 ? &linear.leaves[std::size_t(start)]
                                           : keptClosure({states[i], at, 0}, at);
            if (!first)
                return false;
            for (const Leaf *leaf = first; leaf->set != LinearProgram::closureEnd; ++leaf) {
                if (leaf->set == LinearProgram::acceptLeaf) {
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
            cachedLists[std::size_t(currentList)].steps[slot] = uncacheable;
            return false;
        }
        stepIndex = std::int32_t(cachedSteps.size());
        cachedSteps.push_back({list, accepted, std::uint32_t(cachedOrigins.size())});
        cachedOrigins.insert(cachedOrigins.end(), origins.begin(), origins.end());
        cachedLists[std::size_t(currentList)].steps[slot] = stepIndex;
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
    dying.setRange(threadKey(thread.state, thread.firstAttempt), from, to);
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
    // Threads of the first attempt are told apart only where a lookahead can tell.
    const std::uint8_t firstAttemptKind = program.anyLookaheadSeesFirstAttempt ? 1 : 0;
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
        } else if (current.size() == 1 && at < length && mayRunAlone(current.front())) {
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
                const std::uint8_t firstAttempt = at == inputStart ? firstAttemptKind : 0;
                if (!knownDead(startState, firstAttempt, at)) {
                    current.push_back({startState, at, firstAttempt});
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
