// Lookaheads for the linear matcher: one backward pass per lookahead (two where the body can
// tell the search's first attempt from the others), innermost first.
//
// Going from the page's end to its start, the pass keeps the set of body states from which the
// body's end can be reached at the position after this one, and from it finds the set at this
// position: a Match state is live where its byte is here and its next state was live one
// position on; Accept is always live; every other state is live where one of its successors
// at this position is, and its own condition ("^", "$", "\b", an inner lookahead) holds here.
#include "lookaheads.h"

#include <algorithm>

namespace pagescan {

namespace {

enum class Condition : std::uint8_t { None, Assertion, Lookahead };

struct Edge {
    std::int32_t from; // the predecessor, a body index
    Condition condition;
};

Condition conditionOf(Op op)
{
    if (op == Op::Lookahead)
        return Condition::Lookahead;
    return isCondition(op) ? Condition::Assertion : Condition::None;
}

// A lookahead's body read backwards, in body indexes: the predecessors of each state at the
// same position, with the condition their step needs; the Match states and where each goes on;
// the body's end, and where the body is entered.
struct BodyGraph {
    BodyGraph(const Program &program, const Lookahead &lookahead);

    std::vector<std::vector<Edge>> predecessors;
    std::vector<std::int32_t> matchStates;
    std::vector<std::int32_t> matchNext;
    std::int32_t accept = -1;
    std::int32_t entry = 0;
};

BodyGraph::BodyGraph(const Program &program, const Lookahead &lookahead)
    : predecessors(lookahead.body.size())
{
    const std::vector<std::int32_t> &body = lookahead.body;
    auto local = [&body](std::int32_t state) {
        return std::int32_t(std::lower_bound(body.begin(), body.end(), state) - body.begin());
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        const State &state = program.states[std::size_t(body[i])];
        const auto from = std::int32_t(i);
        switch (state.op) {
        case Op::Match:
            matchStates.push_back(from);
            matchNext.push_back(local(state.next));
            break;
        case Op::Accept:
            accept = from;
            break;
        case Op::Alternative:
        case Op::Repeat:
            predecessors[std::size_t(local(state.alt))].push_back({from, Condition::None});
            predecessors[std::size_t(local(state.next))].push_back({from, Condition::None});
            break;
        default:
            predecessors[std::size_t(local(state.next))].push_back({from, conditionOf(state.op)});
            break;
        }
    }
    entry = local(program.states[std::size_t(lookahead.state)].alt);
}

// The body states live at one position: those from which the body's end can be reached, given
// the states live one position on. Inner lookaheads are asked of the oracles, which have them.
class LiveStates {
public:
    LiveStates(const Program &program, const Lookahead &lookahead, const BodyGraph &graph,
               const Page &page, const LookaheadOracles &inner, bool firstAttempt)
        : program(program),
          body(lookahead.body),
          graph(graph),
          text(reinterpret_cast<const unsigned char *>(page.begin)),
          length(std::uint32_t(page.end - page.begin)),
          assertions(program, page.begin, length),
          inner(inner),
          firstAttempt(firstAttempt)
    {
    }

    // Marks in `into` what is live at `at`. With `atInputStart`, the conditions are those at
    // the lookahead's own position in a first attempt, whose executor sees no byte before it.
    void spread(std::vector<std::uint8_t> &into, const std::vector<std::uint8_t> &liveNext,
                std::uint32_t at, bool atInputStart)
    {
        std::fill(into.begin(), into.end(), std::uint8_t(0));
        pending.clear();
        if (graph.accept >= 0) {
            into[std::size_t(graph.accept)] = 1;
            pending.push_back(graph.accept);
        }
        for (std::size_t m = 0; m < graph.matchStates.size(); ++m) {
            const std::int32_t state = graph.matchStates[m];
            if (at < length && program.matches(body[std::size_t(state)], text[at])
                && liveNext[std::size_t(graph.matchNext[m])]) {
                into[std::size_t(state)] = 1;
                pending.push_back(state);
            }
        }
        while (!pending.empty()) {
            const std::int32_t reached = pending.back();
            pending.pop_back();
            for (const Edge &edge : graph.predecessors[std::size_t(reached)]) {
                if (!into[std::size_t(edge.from)] && stepHolds(edge, at, atInputStart)) {
                    into[std::size_t(edge.from)] = 1;
                    pending.push_back(edge.from);
                }
            }
        }
    }

private:
    bool stepHolds(const Edge &edge, std::uint32_t at, bool atInputStart) const
    {
        const std::int32_t index = body[std::size_t(edge.from)];
        const State &state = program.states[std::size_t(index)];
        switch (edge.condition) {
        case Condition::None:
            return true;
        case Condition::Assertion:
            return assertions.holds(state, at, atInputStart);
        case Condition::Lookahead:
            return inner.holds(program.lookaheadIndex[std::size_t(index)], at, firstAttempt)
                != state.negated();
        }
        return true;
    }

    const Program &program;
    const std::vector<std::int32_t> &body;
    const BodyGraph &graph;
    const unsigned char *text;
    const std::uint32_t length;
    const Assertions assertions;
    const LookaheadOracles &inner;
    const bool firstAttempt;
    std::vector<std::int32_t> pending;
};

} // namespace

LookaheadOracles::LookaheadOracles(const Program &program, const Page &page)
    : program(program), page(page), truth(program.lookaheads.size() * 2)
{
}

bool LookaheadOracles::prepare(ScanBudget &budget)
{
    for (std::size_t l = 0; l < program.lookaheads.size(); ++l) {
        if (!pass(l, false, budget))
            return false;
        if (program.lookaheads[l].seesFirstAttempt) {
            if (!pass(l, true, budget))
                return false;
        } else {
            truth[slotByAttempt(l, true)] = truth[slotByAttempt(l, false)];
        }
    }
    return true;
}

bool LookaheadOracles::pass(std::size_t l, bool firstAttempt, ScanBudget &budget)
{
    const Lookahead &lookahead = program.lookaheads[l];
    const BodyGraph graph(program, lookahead);
    LiveStates states(program, lookahead, graph, page, *this, firstAttempt);
    const std::size_t size = lookahead.body.size();
    std::vector<std::uint8_t> liveNext(size, 0);
    std::vector<std::uint8_t> live(size, 0);
    std::vector<std::uint8_t> liveAtStart(size, 0);

    const auto length = std::uint32_t(page.end - page.begin);
    std::vector<std::uint64_t> &bits = truth[slotByAttempt(l, firstAttempt)];
    bits.assign(std::size_t(length) / 64 + 1, 0);
    for (std::uint32_t at = length + 1; at-- > 0;) {
        if (budget.spend(std::uint32_t(size)))
            return false;
        states.spread(live, liveNext, at, false);
        bool holds = live[std::size_t(graph.entry)] != 0;
        if (firstAttempt) {
            states.spread(liveAtStart, liveNext, at, true);
            holds = liveAtStart[std::size_t(graph.entry)] != 0;
        }
        if (holds)
            bits[at >> 6] |= std::uint64_t(1) << (at & 63);
        std::swap(live, liveNext);
    }
    return true;
}

} // namespace pagescan
