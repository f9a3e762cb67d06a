// The backtracker. Each step below is one handler of the library's executor (_M_dfs and the
// _M_handle_* functions it calls); where the library recurses and then undoes, a frame on the
// heap stack remembers what to undo and where to go on. attempt() goes forward a step at a time
// (step) and, where a step fails, back to the most recent choice that can still change
// (backtrack).
//
// What is left out changes no result:
// - Groups no back-reference reads are not recorded.
// - The count of visits at one position is kept only for repeats that can come round again at
//   the same position; for the others the library's count never refuses a visit.
// - A repeat whose body is a single byte class is walked as one run with one frame: its exits
//   are tried in the library's order (greedy from the longest run down, lazy from the shortest
//   up) without a frame per byte.
// - A lookahead's walk ends at its first match, as the library's inner executor does; its
//   frames are dropped at once and its repeats' counts start afresh in its next walk, as the
//   inner executor's own counts would.
// - A long choice goes straight to the alternatives that can begin with the byte in hand: the
//   others would fail on it at once.
#include "backtracker.h"

#include "positionwalk.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace pagescan {

namespace {

// A frame of the backtracker's stack: a 64-bit word with its kind in the low bits, a state,
// repeat or group above them, and a position or value in the high half. Some kinds keep more
// words below them.
struct Frame {
    enum Kind : std::uint64_t {
        AfterGreedy = 1, // state, position: try the repeat's exit
        AfterLazy, // state, position: try the repeat's body once more
        AfterAlternative, // state, position: try the right alternative
        RestoreCount, // cycle index and count (countBits), position
        RestoreBegin, // group, old start
        RestoreEnd, // group and matched, then a word with old start and end
        GreedyRun, // repeat; below, a word with the run's start and next exit, and one with its end
        LazyRun, // repeat, position of the next byte to take
        LookaheadFrame, // state, position
        NextBranch, // choice, position; below, a word with where its next alternative is listed
    };
    static constexpr int kindBits = 4;
    static constexpr int payloadBits = 28;
    static constexpr int countBits = 2;
    static_assert(NextBranch < (1u << kindBits), "every kind fits");
    static_assert(kindBits + payloadBits == 32, "the value has the high half");
    static_assert(VisitKey::mostStates <= (std::uint64_t(1) << (payloadBits - countBits)),
                  "a state, a group or a repeat with its count fits");

    static std::uint64_t make(Kind kind, std::uint32_t payload, std::uint32_t value)
    {
        return std::uint64_t(kind) | std::uint64_t(payload) << kindBits
            | std::uint64_t(value) << 32;
    }
    static Kind kind(std::uint64_t word) { return Kind(word & ((1u << kindBits) - 1)); }
    static std::uint32_t payload(std::uint64_t word)
    {
        return std::uint32_t(word >> kindBits) & ((1u << payloadBits) - 1);
    }
    static std::uint32_t value(std::uint64_t word) { return std::uint32_t(word >> 32); }
    // Two positions in one word.
    static std::uint64_t pair(std::uint32_t low, std::uint32_t high)
    {
        return std::uint64_t(low) | std::uint64_t(high) << 32;
    }
};

// The place of the lowest set bit of a nonzero word.
int lowestBit(std::uint64_t bits)
{
#if defined(_MSC_VER)
    unsigned long index;
    _BitScanForward64(&index, bits);
    return int(index);
#else
    return __builtin_ctzll(bits);
#endif
}

// A choice of this many alternatives or more is walked by the byte in hand.
constexpr std::size_t shortestDispatchedChoice = 8;
// The most alternatives the choices of one program list over all bytes.
constexpr std::size_t mostDispatchedAlternatives = std::size_t(1) << 22;
// Steps a walk that remembers nothing may take before the attempt is walked remembering; and how
// often such walks may outgrow that before a page's attempts are all walked remembering: more
// than a few times, and more than one time in so many.
constexpr std::uint32_t plainAttemptSteps = 256;
constexpr std::uint32_t plainOutgrownAllowed = 8;
constexpr std::uint32_t plainOutgrownShare = 8;
// Beyond those few steps, a walk that remembers nothing may spend what the search earns as it
// moves on: this many steps per byte, kept up to a bound, so that all such walks of a page
// together cost at most a few steps per byte of it, and one of them at most the bound (its
// frames stay far below the cap on choices).
constexpr std::uint32_t plainStepsPerByte = 8;
constexpr std::uint32_t mostPlainCredit = std::uint32_t(1) << 20;
// Steps between two looks at the budget.
constexpr std::uint32_t stepsPerCheck = 4096;
// The most marks one attempt lists (forgetMatchPath); past them, a match takes back every mark
// where it ends.
constexpr std::size_t maxAttemptMarks = std::size_t(1) << 14;
// The walk that remembers failures gives an attempt up to the simulation past this many words
// of choices.
constexpr std::size_t maxRememberedFrames = std::size_t(1) << 18;

// Per state, its strongly connected component of the links any step takes (Tarjan's
// algorithm, without recursion): two states share one where each leads to the other.
std::vector<std::int32_t> stronglyConnected(const std::vector<State> &states)
{
    const std::size_t size = states.size();
    std::vector<std::int32_t> component(size, -1);
    std::vector<std::uint32_t> order(size, 0); // 0: not met yet; else the visit's rank + 1
    std::vector<std::uint32_t> low(size, 0);
    std::vector<std::int32_t> open; // the states of components not yet closed
    std::vector<bool> isOpen(size, false);
    struct Visit {
        std::int32_t state;
        std::uint8_t link; // 0: its next is to follow, 1: its alt, 2: done
    };
    std::vector<Visit> path;
    std::uint32_t rank = 0;
    std::int32_t components = 0;
    auto linkOf = [&](std::int32_t s, std::uint8_t link) {
        const State &state = states[std::size_t(s)];
        if (link == 0)
            return state.op != Op::Accept ? state.next : -1;
        return state.hasAlt() ? state.alt : -1;
    };
    for (std::size_t root = 0; root < size; ++root) {
        if (order[root])
            continue;
        auto enter = [&](std::int32_t s) {
            order[std::size_t(s)] = low[std::size_t(s)] = ++rank;
            open.push_back(s);
            isOpen[std::size_t(s)] = true;
            path.push_back({s, 0});
        };
        enter(std::int32_t(root));
        while (!path.empty()) {
            Visit &visit = path.back();
            const std::int32_t s = visit.state;
            if (visit.link < 2) {
                const std::int32_t t = linkOf(s, visit.link++);
                if (t < 0 || std::size_t(t) >= size)
                    continue;
                if (!order[std::size_t(t)])
                    enter(t);
                else if (isOpen[std::size_t(t)])
                    low[std::size_t(s)] = std::min(low[std::size_t(s)], order[std::size_t(t)]);
                continue;
            }
            path.pop_back();
            if (!path.empty()) {
                const std::int32_t parent = path.back().state;
                low[std::size_t(parent)] = std::min(low[std::size_t(parent)], low[std::size_t(s)]);
            }
            if (low[std::size_t(s)] == order[std::size_t(s)]) {
                for (;;) {
                    const std::int32_t t = open.back();
                    open.pop_back();
                    isOpen[std::size_t(t)] = false;
                    component[std::size_t(t)] = components;
                    if (t == s)
                        break;
                }
                ++components;
            }
        }
    }
    return component;
}

unsigned byteAt(const char *text, std::uint32_t length, std::uint32_t at)
{
    // 256 stands for the input's end, where no byte is.
    return at < length ? static_cast<unsigned char>(text[at]) : 256u;
}

} // namespace

BacktrackProgram::BacktrackProgram(const Program &program)
    : program(program),
      runBody(program.states.size(), -1),
      exitProbe(program.states.size(), -1),
      bodyCycles(program.lookaheads.size())
{
    linkPastUnreadGroups();
    findRuns();
    for (std::size_t l = 0; l < program.lookaheads.size(); ++l) {
        for (const std::int32_t s : program.lookaheads[l].body) {
            if (program.cycleIndex[std::size_t(s)] >= 0)
                bodyCycles[l].push_back(program.cycleIndex[std::size_t(s)]);
        }
    }
    findMemoRows();
    for (const State &state : walked)
        seesFirstAttempt = seesFirstAttempt || seesInputStart(state.op);
    findChoices();
}

// The walk steps over the records of groups nobody reads, which change nothing: every link goes
// past them.
void BacktrackProgram::linkPastUnreadGroups()
{
    const std::vector<State> &original = program.states;
    auto skipUnread = [&](std::int32_t s) {
        while (s >= 0
               && (original[std::size_t(s)].op == Op::Dummy
                   || ((original[std::size_t(s)].op == Op::SubexprBegin
                        || original[std::size_t(s)].op == Op::SubexprEnd)
                       && !program.referenced[original[std::size_t(s)].index])))
            s = original[std::size_t(s)].next;
        return s;
    };
    walked = original;
    for (State &state : walked) {
        if (state.op != Op::Accept)
            state.next = skipUnread(state.next);
        if (state.hasAlt())
            state.alt = skipUnread(state.alt);
    }
    start = skipUnread(program.start);
}

void BacktrackProgram::findRuns()
{
    for (std::size_t r = 0; r < walked.size(); ++r) {
        const State &repeat = walked[r];
        if (repeat.op != Op::Repeat || program.cycleIndex[r] >= 0)
            continue;
        const std::int32_t body = repeat.alt;
        if (body >= 0 && walked[std::size_t(body)].op == Op::Match
            && walked[std::size_t(body)].next == std::int32_t(r)) {
            runBody[r] = body;
            const std::int32_t after = repeat.next;
            if (after >= 0 && walked[std::size_t(after)].op == Op::Match)
                exitProbe[r] = after;
        }
    }
}

void BacktrackProgram::findMemoRows()
{
    // Only a state two paths lead to can be walked twice at one position: a state with one way
    // in is walked once wherever its one predecessor is.
    std::vector<std::uint8_t> ways(walked.size(), 0);
    // Each attempt begins at the start state, one position after another.
    ways[std::size_t(start)] = 2;
    auto cameBy = [&ways](std::int32_t s) {
        if (s >= 0)
            ways[std::size_t(s)] = std::uint8_t(std::min(ways[std::size_t(s)] + 1, 2));
    };
    for (std::size_t s = 0; s < walked.size(); ++s) {
        const State &state = walked[s];
        if (!program.reachable[s])
            continue;
        if (state.op != Op::Accept)
            cameBy(state.next);
        // A repeat walked as a run never takes its alt: the run stands for it.
        if (state.hasAlt() && runBody[s] < 0)
            cameBy(state.alt);
    }
    // A repeat its own exit leads back to: a second run may begin inside the first. The exit
    // leads back exactly where the repeat and its exit lie on one cycle of links, in one
    // strongly connected component: found for every state in one pass, so that a pattern of
    // many runs does not walk the program once per run.
    const std::vector<std::int32_t> component = stronglyConnected(walked);
    reentrant.assign(walked.size(), false);
    for (std::size_t r = 0; r < walked.size(); ++r) {
        const std::int32_t exit = walked[r].next;
        if (runBody[r] >= 0 && exit >= 0)
            reentrant[r] = component[std::size_t(exit)] == component[r];
    }
    memoRow.assign(program.states.size(), -1);
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        // A repeat walked as a run stands at every position of the run at once.
        if (ways[s] >= 2 || runBody[s] >= 0)
            memoRow[s] = std::int32_t(memoRows++);
    }
}

// The long choices, and for each the alternatives each byte can begin.
void BacktrackProgram::findChoices()
{
    choiceOf.assign(walked.size(), -1);
    std::vector<bool> inner(walked.size(), false);
    for (const State &state : walked) {
        if (state.op == Op::Alternative && state.alt >= 0
            && walked[std::size_t(state.alt)].op == Op::Alternative)
            inner[std::size_t(state.alt)] = true;
    }
    ClosureWalker closures(program);
    std::size_t listed = 0;
    for (std::size_t root = 0; root < walked.size(); ++root) {
        if (walked[root].op != Op::Alternative || inner[root] || !program.reachable[root])
            continue;
        Choice choice = choiceFrom(std::int32_t(root), closures);
        if (choice.branches.size() < shortestDispatchedChoice)
            continue;
        listed += choice.tried.size();
        if (listed > mostDispatchedAlternatives)
            break;
        choiceOf[root] = std::int32_t(choices.size());
        choices.push_back(std::move(choice));
    }
}

// The choice whose first Alternative is `root`: down the left, the first alternative is the
// deepest Alternative's alt, then each one's next on the way back up. An alternative that can
// get past without a byte (to the end, a back-reference) is tried whatever the byte.
BacktrackProgram::Choice BacktrackProgram::choiceFrom(std::int32_t root,
                                                      ClosureWalker &closures) const
{
    std::vector<std::int32_t> spine{root};
    while (walked[std::size_t(spine.back())].alt >= 0
           && walked[std::size_t(walked[std::size_t(spine.back())].alt)].op == Op::Alternative)
        spine.push_back(walked[std::size_t(spine.back())].alt);
    Choice choice;
    choice.branches.push_back(walked[std::size_t(spine.back())].alt);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it)
        choice.branches.push_back(walked[std::size_t(*it)].next);
    if (choice.branches.size() < shortestDispatchedChoice)
        return choice;
    std::vector<std::vector<std::uint32_t>> byByte(257);
    for (std::size_t b = 0; b < choice.branches.size(); ++b) {
        const Closure closure = closures.of({choice.branches[b]}, true);
        const bool anyByte = closure.accepts || closure.backref;
        ByteSet first{};
        for (const std::int32_t m : closure.matches) {
            const ByteSet &set = program.sets[program.states[std::size_t(m)].index];
            for (std::size_t c = 0; c < 256; ++c)
                first[c] = first[c] || set[c];
        }
        for (std::size_t c = 0; c < 256; ++c) {
            if (anyByte || first[c])
                byByte[c].push_back(std::uint32_t(b));
        }
        if (anyByte)
            byByte[256].push_back(std::uint32_t(b));
    }
    choice.begins.reserve(258);
    for (const std::vector<std::uint32_t> &alternatives : byByte) {
        choice.begins.push_back(std::uint32_t(choice.tried.size()));
        for (const std::uint32_t b : alternatives)
            choice.tried.push_back(std::uint32_t(choice.branches[b]));
    }
    choice.begins.push_back(std::uint32_t(choice.tried.size()));
    return choice;
}

void FailureMemo::prepare(std::size_t rowCount, std::uint32_t length, std::uint32_t from)
{
    rows = rowCount;
    windowLength = std::uint32_t(std::min<std::size_t>(
        std::size_t(length) + 1,
        std::max(shortestMemoWindow, mostMemoBits / std::max<std::size_t>(rows, 1))));
    base = from;
}

void FailureMemo::make()
{
    bits.reset(static_cast<std::uint64_t *>(std::calloc(words(), sizeof(std::uint64_t))));
    if (!bits)
        throw std::bad_alloc();
}

void FailureMemo::moveTo(std::uint32_t from, bool seesFirstAttempt)
{
    if (!made()) {
        // Nothing remembered yet: the window is made where the first attempt that needs it
        // begins, and stands at the input until then.
        base = from;
    } else if (from - base > windowLength / 2) {
        // Only the words written since the window last moved are cleared: the work stays with
        // the walking done.
        base = from;
        if (dirtyOverflowed)
            std::fill_n(bits.get(), words(), std::uint64_t(0));
        else
            for (const std::uint32_t index : dirty)
                bits[index] = 0;
        dirty.clear();
        dirtyOverflowed = false;
    } else if (seesFirstAttempt && inWindow(from)) {
        // What failed where the input now starts failed with "^" and "\b" seeing the byte
        // before it; they see none now. Everything else remembered failed, and fails again.
        forgetAt(from);
    }
}

void FailureMemo::touch(std::size_t word)
{
    if (dirtyOverflowed)
        return;
    if (dirty.size() >= words()) {
        dirtyOverflowed = true;
        dirty.clear();
        return;
    }
    dirty.push_back(std::uint32_t(word));
}

bool FailureMemo::failedBefore(std::size_t row, std::uint32_t at)
{
    const std::size_t bit = bitOf(row, at);
    std::uint64_t &word = bits[bit >> 6];
    const std::uint64_t mask = std::uint64_t(1) << (bit & 63);
    if (word & mask)
        return true;
    if (word == 0)
        touch(bit >> 6);
    word |= mask;
    return false;
}

std::uint32_t FailureMemo::nextMarked(std::size_t row, std::uint32_t from, std::uint32_t to) const
{
    // A word of marks at a time, up to the word's end or `to`.
    to = std::min(to, windowEnd());
    for (std::uint32_t at = from; at < to;) {
        const std::size_t bit = bitOf(row, at);
        std::uint32_t span = 64 - std::uint32_t(bit & 63);
        span = std::min(span, to - at);
        std::uint64_t marks = bits[bit >> 6] >> (bit & 63);
        if (span < 64)
            marks &= (std::uint64_t(1) << span) - 1;
        if (marks)
            return at + std::uint32_t(lowestBit(marks));
        at += span;
    }
    return to;
}

void FailureMemo::markRange(std::size_t row, std::uint32_t from, std::uint32_t to)
{
    const std::size_t stop = bitOf(row, to) + 1;
    for (std::size_t bit = bitOf(row, from), index = bit >> 6; bit < stop;
         ++index, bit = index << 6) {
        std::uint64_t mask = ~std::uint64_t(0) << (bit & 63);
        if (stop < (index + 1) << 6)
            mask &= (std::uint64_t(1) << (stop & 63)) - 1;
        if (bits[index] == 0)
            touch(index);
        bits[index] |= mask;
    }
}

void FailureMemo::forget(std::size_t row, std::uint32_t at)
{
    const std::size_t bit = bitOf(row, at);
    bits[bit >> 6] &= ~(std::uint64_t(1) << (bit & 63));
}

void FailureMemo::forgetAt(std::uint32_t at)
{
    for (std::size_t row = 0; row < rows; ++row)
        forget(row, at);
}

namespace {

// The choices the scans that draw on the shared cap hold, all workers together.
std::atomic<std::size_t> sharedHeld{0};

} // namespace

bool Backtracker::takeShared(std::size_t bytes)
{
    std::size_t held = sharedHeld.load(std::memory_order_relaxed);
    do {
        if (held + bytes > maxBacktrackingBytes)
            return false;
    } while (!sharedHeld.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void Backtracker::giveBackShared(std::size_t bytes)
{
    sharedHeld.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t Backtracker::sharedCapHeld()
{
    return sharedHeld.load(std::memory_order_relaxed);
}

Backtracker::Backtracker(const Program &program)
    : Backtracker(std::make_unique<const BacktrackProgram>(program), nullptr)
{
}

Backtracker::Backtracker(const BacktrackProgram &prepared) : Backtracker(nullptr, &prepared) { }

Backtracker::Backtracker(std::unique_ptr<const BacktrackProgram> made,
                         const BacktrackProgram *given)
    : owned(std::move(made)),
      prepared(given ? *given : *owned),
      program(prepared.program),
      walked(prepared.walked),
      groups(program.groupCount),
      assertions(program, nullptr, 0),
      countAt(std::size_t(program.cycleCount), 0),
      counts(std::size_t(program.cycleCount), 0)
{
}

// Whether the walk at `at` sees no byte before it: the search's first attempt, where its walk
// began, or where the lookahead it is in began.
bool Backtracker::atInputStart(std::uint32_t at) const
{
    return firstAttempt && at == (levels.empty() ? inputStart : levels.back().begin);
}

// Whether the library's _M_rep_once_more lets the walk into the repeat's body again here.
bool Backtracker::mayRepeat(std::int32_t repeat, std::uint32_t at) const
{
    const std::int32_t k = program.cycleIndex[std::size_t(repeat)];
    return k < 0 || mayEnterAgain(counts[std::size_t(k)]) || countAt[std::size_t(k)] != at;
}

// Records one more visit of the repeat's body here, undone when the walk comes back.
void Backtracker::enterBody(std::int32_t repeat, std::uint32_t at)
{
    const std::int32_t k = program.cycleIndex[std::size_t(repeat)];
    if (k < 0)
        return;
    std::uint8_t &count = counts[std::size_t(k)];
    std::uint32_t &where = countAt[std::size_t(k)];
    frames.push_back(
        Frame::make(Frame::RestoreCount, std::uint32_t(k) << Frame::countBits | count, where));
    if (count == 0 || where != at) {
        where = at;
        count = 1;
    } else {
        ++count;
    }
}

bool Backtracker::canRemember(const Program &program)
{
    return !program.hasBackref && program.lookaheads.empty() && program.cycleCount == 0;
}

// How far a greedy run from `from` reaches the repeat: it stands at from + 1, from + 2, ... as
// long as the body takes the byte before, and stops short of a position where it was walked
// before, as the walk would. Where the repeat can come back to itself through its exit, it is
// marked at once where the run reaches it; otherwise when the run has failed. Nothing where the
// run reaches past the window.
std::optional<std::uint32_t> Backtracker::reachRun(std::int32_t repeat, std::int32_t body,
                                                   std::uint32_t from)
{
    const ByteSet &bytes = program.sets[walked[std::size_t(body)].index];
    const auto row = std::size_t(prepared.memoRow[std::size_t(repeat)]);
    std::uint32_t run = from;
    while (run < length && bytes[static_cast<unsigned char>(text[run])]) {
        if (!memo.inWindow(run + 1))
            return std::nullopt;
        // The marks are read a word at a time, no further than the run has reached: an attempt
        // costs what it reads of the page, however far the window runs on past it.
        const std::uint32_t stretch = std::min(memo.windowEnd(), run + 1 + 64);
        const std::uint32_t marked = memo.nextMarked(row, run + 1, stretch);
        while (run + 1 < marked && run < length && bytes[static_cast<unsigned char>(text[run])])
            ++run;
        // Short of a position where it was walked before; at the window's end, the loop's next
        // turn gives up.
        if (run + 1 == marked && marked != stretch)
            break;
    }
    if (prepared.reentrant[std::size_t(repeat)])
        markRun(repeat, from, run);
    return run;
}

// Marks the repeat walked at from + 1 ... end.
void Backtracker::markRun(std::int32_t repeat, std::uint32_t from, std::uint32_t end)
{
    if (end == from)
        return;
    if (attemptMarks.size() + markedRuns.size() < maxAttemptMarks)
        markedRuns.push_back({repeat, from, end});
    else
        marksOverflowed = true;
    memo.markRange(std::size_t(prepared.memoRow[std::size_t(repeat)]), from + 1, end);
}

Found Backtracker::searchRemembering(const Page &page, const char *input, const StartFinder &starts,
                                     Span &match, ScanBudget &budget)
{
    const auto from = std::uint32_t(input - page.begin);
    if (!memo.prepared())
        memo.prepare(prepared.memoRows, std::uint32_t(page.end - page.begin), from);
    memo.moveTo(from, prepared.seesFirstAttempt);
    return search(page, input, starts, match, budget);
}

// The attempt found its match: what it marked where the match ends may be on the match's own
// path, not a failure, and the next search begins there. Those marks are taken back.
void Backtracker::forgetMatchPath()
{
    if (marksOverflowed) {
        // Too many marks to list: every mark where the match ends is taken back, those of
        // earlier attempts too, which only costs them a walk again.
        memo.forgetAt(matchEnd);
        return;
    }
    for (const Mark &mark : attemptMarks) {
        if (mark.at == matchEnd)
            memo.forget(std::size_t(prepared.memoRow[std::size_t(mark.state)]), matchEnd);
    }
    for (const MarkedRun &run : markedRuns) {
        if (run.from < matchEnd && matchEnd <= run.to)
            memo.forget(std::size_t(prepared.memoRow[std::size_t(run.repeat)]), matchEnd);
    }
}

// Lists a mark of this attempt, so that the match path's own can be taken back, while there are
// few enough to list.
void Backtracker::noteMark(std::int32_t marked, std::uint32_t at)
{
    if (attemptMarks.size() + markedRuns.size() < maxAttemptMarks)
        attemptMarks.push_back({marked, at});
    else
        marksOverflowed = true;
}

Backtracker::Attempt Backtracker::attempt(std::uint32_t at)
{
    frames.clear();
    levels.clear();
    attemptMarks.clear();
    markedRuns.clear();
    marksOverflowed = false;
    if (program.hasBackref)
        captureStack.assign(groups, Capture());
    std::fill(counts.begin(), counts.end(), std::uint8_t(0));
    state = prepared.start;
    current = at;
    Step next = Step::On;
    while (next == Step::On) {
        next = checkLimits();
        if (next == Step::On)
            next = step();
        if (next == Step::Back)
            next = backtrack();
    }
    switch (next) {
    case Step::Back: // no choice left to go back to
        return Attempt::Failed;
    case Step::Matched:
        return Attempt::Matched;
    case Step::Outgrown:
        return Attempt::Outgrown;
    case Step::GaveUp:
        return Attempt::GaveUp;
    case Step::On:
    case Step::Stopped:
        break;
    }
    return Attempt::Stopped;
}

// Whether the attempt may take another step: the walk without memory within its bound, the
// stack within its cap, the budget not spent, and the walk with memory not too deep to keep.
Backtracker::Step Backtracker::checkLimits()
{
    if (plainBound && ++plainWalked > plainBound)
        return Step::Outgrown;
    if (frames.full()) {
        budget->stop(ScanEnd::TooDeep);
        return Step::Stopped;
    }
    // Short attempts count toward the budget too: what is left over carries to the next.
    if (++stepsSinceCheck >= stepsPerCheck) {
        const std::uint32_t spent = stepsSinceCheck;
        stepsSinceCheck = 0;
        if (budget->spend(spent))
            return Step::Stopped;
        // A long attempt is the simulation's to walk, in constant memory.
        if (remembers && frames.size() > maxRememberedFrames)
            return Step::GaveUp;
    }
    return Step::On;
}

// One state of the walk, at the current position.
Backtracker::Step Backtracker::step()
{
    const auto row = prepared.memoRow[std::size_t(state)];
    if (remembers && row >= 0) {
        if (!memo.inWindow(current))
            return Step::GaveUp;
        if (memo.failedBefore(std::size_t(row), current))
            return Step::Back;
        noteMark(state, current);
    }
    const State &here = walked[std::size_t(state)];
    switch (here.op) {
    case Op::Match:
        if (current >= length || !program.matches(state, static_cast<unsigned char>(text[current])))
            return Step::Back;
        ++current;
        state = here.next;
        return Step::On;
    case Op::Repeat:
        return stepRepeat(here);
    case Op::Alternative:
        if (prepared.choiceOf[std::size_t(state)] >= 0)
            return stepChoice(prepared.choiceOf[std::size_t(state)]);
        frames.push_back(Frame::make(Frame::AfterAlternative, std::uint32_t(state), current));
        state = here.alt;
        return Step::On;
    case Op::SubexprBegin:
    case Op::SubexprEnd:
        recordGroup(here);
        return Step::On;
    case Op::Backref:
        return backReferenceTaken(here) ? Step::On : Step::Back;
    case Op::LineBegin:
    case Op::LineEnd:
    case Op::WordBoundary:
        if (!assertions.holds(here, current, atInputStart(current)))
            return Step::Back;
        state = here.next;
        return Step::On;
    case Op::Lookahead:
        return stepLookahead();
    case Op::Accept:
        return stepAccept();
    case Op::Dummy:
        break;
    }
    state = here.next;
    return Step::On;
}

Backtracker::Step Backtracker::stepRepeat(const State &repeat)
{
    const std::int32_t body = prepared.runBody[std::size_t(state)];
    if (body >= 0)
        return stepRun(repeat, body);
    if (repeat.lazy()) {
        frames.push_back(Frame::make(Frame::AfterLazy, std::uint32_t(state), current));
        state = repeat.next;
    } else if (mayRepeat(state, current)) {
        frames.push_back(Frame::make(Frame::AfterGreedy, std::uint32_t(state), current));
        enterBody(state, current);
        state = repeat.alt;
    } else {
        state = repeat.next;
    }
    return Step::On;
}

// A repeat of one byte class: a lazy one takes its bytes one at a time as the walk comes back;
// a greedy one takes the whole run at once and gives its exits back from the longest.
Backtracker::Step Backtracker::stepRun(const State &repeat, std::int32_t body)
{
    if (repeat.lazy()) {
        frames.push_back(Frame::make(Frame::LazyRun, std::uint32_t(state), current));
        state = repeat.next;
        return Step::On;
    }
    std::uint32_t run = current;
    if (remembers) {
        const std::optional<std::uint32_t> reached = reachRun(state, body, current);
        if (!reached)
            return Step::GaveUp;
        run = *reached;
    } else {
        const std::uint32_t most = plainBound ? plainBound - plainWalked : ~std::uint32_t(0);
        while (run < length && run - current < most
               && program.matches(body, static_cast<unsigned char>(text[run])))
            ++run;
        if (plainBound) {
            if (run - current >= most)
                return Step::Outgrown;
            plainWalked += run - current;
        }
    }
    stepsSinceCheck += run - current;
    frames.push_back(run);
    frames.push_back(Frame::pair(current, run));
    frames.push_back(Frame::make(Frame::GreedyRun, std::uint32_t(state), 0));
    current = run;
    state = repeat.next;
    return Step::On;
}

Backtracker::Step Backtracker::stepChoice(std::int32_t choice)
{
    const auto [first, last] = prepared.branchesFor(choice, byteAt(text, length, current));
    if (first == last)
        return Step::Back;
    if (last - first > 1) {
        const std::uint32_t *listed = prepared.choices[std::size_t(choice)].tried.data();
        frames.push_back(std::uint64_t(first + 1 - listed));
        frames.push_back(Frame::make(Frame::NextBranch, std::uint32_t(choice), current));
    }
    state = std::int32_t(*first);
    return Step::On;
}

void Backtracker::recordGroup(const State &record)
{
    state = record.next;
    if (!program.referenced[record.index])
        return;
    Capture &capture = captures(levels.size())[record.index];
    if (record.op == Op::SubexprBegin) {
        frames.push_back(Frame::make(Frame::RestoreBegin, record.index, capture.first));
        capture.first = current;
        return;
    }
    frames.push_back(Frame::pair(capture.first, capture.second));
    frames.push_back(Frame::make(Frame::RestoreEnd, record.index, capture.matched ? 1 : 0));
    capture.second = current;
    capture.matched = true;
}

bool Backtracker::backReferenceTaken(const State &reference)
{
    const Capture &capture = captures(levels.size())[reference.index];
    if (!capture.matched || capture.first == noPosition || capture.first > capture.second)
        return false;
    const std::uint32_t size = capture.second - capture.first;
    if (length - current < size || std::memcmp(text + capture.first, text + current, size) != 0)
        return false;
    current += size;
    state = reference.next;
    return true;
}

// A walk of its own from here, with a copy of the groups so far and fresh counts.
Backtracker::Step Backtracker::stepLookahead()
{
    frames.push_back(Frame::make(Frame::LookaheadFrame, std::uint32_t(state), current));
    levels.push_back({frames.size() - 1, current});
    if (program.hasBackref) {
        const std::size_t level = levels.size();
        captureStack.resize((level + 1) * groups);
        std::copy_n(captures(level - 1), groups, captures(level));
    }
    for (const std::int32_t k :
         prepared.bodyCycles[std::size_t(program.lookaheadIndex[std::size_t(state)])])
        counts[std::size_t(k)] = 0;
    state = walked[std::size_t(state)].alt;
    return Step::On;
}

Backtracker::Step Backtracker::stepAccept()
{
    if (levels.empty()) {
        matchEnd = current;
        if (remembers)
            forgetMatchPath();
        return Step::Matched;
    }
    // The lookahead's body matched: its groups that matched are copied out, and stay so even
    // when the walk later backtracks past the lookahead, as in the library.
    const Level level = levels.back();
    const std::size_t inner = levels.size();
    if (program.hasBackref) {
        const Capture *what = captures(inner);
        Capture *outer = captures(inner - 1);
        for (std::size_t g = 0; g < groups; ++g) {
            if (what[g].matched)
                outer[g] = what[g];
        }
        captureStack.resize(inner * groups);
    }
    levels.pop_back();
    const auto lookahead = std::int32_t(Frame::payload(frames[level.frames]));
    frames.resize(level.frames);
    current = level.begin;
    if (walked[std::size_t(lookahead)].negated())
        return Step::Back;
    state = walked[std::size_t(lookahead)].next;
    return Step::On;
}

// Back to the most recent choice that can still change, undoing what the walk did since: On where
// the walk goes on from one, Back where none is left, GaveUp where the walk with memory reached
// past its window.
Backtracker::Step Backtracker::backtrack()
{
    while (!frames.empty()) {
        const std::uint64_t top = frames.back();
        frames.pop_back();
        const std::uint32_t payload = Frame::payload(top);
        const std::uint32_t value = Frame::value(top);
        switch (Frame::kind(top)) {
        case Frame::AfterGreedy:
        case Frame::AfterAlternative:
            current = value;
            state = walked[payload].next;
            return Step::On;
        case Frame::AfterLazy:
            current = value;
            if (!mayRepeat(std::int32_t(payload), current))
                continue;
            enterBody(std::int32_t(payload), current);
            state = walked[payload].alt;
            return Step::On;
        case Frame::RestoreCount:
            counts[payload >> Frame::countBits] =
                std::uint8_t(payload & ((1u << Frame::countBits) - 1));
            countAt[payload >> Frame::countBits] = value;
            continue;
        case Frame::RestoreBegin:
            captures(levels.size())[payload].first = value;
            continue;
        case Frame::RestoreEnd: {
            const std::uint64_t old = frames.back();
            frames.pop_back();
            Capture &capture = captures(levels.size())[payload];
            capture.first = std::uint32_t(old);
            capture.second = std::uint32_t(old >> 32);
            capture.matched = value != 0;
            continue;
        }
        case Frame::GreedyRun:
            if (retryGreedyRun(top))
                return Step::On;
            continue;
        case Frame::LazyRun: {
            const Step retried = retryLazyRun(payload, value);
            if (retried != Step::Back)
                return retried;
            continue;
        }
        case Frame::LookaheadFrame:
            // The body found no match.
            levels.pop_back();
            if (program.hasBackref)
                captureStack.resize((levels.size() + 1) * groups);
            current = value;
            if (!walked[payload].negated())
                continue;
            state = walked[payload].next;
            return Step::On;
        case Frame::NextBranch:
            nextBranch(top);
            return Step::On;
        }
    }
    return Step::Back;
}

// The next exit of a greedy run, one byte shorter; an exit whose next state is a byte class
// this byte is not in fails at once and is passed over without a walk.
bool Backtracker::retryGreedyRun(std::uint64_t top)
{
    const std::uint32_t repeat = Frame::payload(top);
    std::uint64_t &run = frames.back();
    const auto first = std::uint32_t(run);
    auto exit = std::uint32_t(run >> 32);
    const std::int32_t probe = prepared.exitProbe[repeat];
    bool open = false;
    while (exit > first) {
        --exit;
        if (probe < 0
            || (exit < length && program.matches(probe, static_cast<unsigned char>(text[exit])))) {
            open = true;
            break;
        }
    }
    if (!open) {
        frames.pop_back();
        const auto end = std::uint32_t(frames.back());
        frames.pop_back();
        // Every exit failed: the repeat fails from anywhere in the run.
        if (remembers && !prepared.reentrant[repeat])
            markRun(std::int32_t(repeat), first, end);
        return false;
    }
    run = Frame::pair(first, exit);
    frames.push_back(top);
    current = exit;
    state = walked[repeat].next;
    return true;
}

// A lazy run takes one more byte (On), where its class takes it and the walk has not been there;
// else the walk goes back further (Back).
Backtracker::Step Backtracker::retryLazyRun(std::uint32_t repeat, std::uint32_t from)
{
    const std::int32_t body = prepared.runBody[repeat];
    if (from >= length || !program.matches(body, static_cast<unsigned char>(text[from])))
        return Step::Back;
    if (remembers) {
        if (!memo.inWindow(from + 1))
            return Step::GaveUp;
        if (memo.failedBefore(std::size_t(prepared.memoRow[repeat]), from + 1))
            return Step::Back;
        noteMark(std::int32_t(repeat), from + 1);
    }
    frames.push_back(Frame::make(Frame::LazyRun, repeat, from + 1));
    current = from + 1;
    state = walked[repeat].next;
    return Step::On;
}

// The next alternative of a long choice that can begin with the byte where it stands.
void Backtracker::nextBranch(std::uint64_t top)
{
    const auto offset = std::uint32_t(frames.back());
    frames.pop_back();
    const std::uint32_t choice = Frame::payload(top);
    current = Frame::value(top);
    const auto last =
        prepared.branchesFor(std::int32_t(choice), byteAt(text, length, current)).second;
    const std::uint32_t *listed = prepared.choices[choice].tried.data();
    if (listed + offset + 1 < last) {
        frames.push_back(offset + 1);
        frames.push_back(top);
    }
    state = std::int32_t(listed[offset]);
}

// Most attempts end within a few steps, and walking them without remembering anything saves
// more than remembering would: each is walked so first, and walked again remembering only once
// it outgrows a few steps, so that no attempt is walked in full more than twice. What is
// remembered stays true of the walks that remember nothing: a failure is one whoever finds it.
// On a page where the walks that remember nothing keep outgrowing their bound, they are only
// waste: they are no longer tried once they do so too often.
// Inline, as attemptPlain below: both are asked once per attempt, and most attempts are over in a
// few steps.
inline Backtracker::Walk Backtracker::walkFor() const
{
    if (!memo.prepared())
        return Walk::Plain;
    if (plainOutgrownTimes <= plainFinishedTimes / plainOutgrownShare + plainOutgrownAllowed)
        return Walk::PlainFirst;
    return Walk::Remembering;
}

Backtracker::Attempt Backtracker::attemptBy(Walk walk, std::uint32_t at)
{
    if (walk == Walk::Plain)
        return attempt(at);
    if (at > plainCreditAt) {
        plainCredit = std::uint32_t(std::min<std::uint64_t>(
            mostPlainCredit, plainCredit + std::uint64_t(at - plainCreditAt) * plainStepsPerByte));
        plainCreditAt = at;
    }
    if (walk == Walk::PlainFirst) {
        const Attempt plain = attemptPlain(at);
        if (plain != Attempt::Outgrown)
            return plain;
        if (budget->stopped())
            return Attempt::Stopped;
    }
    if (!memo.made())
        memo.make();
    remembers = true;
    return attempt(at);
}

// A long attempt that finds its match (a count of words, a long line) is no waste to walk without
// memory: beyond its few steps, such a walk spends the steps the search earned on the bytes it
// moved past since the last attempt, and each page's walks without memory together stay linear.
inline Backtracker::Attempt Backtracker::attemptPlain(std::uint32_t at)
{
    remembers = false;
    plainBound = plainAttemptSteps + plainCredit;
    plainWalked = 0;
    const Attempt plain = attempt(at);
    plainBound = 0;
    plainCredit -= std::min(plainCredit, plainWalked);
    if (plain == Attempt::Outgrown)
        ++plainOutgrownTimes;
    else
        ++plainFinishedTimes;
    return plain;
}

// The attempts at each place of a block of candidates, in order; true where the search ends in
// it, with what it found.
bool Backtracker::attemptsOf(const StartFinder::Candidates &block, const char *input, Span &match,
                             Found &found)
{
    for (const char *at = block.first; at <= block.last; ++at) {
        firstAttempt = at == input;
        const auto position = std::uint32_t(at - text);
        switch (attemptBy(walkFor(), position)) {
        case Attempt::Failed:
            continue;
        case Attempt::Matched:
            match = {at, text + matchEnd};
            found = Found::Match;
            return true;
        case Attempt::GaveUp:
            found = Found::GaveUp;
            return true;
        case Attempt::Stopped:
        case Attempt::Outgrown: // only a walk with a bound of steps comes to it, in attemptBy
            found = Found::Stopped;
            return true;
        }
    }
    return false;
}

Found Backtracker::search(const Page &page, const char *input, const StartFinder &starts,
                          Span &match, ScanBudget &scanBudget)
{
    text = page.begin;
    length = std::uint32_t(page.end - page.begin);
    inputStart = std::uint32_t(input - page.begin);
    assertions = Assertions(program, text, length);
    budget = &scanBudget;
    remembers = false;
    if (!cursor || cursorFinder != &starts) {
        cursor = std::make_unique<StartFinder::Cursor>(starts, shared, page.begin);
        cursorFinder = &starts;
    }
    for (StartFinder::Candidates block = cursor->next(input, input, page.end); block.first;
         block = block.last == page.end ? StartFinder::Candidates()
                                        : cursor->next(input, block.last + 1, page.end)) {
        Found found = Found::None;
        if (attemptsOf(block, input, match, found))
            return found;
    }
    return Found::None;
}

} // namespace pagescan
