// The backtracker. Each case below is one handler of the library's executor (_M_dfs and the
// _M_handle_* functions it calls); where the library recurses and then undoes, a frame on the
// heap stack remembers what to undo and where to go on. Frames are 64-bit words: the kind in
// the low 4 bits, a state or group in the next 28, a position or value in the high 32.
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
#include "backtracker.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace pagescan {

namespace {

enum Frame : std::uint64_t {
    AfterGreedy = 1, // state, position: try the repeat's exit
    AfterLazy, // state, position: try the repeat's body once more
    AfterAlternative, // state, position: try the right alternative
    RestoreCount, // cycle index and count, position
    RestoreBegin, // group, old start
    RestoreEnd, // group and matched, then a word with old start and end
    GreedyRun, // repeat; below, a word with the run's start and next exit, and one with its end
    LazyRun, // repeat, position of the next byte to take
    LookaheadFrame, // state, position
    NextBranch, // choice, position; below, a word with where its next alternative is listed
};

constexpr std::uint64_t word(Frame kind, std::uint32_t payload, std::uint32_t value)
{
    return std::uint64_t(kind) | std::uint64_t(payload) << 4 | std::uint64_t(value) << 32;
}

Frame kindOf(std::uint64_t w)
{
    return Frame(w & 0xf);
}

std::uint32_t payloadOf(std::uint64_t w)
{
    return std::uint32_t(w >> 4) & 0x0fffffffu;
}

std::uint32_t valueOf(std::uint64_t w)
{
    return std::uint32_t(w >> 32);
}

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
// Steps a walk that remembers nothing may take before the attempt is walked remembering.
constexpr std::uint32_t plainAttemptSteps = 256;
// Steps between two looks at the budget.
constexpr std::uint32_t stepsPerCheck = 4096;
// The most marks one attempt lists (forgetMatchPath); past them, a match takes back every mark
// where it ends.
constexpr std::size_t maxAttemptMarks = std::size_t(1) << 14;
// The walk that remembers failures gives an attempt up to the simulation past this many words
// of choices.
constexpr std::size_t maxRememberedFrames = std::size_t(1) << 18;

} // namespace

BacktrackProgram::BacktrackProgram(const Program &program)
    : program(program),
      runBody(program.states.size(), -1),
      exitProbe(program.states.size(), -1),
      bodyCycles(program.lookaheads.size())
{
    // The walk steps over the records of groups nobody reads, which change nothing: every
    // link goes past them.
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
    const std::vector<State> &states = walked;
    for (std::size_t r = 0; r < states.size(); ++r) {
        const State &repeat = states[r];
        if (repeat.op != Op::Repeat || program.cycleIndex[r] >= 0)
            continue;
        const std::int32_t body = repeat.alt;
        if (body >= 0 && states[std::size_t(body)].op == Op::Match
            && states[std::size_t(body)].next == std::int32_t(r)) {
            runBody[r] = body;
            const std::int32_t after = repeat.next;
            if (after >= 0 && states[std::size_t(after)].op == Op::Match)
                exitProbe[r] = after;
        }
    }
    for (std::size_t l = 0; l < program.lookaheads.size(); ++l) {
        for (const std::int32_t s : program.lookaheads[l].body) {
            if (program.cycleIndex[std::size_t(s)] >= 0)
                bodyCycles[l].push_back(program.cycleIndex[std::size_t(s)]);
        }
    }

    // Only a state two paths lead to can be walked twice at one position: a state with one
    // way in is walked once wherever its one predecessor is.
    std::vector<std::uint8_t> ways(walked.size(), 0);
    // Each attempt begins at the start state, one position after another.
    ways[std::size_t(start)] = 2;
    for (std::size_t s = 0; s < walked.size(); ++s) {
        const State &state = walked[s];
        if (!program.reachable[s])
            continue;
        if (state.op != Op::Accept && state.next >= 0)
            ways[std::size_t(state.next)] =
                std::uint8_t(std::min(ways[std::size_t(state.next)] + 1, 2));
        // A repeat walked as a run never takes its alt: the run stands for it.
        if (state.hasAlt() && state.alt >= 0 && runBody[s] < 0)
            ways[std::size_t(state.alt)] =
                std::uint8_t(std::min(ways[std::size_t(state.alt)] + 1, 2));
    }
    // A repeat its own exit leads back to: a second run may begin inside the first.
    reentrant.assign(walked.size(), false);
    for (std::size_t r = 0; r < walked.size(); ++r) {
        if (runBody[r] < 0)
            continue;
        std::vector<bool> seen(walked.size(), false);
        std::vector<std::int32_t> pending{walked[r].next};
        while (!pending.empty() && !reentrant[r]) {
            const std::int32_t t = pending.back();
            pending.pop_back();
            if (t < 0 || seen[std::size_t(t)])
                continue;
            seen[std::size_t(t)] = true;
            reentrant[r] = t == std::int32_t(r);
            if (walked[std::size_t(t)].op != Op::Accept)
                pending.push_back(walked[std::size_t(t)].next);
            if (walked[std::size_t(t)].hasAlt())
                pending.push_back(walked[std::size_t(t)].alt);
        }
    }
    memoRow.assign(program.states.size(), -1);
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        // A repeat walked as a run stands at every position of the run at once.
        if (ways[s] >= 2 || runBody[s] >= 0)
            memoRow[s] = std::int32_t(memoRows++);
    }
    for (const State &state : walked)
        anchorsSeeInput =
            anchorsSeeInput || state.op == Op::LineBegin || state.op == Op::WordBoundary;
    findChoices();
}

// The long choices, and for each the alternatives each byte can begin. An alternative that can
// get past without a byte (to the end, a back-reference) is tried whatever the byte.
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
        // Down the left: the first alternative is the deepest Alternative's alt, then each
        // one's next on the way back up.
        std::vector<std::int32_t> spine{std::int32_t(root)};
        while (walked[std::size_t(spine.back())].alt >= 0
               && walked[std::size_t(walked[std::size_t(spine.back())].alt)].op == Op::Alternative)
            spine.push_back(walked[std::size_t(spine.back())].alt);
        if (spine.size() + 1 < shortestDispatchedChoice)
            continue;
        Choice choice;
        choice.branches.push_back(walked[std::size_t(spine.back())].alt);
        for (auto it = spine.rbegin(); it != spine.rend(); ++it)
            choice.branches.push_back(walked[std::size_t(*it)].next);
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
        listed += choice.tried.size();
        if (listed > mostDispatchedAlternatives)
            break;
        choiceOf[root] = std::int32_t(choices.size());
        choices.push_back(std::move(choice));
    }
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
      start(prepared.start),
      groups(program.groupCount),
      runBody(prepared.runBody),
      exitProbe(prepared.exitProbe),
      bodyCycles(prepared.bodyCycles),
      memoRow(prepared.memoRow),
      memoRows(prepared.memoRows),
      reentrant(prepared.reentrant),
      anchorsSeeInput(prepared.anchorsSeeInput),
      countAt(std::size_t(program.cycleCount), 0),
      counts(std::size_t(program.cycleCount), 0)
{
}

bool Backtracker::wordAt(std::uint32_t at) const
{
    return program.wordBytes[static_cast<unsigned char>(text[at])];
}

bool Backtracker::lineBegins(std::uint32_t at) const
{
    // "^" holds where the walk began, unless the byte before it is in view: in the first
    // attempt, and in a lookahead reached during it.
    if (prevAvailable)
        return false;
    return at == (levels.empty() ? inputStart : levels.back().begin);
}

bool Backtracker::boundaryAt(std::uint32_t at) const
{
    const std::uint32_t begin = levels.empty() ? inputStart : levels.back().begin;
    const bool left = (at != begin || prevAvailable) && at > 0 && wordAt(at - 1);
    const bool right = at < length && wordAt(at);
    return left != right;
}

// Whether the library's _M_rep_once_more lets the walk into the repeat's body again here.
bool Backtracker::mayRepeat(std::int32_t repeat, std::uint32_t at) const
{
    const std::int32_t k = program.cycleIndex[std::size_t(repeat)];
    return k < 0 || counts[std::size_t(k)] < 2 || countAt[std::size_t(k)] != at;
}

// Records one more visit of the repeat's body here, undone when the walk comes back.
void Backtracker::enterBody(std::int32_t repeat, std::uint32_t at)
{
    const std::int32_t k = program.cycleIndex[std::size_t(repeat)];
    if (k < 0)
        return;
    std::uint8_t &count = counts[std::size_t(k)];
    std::uint32_t &where = countAt[std::size_t(k)];
    frames.push_back(word(RestoreCount, std::uint32_t(k) << 2 | count, where));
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

// Whether the state failed here before, in this attempt or an earlier one of this page;
// records the visit otherwise. A position past the window's end cannot be remembered: the
// walk gives up.
bool Backtracker::failedBefore(std::int32_t state, std::uint32_t at)
{
    if (at < windowBase || at - windowBase >= windowLength) {
        tooFar = true;
        return true;
    }
    const std::size_t bit =
        std::size_t(memoRow[std::size_t(state)]) * windowLength + (at - windowBase);
    std::uint64_t &wordOfBit = failed[bit >> 6];
    const std::uint64_t mask = std::uint64_t(1) << (bit & 63);
    if (wordOfBit & mask)
        return true;
    if (wordOfBit == 0)
        touch(bit >> 6);
    wordOfBit |= mask;
    noteMark(bit);
    return false;
}

// A word of `failed` written to since the window last moved. A word cleared again (the match
// path's own marks are taken back) may be listed twice: past as many entries as the window has
// words, the whole window is cleared when it moves, and no more are listed.
void Backtracker::touch(std::size_t index)
{
    if (dirtyOverflowed)
        return;
    if (dirty.size() >= windowWords()) {
        dirtyOverflowed = true;
        dirty.clear();
        return;
    }
    dirty.push_back(std::uint32_t(index));
}

std::size_t Backtracker::windowWords() const
{
    return (memoRows * windowLength + 63) / 64 + 1;
}

// Marks the repeat walked at `at` as the run reaches it there: false where it was walked
// there before (the run stops short of it, as the walk would), or lies past the window.
bool Backtracker::reachOnce(std::int32_t repeat, std::uint32_t at)
{
    return !failedBefore(repeat, at);
}

// How far a greedy run from `from` reaches the repeat: it stands at from + 1, from + 2, ... as
// long as the body takes the byte before, and stops short of a position where it was walked
// before, as the walk would. Bytes and marks are looked at together, a word of marks at a
// time, so a run costs what it covers. Where the repeat can come back to itself through its
// exit, it is marked at once where the run reaches it; otherwise when the run has failed.
std::uint32_t Backtracker::reachRun(std::int32_t repeat, std::int32_t body, std::uint32_t from)
{
    const ByteSet &bytes = program.sets[walked[std::size_t(body)].index];
    const std::size_t row = std::size_t(memoRow[std::size_t(repeat)]) * windowLength;
    std::uint32_t run = from;
    while (run < length && bytes[static_cast<unsigned char>(text[run])]) {
        const std::uint32_t offset = run + 1 - windowBase;
        if (offset >= windowLength) {
            tooFar = true;
            return from;
        }
        // The marks of the next positions, up to the word's end or the window's.
        const std::size_t bit = row + offset;
        std::uint32_t span = 64 - std::uint32_t(bit & 63);
        span = std::min(span, windowLength - offset);
        std::uint64_t marks = failed[bit >> 6] >> (bit & 63);
        if (span < 64)
            marks &= (std::uint64_t(1) << span) - 1;
        const std::uint32_t free = marks ? std::uint32_t(lowestBit(marks)) : span;
        std::uint32_t taken = 0;
        while (taken < free && run < length && bytes[static_cast<unsigned char>(text[run])]) {
            ++run;
            ++taken;
        }
        if (taken < span)
            break;
    }
    if (reentrant[std::size_t(repeat)])
        markRun(repeat, from, run);
    return run;
}

// Marks the repeat walked at from + 1 ... end, a word of bits at a time.
void Backtracker::markRun(std::int32_t repeat, std::uint32_t from, std::uint32_t end)
{
    if (end == from)
        return;
    if (attemptMarks.size() + markedRuns.size() < maxAttemptMarks)
        markedRuns.push_back({repeat, from, end});
    else
        marksOverflowed = true;
    const std::size_t row = std::size_t(memoRow[std::size_t(repeat)]) * windowLength - windowBase;
    const std::size_t stop = row + end + 1;
    for (std::size_t bit = row + from + 1, index = bit >> 6; bit < stop;
         ++index, bit = index << 6) {
        std::uint64_t mask = ~std::uint64_t(0) << (bit & 63);
        if (stop < (index + 1) << 6)
            mask &= (std::uint64_t(1) << (stop & 63)) - 1;
        if (failed[index] == 0)
            touch(index);
        failed[index] |= mask;
    }
}

Found Backtracker::searchRemembering(const Page &page, const char *input, const StartFinder &starts,
                                     Span &match, ScanBudget &budget)
{
    const auto length = std::uint32_t(page.end - page.begin);
    const auto from = std::uint32_t(input - page.begin);
    if (!remembering) {
        remembering = true;
        // A window of positions, at most 8 MiB of bits, moved on as attempts go.
        windowLength = std::uint32_t(std::min<std::size_t>(
            std::size_t(length) + 1,
            std::max<std::size_t>(1024,
                                  (std::size_t(1) << 26) / std::max<std::size_t>(memoRows, 1))));
        windowBase = from;
    }
    if (!failed) {
        // Nothing remembered yet: the window is made where the first attempt that needs it
        // begins (makeWindow), and stands at the input until then.
        windowBase = from;
    } else if (from - windowBase > windowLength / 2) {
        // Only the words written since the window last moved are cleared: the work stays
        // with the walking done.
        windowBase = from;
        if (dirtyOverflowed)
            std::fill_n(failed.get(), windowWords(), std::uint64_t(0));
        else
            for (const std::uint32_t index : dirty)
                failed[index] = 0;
        dirty.clear();
        dirtyOverflowed = false;
    } else if (anchorsSeeInput && from - windowBase < windowLength) {
        // What failed where the input now starts failed with "^" and "\b" seeing the byte
        // before it; they see none now. Everything else remembered failed, and fails again.
        for (std::size_t row = 0; row < memoRows; ++row) {
            const std::size_t bit = row * windowLength + (from - windowBase);
            failed[bit >> 6] &= ~(std::uint64_t(1) << (bit & 63));
        }
    }
    tooFar = false;
    return search(page, input, starts, match, budget);
}

// The attempt found its match: what it marked where the match ends may be on the match's own
// path, not a failure, and the next search begins there. Those marks are taken back.
void Backtracker::forgetMatchPath()
{
    if (marksOverflowed) {
        // Too many marks to list: every mark where the match ends is taken back, those of
        // earlier attempts too, which only costs them a walk again.
        for (std::size_t row = 0; row < memoRows; ++row) {
            const std::size_t bit = row * windowLength + (matchEnd - windowBase);
            failed[bit >> 6] &= ~(std::uint64_t(1) << (bit & 63));
        }
        return;
    }
    for (const std::size_t bit : attemptMarks) {
        if (windowBase + bit % windowLength == matchEnd)
            failed[bit >> 6] &= ~(std::uint64_t(1) << (bit & 63));
    }
    for (const MarkedRun &run : markedRuns) {
        if (run.from < matchEnd && matchEnd <= run.to) {
            const std::size_t bit = std::size_t(memoRow[std::size_t(run.repeat)]) * windowLength
                + (matchEnd - windowBase);
            failed[bit >> 6] &= ~(std::uint64_t(1) << (bit & 63));
        }
    }
}

// Lists a mark of this attempt, so that the match path's own can be taken back, while there are
// few enough to list.
void Backtracker::noteMark(std::size_t bit)
{
    if (attemptMarks.size() + markedRuns.size() < maxAttemptMarks)
        attemptMarks.push_back(bit);
    else
        marksOverflowed = true;
}

bool Backtracker::attempt(std::uint32_t at)
{
    frames.clear();
    levels.clear();
    attemptMarks.clear();
    markedRuns.clear();
    marksOverflowed = false;
    if (program.hasBackref)
        captureStack.assign(groups, Capture());
    std::fill(counts.begin(), counts.end(), std::uint8_t(0));

    const std::vector<State> &states = walked;
    std::int32_t s = start;
    std::uint32_t current = at;
    // Short attempts count toward the budget too: what is left over carries to the next.
    std::uint32_t &steps = stepsSinceCheck;
    for (;;) {
        if (plainBound && ++plainWalked > plainBound) {
            plainGaveUp = true;
            return false;
        }
        if (frames.full()) {
            budget->stop(ScanEnd::TooDeep);
            return false;
        }
        if (++steps >= stepsPerCheck) {
            const std::uint32_t spent = steps;
            steps = 0;
            if (budget->spend(spent))
                return false;
            // A long attempt is the simulation's to walk, in constant memory.
            if (remembering && frames.size() > maxRememberedFrames) {
                tooFar = true;
                return false;
            }
        }
        const State &state = states[std::size_t(s)];
        bool failed = false;
        if (remembering && memoRow[std::size_t(s)] >= 0) {
            const std::uint32_t offset = current - windowBase;
            if (offset >= windowLength) {
                tooFar = true;
                return false;
            }
            const std::size_t bit = std::size_t(memoRow[std::size_t(s)]) * windowLength + offset;
            std::uint64_t &bits = this->failed[bit >> 6];
            const std::uint64_t mask = std::uint64_t(1) << (bit & 63);
            failed = (bits & mask) != 0;
            if (!failed) {
                if (bits == 0)
                    touch(bit >> 6);
                bits |= mask;
                noteMark(bit);
            }
        }
        if (!failed)
            switch (state.op) {
            case Op::Match:
                if (current < length
                    && program.matches(s, static_cast<unsigned char>(text[current]))) {
                    ++current;
                    s = state.next;
                } else {
                    failed = true;
                }
                break;
            case Op::Repeat: {
                const std::int32_t body = runBody[std::size_t(s)];
                if (body >= 0) {
                    if (state.neg) {
                        frames.push_back(word(LazyRun, std::uint32_t(s), current));
                    } else {
                        std::uint32_t run = current;
                        if (remembering) {
                            run = reachRun(s, body, current);
                            if (tooFar)
                                return false;
                        } else {
                            const std::uint32_t most =
                                plainBound ? plainBound - plainWalked : ~std::uint32_t(0);
                            while (run < length && run - current < most
                                   && program.matches(body, static_cast<unsigned char>(text[run])))
                                ++run;
                            if (plainBound) {
                                if (run - current >= most) {
                                    plainGaveUp = true;
                                    return false;
                                }
                                plainWalked += run - current;
                            }
                        }
                        steps += run - current;
                        frames.push_back(run);
                        frames.push_back(std::uint64_t(current) | std::uint64_t(run) << 32);
                        frames.push_back(word(GreedyRun, std::uint32_t(s), 0));
                        current = run;
                    }
                    s = state.next;
                } else if (state.neg) {
                    frames.push_back(word(AfterLazy, std::uint32_t(s), current));
                    s = state.next;
                } else {
                    if (mayRepeat(s, current)) {
                        frames.push_back(word(AfterGreedy, std::uint32_t(s), current));
                        enterBody(s, current);
                        s = state.alt;
                    } else {
                        s = state.next;
                    }
                }
                break;
            }
            case Op::Alternative: {
                const std::int32_t choice = prepared.choiceOf[std::size_t(s)];
                if (choice < 0) {
                    frames.push_back(word(AfterAlternative, std::uint32_t(s), current));
                    s = state.alt;
                    break;
                }
                const auto [first, last] = prepared.branchesFor(
                    choice, current < length ? static_cast<unsigned char>(text[current]) : 256u);
                if (first == last) {
                    failed = true;
                    break;
                }
                if (last - first > 1) {
                    const std::uint32_t *listed =
                        prepared.choices[std::size_t(choice)].tried.data();
                    frames.push_back(std::uint64_t(first + 1 - listed));
                    frames.push_back(word(NextBranch, std::uint32_t(choice), current));
                }
                s = std::int32_t(*first);
                break;
            }
            case Op::SubexprBegin:
                if (program.referenced[state.index]) {
                    Capture &capture = captures(levels.size())[state.index];
                    frames.push_back(word(RestoreBegin, state.index, capture.first));
                    capture.first = current;
                }
                s = state.next;
                break;
            case Op::SubexprEnd:
                if (program.referenced[state.index]) {
                    Capture &capture = captures(levels.size())[state.index];
                    frames.push_back(std::uint64_t(capture.first)
                                     | std::uint64_t(capture.second) << 32);
                    frames.push_back(word(RestoreEnd, state.index, capture.matched ? 1 : 0));
                    capture.second = current;
                    capture.matched = true;
                }
                s = state.next;
                break;
            case Op::Backref: {
                const Capture &capture = captures(levels.size())[state.index];
                if (!capture.matched || capture.first == noPosition
                    || capture.first > capture.second) {
                    failed = true;
                    break;
                }
                const std::uint32_t size = capture.second - capture.first;
                if (length - current < size
                    || std::memcmp(text + capture.first, text + current, size) != 0) {
                    failed = true;
                    break;
                }
                current += size;
                s = state.next;
                break;
            }
            case Op::LineBegin:
                failed = !lineBegins(current);
                s = state.next;
                break;
            case Op::LineEnd:
                failed = current != length;
                s = state.next;
                break;
            case Op::WordBoundary:
                failed = boundaryAt(current) == state.neg;
                s = state.next;
                break;
            case Op::Lookahead: {
                // A walk of its own from here, with a copy of the groups so far and fresh counts.
                frames.push_back(word(LookaheadFrame, std::uint32_t(s), current));
                levels.push_back({frames.size() - 1, current});
                if (program.hasBackref) {
                    const std::size_t level = levels.size();
                    captureStack.resize((level + 1) * groups);
                    std::copy_n(captures(level - 1), groups, captures(level));
                }
                for (const std::int32_t k :
                     bodyCycles[std::size_t(program.lookaheadIndex[std::size_t(s)])])
                    counts[std::size_t(k)] = 0;
                s = state.alt;
                break;
            }
            case Op::Accept: {
                if (levels.empty()) {
                    matchEnd = current;
                    if (remembering)
                        forgetMatchPath();
                    return true;
                }
                // The lookahead's body matched: its groups that matched are copied out, and stay so
                // even when the walk later backtracks past the lookahead, as in the library.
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
                const std::int32_t lookahead = std::int32_t(payloadOf(frames[level.frames]));
                frames.resize(level.frames);
                current = level.begin;
                if (states[std::size_t(lookahead)].neg) {
                    failed = true;
                } else {
                    s = states[std::size_t(lookahead)].next;
                }
                break;
            }
            case Op::Dummy:
                s = state.next;
                break;
            }
        if (!failed)
            continue;

        // Back to the most recent choice that can still change.
        for (;;) {
            if (frames.empty())
                return false;
            const std::uint64_t top = frames.back();
            frames.pop_back();
            const std::uint32_t payload = payloadOf(top);
            const std::uint32_t value = valueOf(top);
            switch (kindOf(top)) {
            case AfterGreedy:
            case AfterAlternative:
                current = value;
                s = states[payload].next;
                break;
            case AfterLazy:
                current = value;
                if (!mayRepeat(std::int32_t(payload), current))
                    continue;
                enterBody(std::int32_t(payload), current);
                s = states[payload].alt;
                break;
            case RestoreCount:
                counts[payload >> 2] = std::uint8_t(payload & 3);
                countAt[payload >> 2] = value;
                continue;
            case RestoreBegin:
                captures(levels.size())[payload].first = value;
                continue;
            case RestoreEnd: {
                const std::uint64_t old = frames.back();
                frames.pop_back();
                Capture &capture = captures(levels.size())[payload];
                capture.first = std::uint32_t(old);
                capture.second = std::uint32_t(old >> 32);
                capture.matched = value != 0;
                continue;
            }
            case GreedyRun: {
                std::uint64_t &run = frames.back();
                const std::uint32_t first = std::uint32_t(run);
                std::uint32_t exit = std::uint32_t(run >> 32);
                // An exit whose next state is a byte class this byte is not in fails at once:
                // passed over without a walk.
                const std::int32_t probe = exitProbe[payload];
                bool open = false;
                while (exit > first) {
                    --exit;
                    if (probe < 0
                        || (exit < length
                            && program.matches(probe, static_cast<unsigned char>(text[exit])))) {
                        open = true;
                        break;
                    }
                }
                if (!open) {
                    frames.pop_back();
                    const auto end = std::uint32_t(frames.back());
                    frames.pop_back();
                    // Every exit failed: the repeat fails from anywhere in the run.
                    if (remembering && !reentrant[payload])
                        markRun(std::int32_t(payload), first, end);
                    continue;
                }
                run = std::uint64_t(first) | std::uint64_t(exit) << 32;
                frames.push_back(top);
                current = exit;
                s = states[payload].next;
                break;
            }
            case LazyRun: {
                const std::int32_t body = runBody[payload];
                if (value >= length
                    || !program.matches(body, static_cast<unsigned char>(text[value]))
                    || (remembering && !reachOnce(std::int32_t(payload), value + 1))) {
                    if (tooFar)
                        return false;
                    continue;
                }
                frames.push_back(word(LazyRun, payload, value + 1));
                current = value + 1;
                s = states[payload].next;
                break;
            }
            case NextBranch: {
                const auto offset = std::uint32_t(frames.back());
                frames.pop_back();
                current = value;
                const auto last =
                    prepared
                        .branchesFor(std::int32_t(payload),
                                     current < length ? static_cast<unsigned char>(text[current])
                                                      : 256u)
                        .second;
                const std::uint32_t *listed = prepared.choices[payload].tried.data();
                if (listed + offset + 1 < last) {
                    frames.push_back(offset + 1);
                    frames.push_back(top);
                }
                s = std::int32_t(listed[offset]);
                break;
            }
            case LookaheadFrame: {
                // The body found no match.
                levels.pop_back();
                if (program.hasBackref)
                    captureStack.resize((levels.size() + 1) * groups);
                current = value;
                if (!states[payload].neg)
                    continue;
                s = states[payload].next;
                break;
            }
            }
            break;
        }
    }
}

// Most attempts end within a few steps, and walking them without remembering anything saves
// more than remembering would: each is walked so first, and walked again remembering only
// once it outgrows a few steps, so that no attempt is walked in full more than twice. What is
// remembered stays true of the walks that remember nothing: a failure is one whoever finds it.
// The window's bits, made when an attempt first needs them: the attempts of many pages all end
// within a few steps, and never do.
void Backtracker::makeWindow()
{
    failed.reset(static_cast<std::uint64_t *>(std::calloc(windowWords(), sizeof(std::uint64_t))));
    if (!failed)
        throw std::bad_alloc();
}

bool Backtracker::tryPlainFirst(std::uint32_t at)
{
    remembering = false;
    plainBound = plainAttemptSteps;
    plainWalked = 0;
    plainGaveUp = false;
    const bool found = attempt(at);
    remembering = true;
    plainBound = 0;
    return found;
}

Found Backtracker::search(const Page &page, const char *input, const StartFinder &starts,
                          Span &match, ScanBudget &scanBudget)
{
    text = page.begin;
    length = std::uint32_t(page.end - page.begin);
    inputStart = std::uint32_t(input - page.begin);
    budget = &scanBudget;
    if (!cursor || cursorFinder != &starts) {
        cursor = std::make_unique<StartFinder::Cursor>(starts);
        cursorFinder = &starts;
    }
    for (StartFinder::Candidates block = cursor->next(input, input, page.end); block.first;
         block = block.last == page.end ? StartFinder::Candidates()
                                        : cursor->next(input, block.last + 1, page.end)) {
        for (const char *at = block.first; at <= block.last; ++at) {
            prevAvailable = at != input;
            const auto position = std::uint32_t(at - page.begin);
            bool found;
            if (remembering) {
                // On a page where the walks that remember nothing keep giving up, they are
                // only waste: they are no longer tried once they give up more than one time
                // in eight.
                found = false;
                plainGaveUp = true;
                if (plainGaveUpTimes <= plainFinishedTimes / 8 + 8) {
                    found = tryPlainFirst(position);
                    if (plainGaveUp)
                        ++plainGaveUpTimes;
                    else
                        ++plainFinishedTimes;
                }
                if (!found && plainGaveUp && !scanBudget.stopped()) {
                    if (!failed)
                        makeWindow();
                    found = attempt(position);
                }
            } else {
                found = attempt(position);
            }
            if (found) {
                match = {at, page.begin + matchEnd};
                return Found::Match;
            }
            if (scanBudget.stopped() || tooFar)
                return Found::Stopped;
        }
    }
    return Found::None;
}

} // namespace pagescan
