// What the matchers read off a compiled program once, before any page.
#include "program.h"

#include "positionwalk.h"

#include <algorithm>

namespace pagescan {

namespace {

// Strongly connected components of the same-step graph (Tarjan's algorithm, without
// recursion): a Repeat comes round again at one position exactly when its component has
// more than one state, or it leads to itself. Gives each state's component; `cyclic` says
// which states are on a cycle.
std::vector<std::int32_t> sameStepComponents(const std::vector<State> &states,
                                             std::vector<bool> &cyclic)
{
    const std::size_t count = states.size();
    // Up to two successors each; -1 where there is none.
    std::vector<std::int32_t> successors(2 * count, -1);
    for (std::size_t i = 0; i < count; ++i) {
        int edge = 0;
        sameStepSuccessors(
            states[i], [&](std::int32_t next) { successors[2 * i + std::size_t(edge++)] = next; });
    }
    std::vector<std::int32_t> order(count, -1);
    std::vector<std::int32_t> low(count, 0);
    std::vector<bool> onStack(count, false);
    cyclic.assign(count, false);
    std::vector<std::int32_t> componentOf(count, -1);
    std::int32_t components = 0;
    std::vector<std::int32_t> component;
    std::int32_t counter = 0;
    struct Frame {
        std::size_t state;
        std::size_t edge;
    };
    std::vector<Frame> frames;
    auto enter = [&](std::size_t v) {
        order[v] = low[v] = counter++;
        component.push_back(std::int32_t(v));
        onStack[v] = true;
        frames.push_back({v, 0});
    };
    for (std::size_t root = 0; root < count; ++root) {
        if (order[root] >= 0)
            continue;
        enter(root);
        while (!frames.empty()) {
            Frame &frame = frames.back();
            const std::size_t v = frame.state;
            if (frame.edge < 2) {
                const std::int32_t next = successors[2 * v + frame.edge++];
                if (next < 0)
                    continue;
                const auto w = std::size_t(next);
                if (w == v)
                    cyclic[v] = true;
                if (order[w] < 0)
                    enter(w);
                else if (onStack[w])
                    low[v] = std::min(low[v], order[w]);
                continue;
            }
            // Every successor seen: close the component rooted here, if any.
            if (low[v] == order[v]) {
                std::vector<std::size_t> members;
                std::size_t member;
                do {
                    member = std::size_t(component.back());
                    component.pop_back();
                    onStack[member] = false;
                    componentOf[member] = components;
                    members.push_back(member);
                } while (member != v);
                ++components;
                if (members.size() > 1) {
                    for (const std::size_t m : members)
                        cyclic[m] = true;
                }
            }
            frames.pop_back();
            if (!frames.empty()) {
                const std::size_t parent = frames.back().state;
                low[parent] = std::min(low[parent], low[v]);
            }
        }
    }
    return componentOf;
}

} // namespace

void Program::analyse()
{
    const std::size_t count = states.size();
    reachable.assign(count, false);
    forEachReached(states, {start}, AnyStep(),
                   [this](std::int32_t s) { reachable[std::size_t(s)] = true; });

    referenced.assign(groupCount, false);
    hasBackref = false;
    for (std::size_t i = 0; i < count; ++i) {
        const State &state = states[i];
        if (reachable[i] && state.op == Op::Backref && state.index < groupCount) {
            referenced[state.index] = true;
            hasBackref = true;
        }
    }

    std::vector<bool> cyclic;
    sameStepComponent = sameStepComponents(states, cyclic);
    cycleIndex.assign(count, -1);
    cycleCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (states[i].op == Op::Repeat && cyclic[i] && reachable[i])
            cycleIndex[i] = cycleCount++;
    }

    // Each lookahead's body: what its alt reaches, not entering the bodies of lookaheads inside.
    lookaheadIndex.assign(count, -1);
    lookaheads.clear();
    std::vector<std::int32_t> owner(count, -1);
    for (std::size_t i = 0; i < count; ++i) {
        if (states[i].op != Op::Lookahead || !reachable[i])
            continue;
        Lookahead lookahead;
        lookahead.state = std::int32_t(i);
        // Its alt's walk, past the inner lookaheads' bodies: they are walks of their own.
        const auto outerSteps = [](const State &state, auto &&visit) {
            if (state.op != Op::Accept)
                visit(state.next);
            if (state.op == Op::Alternative || state.op == Op::Repeat)
                visit(state.alt);
        };
        forEachReached(states, {states[i].alt}, outerSteps,
                       [&lookahead](std::int32_t s) { lookahead.body.push_back(s); });
        std::sort(lookahead.body.begin(), lookahead.body.end());
        lookaheadIndex[i] = std::int32_t(lookaheads.size());
        lookaheads.push_back(std::move(lookahead));
    }
    for (const Lookahead &lookahead : lookaheads) {
        for (const std::int32_t s : lookahead.body)
            owner[std::size_t(s)] = lookahead.state;
    }
    // Depth of nesting, to order the lookaheads innermost first.
    std::vector<int> depth(lookaheads.size(), 0);
    for (std::size_t l = 0; l < lookaheads.size(); ++l) {
        for (std::int32_t s = owner[std::size_t(lookaheads[l].state)]; s >= 0;
             s = owner[std::size_t(s)])
            ++depth[l];
    }
    std::vector<std::size_t> byDepth(lookaheads.size());
    for (std::size_t l = 0; l < byDepth.size(); ++l)
        byDepth[l] = l;
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [&depth](std::size_t a, std::size_t b) { return depth[a] > depth[b]; });
    std::vector<Lookahead> ordered;
    for (const std::size_t l : byDepth)
        ordered.push_back(std::move(lookaheads[l]));
    lookaheads = std::move(ordered);
    anyLookaheadSeesFirstAttempt = false;
    for (std::size_t l = 0; l < lookaheads.size(); ++l) {
        Lookahead &lookahead = lookaheads[l];
        lookaheadIndex[std::size_t(lookahead.state)] = std::int32_t(l);
        for (const std::int32_t s : lookahead.body) {
            const State &state = states[std::size_t(s)];
            if (seesInputStart(state.op)
                || (state.op == Op::Lookahead
                    && lookaheads[std::size_t(lookaheadIndex[std::size_t(s)])].seesFirstAttempt))
                lookahead.seesFirstAttempt = true;
        }
        anyLookaheadSeesFirstAttempt = anyLookaheadSeesFirstAttempt || lookahead.seesFirstAttempt;
    }
}

Closure ClosureWalker::of(const std::vector<std::int32_t> &from, bool firstAttempt)
{
    ++generation;
    Closure closure;
    pending.assign(from.begin(), from.end());
    while (!pending.empty()) {
        const std::int32_t s = pending.back();
        pending.pop_back();
        if (s < 0 || marks[std::size_t(s)] == generation)
            continue;
        marks[std::size_t(s)] = generation;
        const State &state = program.states[std::size_t(s)];
        switch (state.op) {
        case Op::Match:
            closure.matches.push_back(s);
            break;
        case Op::Accept:
            closure.accepts = true;
            break;
        case Op::Backref:
            closure.backref = true;
            break;
        case Op::LineBegin:
            if (firstAttempt)
                pending.push_back(state.next);
            break;
        default:
            sameStepSuccessors(state, [this](std::int32_t next) { pending.push_back(next); });
            break;
        }
    }
    std::sort(closure.matches.begin(), closure.matches.end());
    return closure;
}

bool RepeatGroups::build(const Program &program)
{
    cycleGroup.assign(std::size_t(program.cycleCount), -1);
    countWeight.assign(std::size_t(program.cycleCount), 1);
    stateGroup.assign(program.states.size(), -1);
    groupCount = 0;
    std::vector<std::int32_t> groupOfComponent(program.states.size(), -1);
    std::vector<int> members;
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        const std::int32_t repeat = program.cycleIndex[s];
        if (repeat < 0)
            continue;
        std::int32_t &group = groupOfComponent[std::size_t(program.sameStepComponent[s])];
        if (group < 0) {
            group = std::int32_t(groupCount++);
            members.push_back(0);
        }
        int &size = members[std::size_t(group)];
        if (size >= mostPerGroup)
            return false;
        cycleGroup[std::size_t(repeat)] = group;
        for (int i = 0; i < size; ++i)
            countWeight[std::size_t(repeat)] *= 3;
        ++size;
    }
    for (std::size_t s = 0; s < program.states.size(); ++s)
        stateGroup[s] = groupOfComponent[std::size_t(program.sameStepComponent[s])];
    return true;
}

} // namespace pagescan
