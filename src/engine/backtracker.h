#ifndef ENGINE_BACKTRACKER_H
#define ENGINE_BACKTRACKER_H

// The backtracker: the library's depth-first executor (bits/regex_executor.tcc) step for step,
// with its choices on a heap stack instead of the call stack. It serves the patterns that hold
// back-references, whose matches depend on what each group captured along the way, and so
// cannot be had in linear time; its time on a page is bounded by the scan budget instead, and
// the memory its choices hold by maxBacktrackingBytes, for all of a run's scans together.
//
// For patterns without back-references, lookaheads or repeats that come round again at one
// position, the same walk can remember each state and position where it failed and never walk
// it again ("bit-state" backtracking): it is then linear, and the linear matcher walks short
// attempts this way.
//
// Tested by tst_backtracker and tst_differential; the grammar fuzzer (fuzz_scan) runs every pattern
// through it.

#include "matcher.h"
#include "positionbits.h"
#include "program.h"
#include "startfinder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace pagescan {

// What the backtracker reads off a program once, for every page it scans.
class BacktrackProgram {
public:
    explicit BacktrackProgram(const Program &program);

    const Program &program;
    // The program's states, linked past the records of groups nobody reads.
    std::vector<State> walked;
    std::int32_t start = 0;
    // For each state: a Repeat whose body is one Match (groups nobody reads aside), walked as a
    // run of bytes with one frame; -1 otherwise.
    std::vector<std::int32_t> runBody;
    // For such a repeat, the Match state right after it, if any: an exit where its byte is
    // not is passed over at once.
    std::vector<std::int32_t> exitProbe;
    // For each lookahead, the counted repeats of its body, whose counts start afresh in each
    // of its walks.
    std::vector<std::vector<std::int32_t>> bodyCycles;

    // For the walk that remembers failures: per state, its row of bits, or -1 for a state with
    // one way in, which is walked once wherever its one predecessor is; how many rows; per
    // repeat walked as a run, whether its exit leads back to it; whether "^" or "\b" can tell a
    // first attempt from the others.
    std::vector<std::int32_t> memoRow;
    std::size_t memoRows = 0;
    std::vector<bool> reentrant;
    bool seesFirstAttempt = false;

    // A long choice of alternatives ("a|b|...|z", nested to the left as the library builds
    // it), walked in order, has most of its alternatives fail on their first byte: at its first
    // Alternative the walk goes straight to those whose first byte can be the one in hand.
    // Per state, its choice, or -1.
    std::vector<std::int32_t> choiceOf;
    struct Choice {
        // The alternatives, in the walk's order.
        std::vector<std::int32_t> branches;
        // Per byte (and 256 for the input's end), where its alternatives begin in `tried`,
        // and where they end (the next one's beginning).
        std::vector<std::uint32_t> begins;
        std::vector<std::uint32_t> tried;
    };
    std::vector<Choice> choices;
    // The alternatives to try with the byte in hand (256 at the end), as states.
    std::pair<const std::uint32_t *, const std::uint32_t *> branchesFor(std::int32_t choice,
                                                                        unsigned byte) const
    {
        const Choice &c = choices[std::size_t(choice)];
        return {c.tried.data() + c.begins[byte], c.tried.data() + c.begins[byte + 1]};
    }

private:
    void linkPastUnreadGroups();
    void findRuns();
    void findMemoRows();
    void findChoices();
    Choice choiceFrom(std::int32_t root, ClosureWalker &closures) const;
};

// What the walk that remembers failures remembers: one bit per state with a row and position of
// a window that moves on with the attempts, at most mostMemoBits (positionbits.h, beside the
// other window of bits and its bound), made when an attempt first needs it (the attempts of
// many pages all end within a few steps, and never do).
class FailureMemo {
public:
    void prepare(std::size_t rows, std::uint32_t length, std::uint32_t from);
    bool prepared() const { return windowLength > 0; }
    void make();
    bool made() const { return bool(bits); }
    // The input of the next search begins at `from`.
    void moveTo(std::uint32_t from, bool seesFirstAttempt);
    // Whether a position lies in the window.
    bool inWindow(std::uint32_t at) const { return at >= base && at - base < windowLength; }
    // Whether the row's state failed at `at` before; records that it is walked there now. The
    // position must lie in the window.
    bool failedBefore(std::size_t row, std::uint32_t at);
    // The first position of from .. to - 1 (within the window) where the row's state was walked
    // before; `to`, or the window's end if sooner, where none was.
    std::uint32_t nextMarked(std::size_t row, std::uint32_t from, std::uint32_t to) const;
    // Marks the row's state walked at from .. to.
    void markRange(std::size_t row, std::uint32_t from, std::uint32_t to);
    // Takes back the mark of one state, or of every state, at a position.
    void forget(std::size_t row, std::uint32_t at);
    void forgetAt(std::uint32_t at);
    std::uint32_t windowEnd() const { return base + windowLength; }

private:
    std::size_t bitOf(std::size_t row, std::uint32_t at) const
    {
        return row * windowLength + (at - base);
    }
    std::size_t words() const { return (rows * windowLength + 63) / 64 + 1; }
    void touch(std::size_t word);

    std::size_t rows = 0;
    std::uint32_t windowLength = 0;
    std::uint32_t base = 0;
    // Taken zeroed from the system, which hands out the pages as they are first written: a
    // window larger than a page of text costs only what is marked.
    struct FreeWords {
        void operator()(std::uint64_t *words) const { std::free(words); }
    };
    std::unique_ptr<std::uint64_t[], FreeWords> bits;
    // The words written to since the window last moved. A word cleared again may be listed
    // twice: past as many entries as the window has words, the whole window is cleared when it
    // moves, and no more are listed.
    std::vector<std::uint32_t> dirty;
    bool dirtyOverflowed = false;
};

class Backtracker {
public:
    // Made for one scan of one page; the program outlives it.
    explicit Backtracker(const BacktrackProgram &prepared);
    // For the tests and the fuzzers: with what the program needs, made here.
    explicit Backtracker(const Program &program);

    // One std::regex_search over [input, page.end): attempts at each start a match may have,
    // the first as the input's own start and the others with the byte before them in view.
    Found search(const Page &page, const char *input, const StartFinder &starts, Span &match,
                 ScanBudget &budget);

    // Whether the walk may remember where it failed: with no back-reference, no lookahead and
    // no repeat that comes round again at one position, a state walked at a position has the
    // same future whatever the path to it, so a second visit would fail again. Each state and
    // position is then walked once per page, and the walk is linear.
    static bool canRemember(const Program &program);
    // The walk that remembers, for such a program: the same results as search(), in time
    // proportional to the pattern times the stretch walked; Found::GaveUp (with the budget
    // untouched) where an attempt reaches too far past its start to remember.
    Found searchRemembering(const Page &page, const char *input, const StartFinder &starts,
                            Span &match, ScanBudget &budget);

    // The page's occurrences of what the start-finder looks for, found beforehand
    // (StartFinder::Occurrences); before the first search.
    void share(const StartFinder::Occurrences *occurrences) { shared = occurrences; }

    static constexpr std::size_t maxFrameWords = maxBacktrackingBytes / sizeof(std::uint64_t);

    // The scans of the backtracker strategy, on every worker of the run together, hold at most
    // maxBacktrackingBytes of choices: this one draws on that cap from now on (before its first
    // search). The walk that remembers failures keeps its own bound, far below it, and never
    // draws on it, so that no scan without back-references can be cut by another's.
    void drawOnSharedCap() { frames.drawOnSharedCap(); }
    // What the scans that draw on the cap hold now.
    static std::size_t sharedCapHeld();

private:
    Backtracker(std::unique_ptr<const BacktrackProgram> made, const BacktrackProgram *given);
    static bool takeShared(std::size_t bytes);
    static void giveBackShared(std::size_t bytes);

    struct Capture {
        std::uint32_t first = noPosition;
        std::uint32_t second = noPosition;
        bool matched = false;
    };
    struct Level {
        std::size_t frames; // where this lookahead's frame lies on the stack
        std::uint32_t begin; // where the lookahead stands
    };
    static constexpr std::uint32_t noPosition = 0xffffffffu;

    // What one attempt came to.
    enum class Attempt : std::uint8_t {
        Matched,
        Failed,
        // The budget or the cap stopped it.
        Stopped,
        // The walk without memory outgrew its bound of steps: the attempt is walked again,
        // remembering (attemptBy).
        Outgrown,
        // The walk with memory reached past its window, or grew too deep to keep: the search
        // gives up, for the simulation to take.
        GaveUp,
    };
    // What one step of the walk came to: on to the next state, back to the last choice, or an
    // end of the attempt as above.
    enum class Step : std::uint8_t { On, Back, Matched, Stopped, Outgrown, GaveUp };
    // How an attempt is walked: the first of these that applies (walkFor).
    enum class Walk : std::uint8_t {
        // Remembering nothing, bounded by the budget and the cap only: a program the walk with
        // memory cannot serve (search()).
        Plain,
        // A few steps remembering nothing, then from the start again remembering.
        PlainFirst,
        // Remembering from the start: on a page where the walks without memory keep
        // outgrowing their few steps.
        Remembering,
    };

    Attempt attempt(std::uint32_t at);
    Step checkLimits();
    Step step();
    Step stepRepeat(const State &state);
    Step stepRun(const State &state, std::int32_t body);
    Step stepChoice(std::int32_t choice);
    Step stepLookahead();
    Step stepAccept();
    void recordGroup(const State &state);
    bool backReferenceTaken(const State &state);
    Step backtrack();
    bool retryGreedyRun(std::uint64_t top);
    Step retryLazyRun(std::uint32_t repeat, std::uint32_t from);
    void nextBranch(std::uint64_t top);

    Walk walkFor() const;
    Attempt attemptBy(Walk walk, std::uint32_t at);
    Attempt attemptPlain(std::uint32_t at);
    bool attemptsOf(const StartFinder::Candidates &block, const char *input, Span &match,
                    Found &found);
    std::optional<std::uint32_t> reachRun(std::int32_t repeat, std::int32_t body,
                                          std::uint32_t from);
    void forgetMatchPath();
    void noteMark(std::int32_t state, std::uint32_t at);
    void markRun(std::int32_t repeat, std::uint32_t from, std::uint32_t end);
    bool mayRepeat(std::int32_t repeat, std::uint32_t at) const;
    void enterBody(std::int32_t repeat, std::uint32_t at);
    bool atInputStart(std::uint32_t at) const;
    Capture *captures(std::size_t level) { return &captureStack[level * groups]; }

    std::unique_ptr<const BacktrackProgram> owned;
    const BacktrackProgram &prepared;
    const Program &program;
    const std::vector<State> &walked;
    std::size_t groups;

    const char *text = nullptr;
    std::uint32_t length = 0;
    std::uint32_t inputStart = 0;
    Assertions assertions;
    ScanBudget *budget = nullptr;
    std::uint32_t stepsSinceCheck = 0;

    // Where the attempt's walk stands, and whether it is the search's first attempt, which sees
    // no byte before the input.
    std::int32_t state = 0;
    std::uint32_t current = 0;
    bool firstAttempt = false;
    std::uint32_t matchEnd = 0;

    // The choices and what to undo, as a plain stack: it is pushed and popped a few times per
    // byte the walk takes. It never holds more than maxFrameWords: a push past them is dropped
    // and the stack says it is full, which the walk checks before it reads the stack again.
    class Frames {
    public:
        Frames() = default;
        Frames(const Frames &) = delete;
        Frames &operator=(const Frames &) = delete;
        ~Frames() { giveBack(); }
        // From now on its memory is drawn from the cap every such stack of the process shares.
        void drawOnSharedCap() { shared = true; }
        void push_back(std::uint64_t word)
        {
            if (count == capacity && !grow()) {
                overflowed = true;
                return;
            }
            words[count++] = word;
        }
        std::uint64_t &back() { return words[count - 1]; }
        void pop_back() { --count; }
        bool empty() const { return count == 0; }
        std::size_t size() const { return count; }
        void clear()
        {
            count = 0;
            overflowed = false;
        }
        void resize(std::size_t size) { count = size; }
        std::uint64_t &operator[](std::size_t i) { return words[i]; }
        bool full() const { return overflowed; }

    private:
        bool grow()
        {
            if (capacity >= maxFrameWords)
                return false;
            // Grown in place where the system can (a large block is moved by remapping its
            // pages, not copied), so that no more than the cap is ever held. Not cleared: a
            // deep attempt would pay for clearing memory it overwrites.
            const std::size_t larger =
                std::min(maxFrameWords, std::max<std::size_t>(256, capacity * 2));
            const std::size_t added = (larger - capacity) * sizeof(std::uint64_t);
            if (shared && !takeShared(added))
                return false;
            auto *more = static_cast<std::uint64_t *>(
                std::realloc(words.get(), larger * sizeof(std::uint64_t)));
            if (!more) {
                if (shared)
                    giveBackShared(added);
                return false;
            }
            words.release();
            words.reset(more);
            capacity = larger;
            return true;
        }

        void giveBack()
        {
            if (shared)
                giveBackShared(capacity * sizeof(std::uint64_t));
        }

        struct Free {
            void operator()(std::uint64_t *words) const { std::free(words); }
        };
        std::unique_ptr<std::uint64_t[], Free> words;
        std::size_t count = 0;
        std::size_t capacity = 0;
        bool overflowed = false;
        bool shared = false;
    };
    Frames frames;
    std::vector<Capture> captureStack;
    std::vector<Level> levels;
    // The library's per-state count of visits at one position, for the repeats that can come
    // round again there: where and how often.
    std::vector<std::uint32_t> countAt;
    std::vector<std::uint8_t> counts;
    std::unique_ptr<StartFinder::Cursor> cursor;
    const StartFinder *cursorFinder = nullptr;
    const StartFinder::Occurrences *shared = nullptr;

    // The walk that remembers failures: whether this attempt remembers, and what it remembers.
    bool remembers = false;
    FailureMemo memo;
    // An attempt walked first without remembering: at most this many steps (0: no bound).
    std::uint32_t plainBound = 0;
    std::uint32_t plainWalked = 0;
    std::uint32_t plainOutgrownTimes = 0;
    std::uint32_t plainFinishedTimes = 0;
    // The steps such walks may still take beyond their few, and where they were last counted.
    std::uint32_t plainCredit = 0;
    std::uint32_t plainCreditAt = 0;
    // What this attempt marked: single states at positions, and runs.
    struct Mark {
        std::int32_t state;
        std::uint32_t at;
    };
    std::vector<Mark> attemptMarks;
    struct MarkedRun {
        std::int32_t repeat;
        std::uint32_t from;
        std::uint32_t to;
    };
    std::vector<MarkedRun> markedRuns;
    bool marksOverflowed = false;
};

} // namespace pagescan

#endif // ENGINE_BACKTRACKER_H
