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
// The most bits the memory of threads known to die holds, and as much again for those seen
// dying in the search at hand: 16 MiB each, whatever the page.
constexpr std::size_t maxDeathBits = std::size_t(1) << 27;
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

// The states threads stand at: the start state, and right after each Match; each once, in
// order.
std::vector<std::int32_t> threadEntries(const Program &program)
{
    std::vector<std::int32_t> entries{program.start};
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        const State &state = program.states[s];
        if (state.op == Op::Match && program.reachable[s])
            entries.push_back(state.next);
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

// Numbers the states threads stand at densely, with the attempt kinds that tell threads apart.
void numberThreads(LinearProgram &linear, const std::vector<std::int32_t> &entries)
{
    linear.threadKinds = linear.program.anyLookaheadSeesFirstAttempt ? 2 : 1;
    linear.threadKey.assign(linear.program.states.size(), -1);
    for (std::size_t i = 0; i < entries.size(); ++i)
        linear.threadKey[std::size_t(entries[i])] = std::int32_t(i * linear.threadKinds);
    linear.threadKeys = entries.size() * linear.threadKinds;
}

// Whether no walk at one position can visit more than maxWalkPerPosition states-with-counts.
bool walksBounded(const LinearProgram &linear, const std::vector<std::int32_t> &entries)
{
    const Program &program = linear.program;
    if (program.cycleCount == 0)
        return true;
    // Lookahead bodies are walked by the backward passes, not here; their own walks are bounded
    // as the outer one is.
    std::vector<std::int32_t> all = entries;
    for (const Lookahead &lookahead : program.lookaheads)
        all.push_back(program.states[std::size_t(lookahead.state)].alt);
    return walkBound(linear, all, maxWalkPerPosition) <= maxWalkPerPosition;
}

// An entry whose closure is not fixed: the conditions it may test (all of them where it looks
// at the page; none where its walk is only too long), and whether they are few enough for its
// closures to be kept per outcome.
void keepPerOutcome(const Program &program, std::int32_t entry, bool looks,
                    LinearProgram::Entry &known)
{
    if (looks)
        known.conditions = conditionsMet(program, entry);
    known.keepsClosures = known.conditions.size() <= maxKeptConditions;
    known.decidedByNeighbours = known.keepsClosures
        && std::none_of(known.conditions.begin(), known.conditions.end(), [&](std::int32_t s) {
                                    return program.states[std::size_t(s)].op == Op::Lookahead;
                                });
}

// Keeps a fixed closure as the entry's Leafs, and the bytes on which a lone thread there takes
// the byte and stays.
void keepFixedClosure(LinearProgram &linear, std::int32_t entry,
                      const std::vector<std::int32_t> &closure)
{
    const Program &program = linear.program;
    LinearProgram::Entry &known = linear.entries[std::size_t(entry)];
    known.leaves = std::int32_t(linear.leaves.size());
    ByteSet stays{};
    ByteSet taken{};
    for (const std::int32_t leaf : closure) {
        if (leaf == LinearProgram::acceptLeaf) {
            known.accepts = true;
            linear.leaves.push_back({LinearProgram::acceptLeaf, LinearProgram::acceptLeaf});
            continue;
        }
        const State &state = program.states[std::size_t(leaf)];
        const ByteSet &set = program.sets[state.index];
        for (std::size_t b = 0; b < 256; ++b) {
            if (!set[b])
                continue;
            // A byte stays only where every leaf that takes it comes back here.
            stays[b] = (!taken[b] || stays[b]) && state.next == entry;
            taken[b] = true;
        }
        linear.leaves.push_back({state.next, std::int32_t(state.index)});
    }
    linear.leaves.push_back({LinearProgram::closureEnd, LinearProgram::closureEnd});
    if (std::any_of(stays.begin(), stays.end(), [](bool b) { return b; })) {
        known.stays = std::int32_t(linear.staySets.size());
        linear.staySets.push_back(stays);
    }
}

// For each byte, the one state a fixed closure's Match states before its Accept take it to:
// dies where none takes it, manyWays where more than one state does.
std::array<std::int32_t, 256> successorsOf(const Program &program,
                                           const std::vector<std::int32_t> &closure)
{
    std::array<std::int32_t, 256> goes;
    goes.fill(LinearProgram::dies);
    for (const std::int32_t leaf : closure) {
        if (leaf == LinearProgram::acceptLeaf)
            break;
        const State &state = program.states[std::size_t(leaf)];
        for (std::size_t b = 0; b < 256; ++b) {
            if (!program.sets[state.index][b])
                continue;
            const bool one = goes[b] == LinearProgram::dies || goes[b] == state.next;
            goes[b] = one ? state.next : LinearProgram::manyWays;
        }
    }
    return goes;
}

// What is known of each state threads stand at, before any page.
void describeEntries(LinearProgram &linear, const std::vector<std::int32_t> &entries,
                     const std::vector<bool> &looks, WalkBeforeAnyPage::Stamps &stamps)
{
    const Program &program = linear.program;
    linear.entries.resize(program.states.size());
    std::vector<std::int32_t> closure;
    for (const std::int32_t entry : entries) {
        LinearProgram::Entry &known = linear.entries[std::size_t(entry)];
        closure.clear();
        // The walk stops where the closures kept would outgrow their bound: once they fill it,
        // the other entries are not walked in vain.
        const std::size_t room = maxLeaves - std::min(maxLeaves, linear.leaves.size() + 1);
        const Closed closed = looks[std::size_t(entry)]
            ? Closed::TooLong
            : staticClosure(linear, entry, closure, room, stamps);
        if (closed == Closed::NoRoom)
            continue;
        if (closed == Closed::TooLong) {
            keepPerOutcome(program, entry, looks[std::size_t(entry)], known);
            continue;
        }
        keepFixedClosure(linear, entry, closure);
        if (program.states.size() <= maxStatesForTables) {
            known.successors = std::int32_t(linear.successors.size());
            linear.successors.push_back(successorsOf(program, closure));
        }
    }
}

// Where a new attempt goes, byte by byte, when its closure is fixed and cannot accept.
void describeStart(LinearProgram &linear, const std::vector<bool> &looks,
                   WalkBeforeAnyPage::Stamps &stamps)
{
    const Program &program = linear.program;
    linear.startGoesTo.assign(256, LinearProgram::manyWays);
    std::vector<std::int32_t> closure;
    if (looks[std::size_t(program.start)]
        || staticClosure(linear, program.start, closure, ~std::size_t(0), stamps) != Closed::Fixed
        || std::find(closure.begin(), closure.end(), LinearProgram::acceptLeaf) != closure.end())
        return;
    const std::array<std::int32_t, 256> goes = successorsOf(program, closure);
    linear.startGoesTo.assign(goes.begin(), goes.end());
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
    const std::vector<std::int32_t> entries = threadEntries(program);
    numberThreads(*linear, entries);
    if (!walksBounded(*linear, entries))
        return nullptr;
    const std::vector<bool> looks = looksWithinStep(program);
    WalkBeforeAnyPage::Stamps stamps;
    describeEntries(*linear, entries, looks, stamps);
    describeStart(*linear, looks, stamps);
    return linear;
}

VisitSet::VisitSet(std::size_t states, bool counted) : counted(counted)
{
    if (!counted)
        stamps.assign(states * 2, 0);
}

bool VisitSet::firstVisitOfKey(std::uint64_t key)
{
    if (keys.empty()) {
        keys.assign(1024, 0);
        keyStamps.assign(1024, 0);
    }
    const std::size_t mask = keys.size() - 1;
    for (std::size_t slot = hash(key, mask);; slot = (slot + 1) & mask) {
        if (keyStamps[slot] != generation) {
            keyStamps[slot] = generation;
            keys[slot] = key;
            break;
        }
        if (keys[slot] == key)
            return false;
    }
    // Keep the table at most half full: count this generation's entries on the side.
    if (++inGeneration * 2 > keys.size())
        grow();
    return true;
}

void VisitSet::grow()
{
    std::vector<std::uint64_t> current;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keyStamps[i] == generation)
            current.push_back(keys[i]);
    }
    keys.assign(keys.size() * 2, 0);
    keyStamps.assign(keyStamps.size() * 2, 0);
    const std::size_t mask = keys.size() - 1;
    for (const std::uint64_t key : current) {
        std::size_t slot = hash(key, mask);
        while (keyStamps[slot] == generation)
            slot = (slot + 1) & mask;
        keyStamps[slot] = generation;
        keys[slot] = key;
    }
}

void DeathMemory::beginSearch(std::uint32_t start)
{
    inputStart = start;
    // A search cut short left what it saw unfinished. What is known before the input is of no
    // more use: the window of what is known moves on once the input is halfway through it.
    dying.clear();
    if (inputStart - dead.windowBase() > (dead.windowEnd() - dead.windowBase()) / 2) {
        dead.moveTo(inputStart);
        dying.moveTo(inputStart);
    }
    learning = false;
}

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
    if (full || states.size() > maxCachedThreads)
        return noList;
    bool byNeighbours = false;
    for (const std::int32_t state : states) {
        if (!cacheable(state))
            return noList;
        byNeighbours = byNeighbours || linear.entries[std::size_t(state)].leaves < 0;
    }
    if (lists.size() >= maxCachedLists) {
        full = true;
        return noList;
    }
    const auto made = std::int32_t(lists.size());
    lists.push_back({states, std::vector<std::int32_t>(byNeighbours ? 512 : 256, notMet), noList,
                     byNeighbours});
    index.emplace(states, made);
    return made;
}

template <typename Threads>
std::int32_t StepCache::listOfThreads(const Threads &threads)
{
    // Attempt kinds matter only to lookaheads, whose closures are never fixed.
    if (program.anyLookaheadSeesFirstAttempt || threads.size() > maxCachedThreads)
        return noList;
    key.clear();
    for (const auto &thread : threads) {
        if (!cacheable(thread.state))
            return noList;
        key.push_back(thread.state);
    }
    return listOf(key);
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

LinearMatcher::LinearMatcher(const LinearProgram &linear, const StartFinder &finder,
                             const Page &page, const StartFinder::Occurrences *shared)
    : linear(linear),
      program(linear.program),
      starts(finder, shared, page.begin),
      page(page),
      length(std::uint32_t(page.end - page.begin)),
      taken(program.states.size() * 2, 0),
      visits(program.states.size(), program.cycleCount != 0),
      counts(linear.groups),
      assertions(program, page.begin, length),
      deaths(linear.threadKeys, length, maxDeathBits),
      cache(linear)
{
    kept.resize(program.states.size());
}

LinearMatcher::~LinearMatcher() = default;

Found LinearMatcher::search(const char *input, Span &match, ScanBudget &scanBudget)
{
    beginSearch(input, scanBudget);
    // Positions [candidates.first, candidates.last] may begin a match; past them, the finder
    // is asked again.
    StartFinder::Candidates candidates = starts.next(input, input, page.end);
    std::uint32_t at = inputStart;
    for (;;) {
        switch (moveAt(at, candidates)) {
        case Move::Finish:
            if (!matched)
                return Found::None;
            deaths.learn();
            match = found;
            return Found::Match;
        case Move::ToCandidate:
            at = std::max(at, std::uint32_t(candidates.first - page.begin));
            currentList = StepCache::noList;
            break;
        case Move::Alone:
            if (!goAlone(at))
                return Found::Stopped;
            if (current.empty())
                continue;
            break;
        case Move::Step:
            break;
        }
        if (!matched) {
            joinAttempt(at, input, candidates);
        } else {
            for (const Thread &thread : current)
                note(thread, at);
        }
        if (scanBudget.spend(std::uint32_t(current.size()) + 1))
            return Found::Stopped;
        if (wayAt(at) == Way::EachThread || !cachedStep(at))
            stepEachThread(at);
        if (scanBudget.stopped())
            return Found::Stopped;
        swapLists();
        if (at == length) {
            current.clear();
            currentList = StepCache::noList;
            if (!matched)
                return Found::None;
        }
        ++at;
    }
}

void LinearMatcher::beginSearch(const char *input, ScanBudget &scanBudget)
{
    budget = &scanBudget;
    inputStart = std::uint32_t(input - page.begin);
    deaths.beginSearch(inputStart);
    current.clear();
    currentList = StepCache::noList;
    matched = false;
}

LinearMatcher::Move LinearMatcher::moveAt(std::uint32_t at,
                                          const StartFinder::Candidates &candidates) const
{
    if (current.empty())
        return matched || !candidates.first ? Move::Finish : Move::ToCandidate;
    if (current.size() == 1 && at < length && mayRunAlone(current.front()))
        return Move::Alone;
    return Move::Step;
}

// The lone thread passes over what it can: a run of bytes that keep it where it is, then bytes
// it goes on by table. False where the budget stopped the search.
bool LinearMatcher::goAlone(std::uint32_t &at)
{
    const std::uint32_t end = skipRun(current.front(), at);
    if (budget->spend(end - at))
        return false;
    const std::int32_t before = current.front().state;
    at = runAlone(end);
    if (budget->stopped())
        return false;
    if (!current.empty() && current.front().state != before)
        currentList = StepCache::noList;
    return true;
}

// A new attempt joins at the end of the list where the start-finder says a match may begin.
void LinearMatcher::joinAttempt(std::uint32_t at, const char *input,
                                StartFinder::Candidates &candidates)
{
    const char *here = page.begin + at;
    if (candidates.first && candidates.last < here)
        candidates = starts.next(input, here, page.end);
    if (!candidates.first || candidates.first > here)
        return;
    // Threads of the first attempt are told apart only where a lookahead can tell.
    const std::uint8_t firstAttempt =
        at == inputStart && program.anyLookaheadSeesFirstAttempt ? 1 : 0;
    if (knownDead(program.start, firstAttempt, at))
        return;
    current.push_back({program.start, at, firstAttempt});
    currentList = currentList < 0 ? cache.listOfThreads(current) : cache.withStart(currentList);
}

// The step cache cannot tell threads known to die, so once any are known it is left alone.
LinearMatcher::Way LinearMatcher::wayAt(std::uint32_t at) const
{
    if (currentList >= 0 && at < length && !deaths.any())
        return Way::Cached;
    return Way::EachThread;
}

// One position's step of a cached list, by look-up; false where it cannot be had so (the
// step is then taken thread by thread).
bool LinearMatcher::cachedStep(std::uint32_t at)
{
    const auto byte = static_cast<unsigned char>(page.begin[at]);
    std::size_t slot = byte;
    if (cache.byNeighbours(currentList)) {
        // "^" and "\b" see no byte before the input, and "$" holds at the page's end: there
        // the step is taken thread by thread. Anywhere else the byte before and the byte in
        // hand decide every condition.
        if (at == inputStart)
            return false;
        slot +=
            256 * std::size_t(program.wordBytes[static_cast<unsigned char>(page.begin[at - 1])]);
    }
    std::int32_t index = cache.stepIn(currentList, slot);
    if (index == StepCache::notMet)
        index = cache.workOut(currentList, slot, byte, [&](std::int32_t state) {
            return keptClosure({state, at, 0}, at);
        });
    if (index < 0)
        return false;
    const StepCache::Step &step = cache.step(index);
    next.clear();
    if (step.list >= 0) {
        const std::vector<std::int32_t> &states = cache.states(step.list);
        const std::uint16_t *origin = cache.originsOf(step);
        for (std::size_t i = 0; i < states.size(); ++i)
            next.push_back({states[i], current[origin[i]].start, 0});
    }
    if (step.accepted >= 0)
        accepted(current[std::size_t(step.accepted)], at);
    currentList = step.list;
    return true;
}

void LinearMatcher::stepEachThread(std::uint32_t at)
{
    ++generation;
    visits.clear();
    next.clear();
    for (const Thread &thread : current) {
        if (closure(thread, at) == Step::Accepted)
            break;
    }
    currentList = StepCache::noList;
}

void LinearMatcher::swapLists()
{
    std::swap(current, next);
    if (currentList < 0 && !current.empty() && !deaths.any())
        currentList = cache.listOfThreads(current);
}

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
    deaths.matched();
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
        visits.clear();
        const auto offset = std::int32_t(keptLeaves.size());
        if (walk(thread.state, thread.firstAttempt, at,
                 [this](const Leaf &leaf) { keptLeaves.push_back(leaf); }))
            keptLeaves.push_back({LinearProgram::acceptLeaf, LinearProgram::acceptLeaf});
        keptLeaves.push_back({LinearProgram::closureEnd, LinearProgram::closureEnd});
        visits.clear();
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
            return matcher.visits.firstVisit(state, counts, firstAttempt);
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
    else
        deaths.noteStretch(threadKey(thread.state, thread.firstAttempt), at, end - 1);
    return end;
}

// Whether a lone thread here could pass over a run or go on by table: where its closure is not
// fixed it can do neither, and the list's step is taken at once.
bool LinearMatcher::mayRunAlone(const Thread &thread) const
{
    const LinearProgram::Entry &entry = linear.entries[std::size_t(thread.state)];
    return entry.stays >= 0 || entry.successors >= 0;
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
        note(thread, at);
        if (entry.accepts)
            accepted(thread, at);
        ++at;
        if (goes < 0) {
            current.clear();
            currentList = StepCache::noList;
            break;
        }
        thread.state = goes;
    }
    budget->spend(at - from);
    return at;
}

} // namespace pagescan
