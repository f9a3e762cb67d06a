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
    const std::vector<std::int32_t> &body = lookahead.body;
    const std::size_t size = body.size();
    auto local = [&body](std::int32_t state) {
        return std::int32_t(std::lower_bound(body.begin(), body.end(), state) - body.begin());
    };

    // Predecessors at the same position, with the condition their step needs.
    std::vector<std::vector<Edge>> predecessors(size);
    std::vector<std::int32_t> matchStates;
    std::vector<std::int32_t> matchNext;
    std::int32_t accept = -1;
    for (std::size_t i = 0; i < size; ++i) {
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
        default: {
            Condition condition = Condition::None;
            if (state.op == Op::Lookahead)
                condition = Condition::Lookahead;
            else if (isCondition(state.op))
                condition = Condition::Assertion;
            predecessors[std::size_t(local(state.next))].push_back({from, condition});
            break;
        }
        }
    }
    const std::int32_t entry = local(program.states[std::size_t(lookahead.state)].alt);

    const auto length = std::uint32_t(page.end - page.begin);
    std::vector<std::uint64_t> &bits = truth[slotByAttempt(l, firstAttempt)];
    bits.assign(std::size_t(length) / 64 + 1, 0);
    std::vector<std::uint8_t> liveNext(size, 0);
    std::vector<std::uint8_t> live(size, 0);
    std::vector<std::uint8_t> liveAtStart(size, 0);
    std::vector<std::int32_t> pending;
    const auto *text = reinterpret_cast<const unsigned char *>(page.begin);
    const Assertions assertions(program, page.begin, length);

    // Marks what reaches the body's end from here, given the live Match states. With
    // `atInputStart`, the conditions are those at the lookahead's own position in a first
    // attempt, whose executor sees no byte before it.
    auto spread = [&](std::vector<std::uint8_t> &into, std::uint32_t at, bool atInputStart) {
        std::fill(into.begin(), into.end(), std::uint8_t(0));
        pending.clear();
        if (accept >= 0) {
            into[std::size_t(accept)] = 1;
            pending.push_back(accept);
        }
        for (std::size_t m = 0; m < matchStates.size(); ++m) {
            if (at < length && program.matches(body[std::size_t(matchStates[m])], text[at])
                && liveNext[std::size_t(matchNext[m])]) {
                into[std::size_t(matchStates[m])] = 1;
                pending.push_back(matchStates[m]);
            }
        }
        while (!pending.empty()) {
            const std::int32_t reached = pending.back();
            pending.pop_back();
            for (const Edge &edge : predecessors[std::size_t(reached)]) {
                if (into[std::size_t(edge.from)])
                    continue;
                const State &state = program.states[std::size_t(body[std::size_t(edge.from)])];
                bool holds = true;
                switch (edge.condition) {
                case Condition::None:
                    break;
                case Condition::Assertion:
                    holds = assertions.holds(state, at, atInputStart);
                    break;
                case Condition::Lookahead:
                    holds = this->holds(
                                program.lookaheadIndex[std::size_t(body[std::size_t(edge.from)])],
                                at, firstAttempt)
                        != state.negated();
                    break;
                }
                if (holds) {
                    into[std::size_t(edge.from)] = 1;
                    pending.push_back(edge.from);
                }
            }
        }
    };

    for (std::uint32_t at = length + 1; at-- > 0;) {
        if (budget.spend(std::uint32_t(size)))
            return false;
        spread(live, at, false);
        bool holds = live[std::size_t(entry)] != 0;
        if (firstAttempt) {
            spread(liveAtStart, at, true);
            holds = liveAtStart[std::size_t(entry)] != 0;
        }
        if (holds)
            bits[at >> 6] |= std::uint64_t(1) << (at & 63);
        std::swap(live, liveNext);
    }
    return true;
}

} // namespace pagescan
