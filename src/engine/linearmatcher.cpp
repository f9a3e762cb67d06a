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
// worked out once, before any page (linearprogram.cpp).
#include "linearmatcher.h"

#include "lookaheads.h"
#include "startfinder.h"

#include <algorithm>

namespace pagescan {

namespace {

// The most entries the closures kept on one page hold, 8 MiB of them: past that, a closure not
// kept yet is walked where it is needed, so that a large pattern's scan stays within its bound.
constexpr std::size_t maxKeptLeaves = std::size_t(1) << 20;

} // namespace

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

// The steps of search below are inline: they are taken at every position, and a call for each
// would cost the hot loop what it saves.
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

inline LinearMatcher::Move LinearMatcher::moveAt(std::uint32_t at,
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
inline bool LinearMatcher::goAlone(std::uint32_t &at)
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
inline void LinearMatcher::joinAttempt(std::uint32_t at, const char *input,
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
inline LinearMatcher::Way LinearMatcher::wayAt(std::uint32_t at) const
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

inline void LinearMatcher::stepEachThread(std::uint32_t at)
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

inline void LinearMatcher::swapLists()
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
