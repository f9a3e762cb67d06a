#ifndef ENGINE_PROGRAM_H
#define ENGINE_PROGRAM_H

// The program a pattern compiles to: the regular-expression library's own automaton, state for
// state and in the same order (compiler.cpp builds it as the library does), and what the
// matchers read off it once: which repeats can come round again without consuming a byte,
// which groups a back-reference reads, the lookaheads and their bodies, and the ordered
// successors of every state that needs no look at the page.
//
// The library's results are those of a depth-first walk of this automaton, so the matchers walk
// the same states in the same order; a different automaton for the same language would not do,
// because the library counts repeats per state.
//
// Tested by tst_compiler and tst_differential; the grammar fuzzer (fuzz_scan) runs every pattern
// through it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pagescan {

using ByteSet = std::array<bool, 256>;

enum class Op : std::uint8_t {
    Alternative, // alt first, then next
    Repeat, // greedy: alt (once more) first, then next (out); lazy the other way round
    Backref,
    LineBegin,
    LineEnd,
    WordBoundary, // negated: "\B"
    Lookahead, // alt: the body, which ends in its own Accept; negated: "(?!"
    SubexprBegin,
    SubexprEnd,
    Dummy,
    Match, // consumes one byte of `set`
    Accept,
};

struct State {
    Op op = Op::Dummy;
    // The library's _M_neg: a lazy Repeat, "\B", a negative lookahead. Read it through lazy()
    // and negated().
    bool flag = false;
    std::int32_t next = -1;
    std::int32_t alt = -1;
    // The group of a SubexprBegin, SubexprEnd or Backref; the byte set of a Match.
    std::uint32_t index = 0;

    bool hasAlt() const { return op == Op::Alternative || op == Op::Repeat || op == Op::Lookahead; }
    bool lazy() const { return op == Op::Repeat && flag; }
    // "\B" for a WordBoundary, "(?!" for a Lookahead.
    bool negated() const { return (op == Op::WordBoundary || op == Op::Lookahead) && flag; }
};

// A state a walk passes only where the page allows it at that position: the position assertions
// ("^", "$", "\b", "\B") and the lookaheads.
constexpr bool isCondition(Op op)
{
    return op == Op::LineBegin || op == Op::LineEnd || op == Op::WordBoundary
        || op == Op::Lookahead;
}

// A position assertion whose answer depends on whether its walk stands where its input begins:
// "^" holds only there, and "\b"/"\B" see no byte before it.
constexpr bool seesInputStart(Op op)
{
    return op == Op::LineBegin || op == Op::WordBoundary;
}

// The library's _M_rep_once_more: a repeat whose body matched empty is entered at most twice at
// one position. Every walk counts its own entries and asks here.
constexpr bool mayEnterAgain(std::uint8_t entriesAtThisPosition)
{
    return entriesAtThisPosition < 2;
}

// Where a table kept per state (or per lookahead) and per kind of attempt holds the entry of
// `index`: the search's first attempt, where "^" and "\b" see the input's start, and the rest.
constexpr std::size_t slotByAttempt(std::size_t index, bool firstAttempt)
{
    return index * 2 + (firstAttempt ? 1 : 0);
}

// The states a walk can go on to at the same position: every state but Match (which consumes a
// byte) and Accept. A Lookahead goes on to its next only; its body is a walk of its own. A
// back-reference may match empty text.
template <typename Visit>
void sameStepSuccessors(const State &state, Visit &&visit)
{
    switch (state.op) {
    case Op::Match:
    case Op::Accept:
        return;
    case Op::Alternative:
    case Op::Repeat:
        visit(state.alt);
        visit(state.next);
        return;
    default:
        visit(state.next);
        return;
    }
}

// Every state a state leads to, by a byte or not: its next (Accept has none) and its alt (a
// choice's left side, a repeat's body, a lookahead's body).
template <typename Visit>
void allSuccessors(const State &state, Visit &&visit)
{
    if (state.op != Op::Accept)
        visit(state.next);
    if (state.hasAlt())
        visit(state.alt);
}

// Ways to follow a state's links, for forEachReached.
struct SameStep {
    template <typename Visit>
    void operator()(const State &state, Visit &&visit) const
    {
        sameStepSuccessors(state, visit);
    }
};
struct AnyStep {
    template <typename Visit>
    void operator()(const State &state, Visit &&visit) const
    {
        allSuccessors(state, visit);
    }
};

// Each of `states` reached from `from` (those included) by the links `follow` takes, once each,
// in no particular order.
template <typename Follow, typename Visit>
void forEachReached(const std::vector<State> &states, std::vector<std::int32_t> from,
                    Follow &&follow, Visit &&visit)
{
    std::vector<bool> seen(states.size(), false);
    while (!from.empty()) {
        const std::int32_t s = from.back();
        from.pop_back();
        if (s < 0 || seen[std::size_t(s)])
            continue;
        seen[std::size_t(s)] = true;
        visit(s);
        follow(states[std::size_t(s)], [&from](std::int32_t next) { from.push_back(next); });
    }
}

struct Lookahead {
    std::int32_t state = -1; // the Lookahead state itself
    // Every state of its body, nested lookaheads' bodies excluded.
    std::vector<std::int32_t> body;
    // Whether "^", "\b" or "\B" in the body (or in a lookahead inside it) can see that the
    // search began where the lookahead stands: then its truth depends on whether the search's
    // first attempt reached it.
    bool seesFirstAttempt = false;
};

class Program {
public:
    std::vector<State> states;
    std::vector<ByteSet> sets;
    std::int32_t start = 0;
    // Groups, the whole match (group 0) included.
    std::uint32_t groupCount = 0;
    ByteSet wordBytes{};

    // Filled by analyse().
    // Whether a walk from the start can reach the state: the library leaves behind the
    // original of every counted repeat's copies, and such states are never used.
    std::vector<bool> reachable;
    bool hasBackref = false;
    // For each group, whether some back-reference reads it.
    std::vector<bool> referenced;
    // For each Repeat that a walk can reach again at the same position (its body, or the body
    // of a repeat around it, can match empty), its place among those; -1 for the others, which
    // the library's count of visits at one position never stops.
    std::vector<std::int32_t> cycleIndex;
    std::int32_t cycleCount = 0;
    // Each state's strongly connected component of the same-step graph. A walk's count of
    // visits to a repeat is not 0 only while the repeat's body is being walked, and matters
    // only where the walk can reach the repeat again: so for what a walk from a state can still
    // do, only the counts of the repeats in that state's own component matter.
    std::vector<std::int32_t> sameStepComponent;
    // Innermost first: a lookahead's body is searched only after those inside it.
    std::vector<Lookahead> lookaheads;
    // For each Lookahead state, its place in `lookaheads`; -1 for other states.
    std::vector<std::int32_t> lookaheadIndex;
    bool anyLookaheadSeesFirstAttempt = false;

    void analyse();
    bool matches(std::int32_t state, unsigned char byte) const
    {
        return sets[states[std::size_t(state)].index][byte];
    }
};

// What a walk from some states meets before it consumes a byte, every condition ("^" aside,
// where the caller says) and lookahead taken as holding: conditions only take matches away,
// so what holds of every such walk holds of every match.
struct Closure {
    std::vector<std::int32_t> matches; // the Match states, in state order
    bool accepts = false;
    bool backref = false;
};

// Walks closures one after another. Outside the search's first attempt (`firstAttempt` false) a
// "^" stops the walk: what is met then is what a match that does not begin at the input's start
// can reach. Its marks are
// kept from one walk to the next, so that a walk costs what it reaches, not the program's size.
class ClosureWalker {
public:
    explicit ClosureWalker(const Program &program)
        : program(program), marks(program.states.size(), 0)
    {
    }
    Closure of(const std::vector<std::int32_t> &from, bool firstAttempt);

private:
    const Program &program;
    std::vector<std::uint32_t> marks;
    std::uint32_t generation = 0;
    std::vector<std::int32_t> pending;
};

// Whether a position assertion holds: "^", "$", "\b" or "\B" (a LineBegin, LineEnd or
// WordBoundary state) at `at` of a page, for a walk that sees no byte before `at` where
// `atInputStart`: it stands where its input begins, as the library's search does at the start of
// each input of the successive search, in its first attempt, and its lookahead executors where
// they begin within that attempt. "$" holds only at the page's end; there is no multi-line mode.
// The one place every matcher and the lookaheads ask (RE2's Prog::EmptyFlags).
class Assertions {
public:
    Assertions(const Program &program, const char *text, std::uint32_t length)
        : word(&program.wordBytes), text(text), length(length)
    {
    }
    bool holds(const State &state, std::uint32_t at, bool atInputStart) const
    {
        switch (state.op) {
        case Op::LineBegin:
            return atInputStart;
        case Op::LineEnd:
            return at == length;
        default: {
            const bool before =
                !atInputStart && at > 0 && (*word)[static_cast<unsigned char>(text[at - 1])];
            const bool after = at < length && (*word)[static_cast<unsigned char>(text[at])];
            return (before != after) != state.negated();
        }
        }
    }

private:
    const ByteSet *word;
    const char *text;
    std::uint32_t length;
};

} // namespace pagescan

#endif // ENGINE_PROGRAM_H
