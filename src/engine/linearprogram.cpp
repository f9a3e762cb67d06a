// What the linear matcher works out before any page.
#include "linearprogram.h"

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
// Programs with at most this many states get a table of where a lone thread goes, per byte.
constexpr std::size_t maxStatesForTables = 4096;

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

} // namespace pagescan
