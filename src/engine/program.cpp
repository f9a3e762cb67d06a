// What the matchers read off a compiled program once, before any page.
#include "program.h"

#include "positionwalk.h"

#include <algorithm>

namespace pagescan {

namespace {

// Strongly connected components of the same-step graph (Tarjan's algorithm, without
// recursion): a Repeat comes round again at one position exactly when its component has
// more than one state, or it leads to itself.
class SameStepComponents {
public:
    explicit SameStepComponents(const std::vector<State> &states)
        : count(states.size()),
          successors(successorsOf(states)),
          order(count, -1),
          low(count, 0),
          onStack(count, false),
          cyclic(count, false),
          componentOf(count, -1)
    {
        // Every state gets its turn as a root, reachable from the start or not, so each ends with
        // a component number that can be used as an index.
        for (std::size_t root = 0; root < count; ++root) {
            if (order[root] >= 0)
                continue;
            enter(root);
            while (!frames.empty()) {
                Frame &frame = frames.back();
                // The edge counter in the frame takes the place of a recursive call's progress:
                // both successor slots are tried, then the state is left.
                if (frame.edge < 2)
                    follow(frame);
                else
                    leave(frame.state);
            }
        }
    }

    // Declared ahead of the vectors sized by it, since members are initialised in the order of
    // their declaration.
    const std::size_t count;
    // Up to two successors each; -1 where there is none.
    const std::vector<std::int32_t> successors;
    // When each state was first entered, counting from 0; -1 until then.
    std::vector<std::int32_t> order;
    // The lowest entry number found so far that the state can get back to within the open
    // components; equal to its own when it is the root of one.
    std::vector<std::int32_t> low;
    std::vector<bool> onStack;
    // Which states are on a cycle.
    std::vector<bool> cyclic;
    // Each state's component.
    std::vector<std::int32_t> componentOf;

private:
    struct Frame {
        std::size_t state;
        std::size_t edge;
    };

    // Lays the edges out flat, state i owning slots 2i and 2i+1. A third successor would run into
    // the next state's slots.
    static std::vector<std::int32_t> successorsOf(const std::vector<State> &states)
    {
        std::vector<std::int32_t> successors(2 * states.size(), -1);
        for (std::size_t i = 0; i < states.size(); ++i) {
            int edge = 0;
            sameStepSuccessors(states[i], [&](std::int32_t next) {
                successors[2 * i + std::size_t(edge++)] = next;
            });
        }
        return successors;
    }

    void enter(std::size_t v)
    {
        order[v] = low[v] = counter++;
        component.push_back(std::int32_t(v));
        onStack[v] = true;
        frames.push_back({v, 0});
    }

    // Takes the frame's next edge; entering its end may move the frames, so `frame` is not
    // touched after.
    void follow(Frame &frame)
    {
        const std::size_t v = frame.state;
        const std::int32_t next = successors[2 * v + frame.edge++];
        if (next < 0)
            return;
        const auto w = std::size_t(next);
        // A state that leads to itself may be alone in its component, which close() does not mark,
        // so it is marked here.
        if (w == v)
            cyclic[v] = true;
        // A state not seen before gets its own frame and hands its low number back in leave(). One
        // still on the stack lowers this one at once; one in a closed component cannot lead back
        // here and is passed over.
        if (order[w] < 0)
            enter(w);
        else if (onStack[w])
            low[v] = std::min(low[v], order[w]);
    }

    // Every successor of `v` seen: close the component rooted there, if any.
    void leave(std::size_t v)
    {
        // Say state 4 leads to 5 and 5 back to 4, entered as 0 and 1. The edge back gives 5 a low
        // of 0, so 5 closes nothing and passes the 0 on; 4 has low and order both 0, and closes
        // the component of the two.
        if (low[v] == order[v])
            close(v);
        frames.pop_back();
        if (!frames.empty()) {
            const std::size_t parent = frames.back().state;
            low[parent] = std::min(low[parent], low[v]);
        }
    }

    void close(std::size_t v)
    {
        std::vector<std::size_t> members;
        std::size_t member;
        // Whatever was entered after v and is still on the stack belongs to v's component, so
        // popping down to v collects exactly its members.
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

    std::int32_t components = 0;
    std::vector<std::int32_t> component;
    std::int32_t counter = 0;
    std::vector<Frame> frames;
};

void markReachable(Program &program)
{
    program.reachable.assign(program.states.size(), false);
    forEachReached(program.states, {program.start}, AnyStep(),
                   [&program](std::int32_t s) { program.reachable[std::size_t(s)] = true; });
}

void markReferences(Program &program)
{
    program.referenced.assign(program.groupCount, false);
    program.hasBackref = false;
    for (std::size_t i = 0; i < program.states.size(); ++i) {
        const State &state = program.states[i];
        // The bound on the index keeps the write inside the vector, which has one entry per group.
        if (program.reachable[i] && state.op == Op::Backref && state.index < program.groupCount) {
            program.referenced[state.index] = true;
            program.hasBackref = true;
        }
    }
}

// The repeats that can come round again at one position, numbered.
void numberCycles(Program &program)
{
    const std::vector<State> &states = program.states;
    SameStepComponents found(states);
    program.sameStepComponent = std::move(found.componentOf);
    program.cycleIndex.assign(states.size(), -1);
    program.cycleCount = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
        // Numbers run without gaps, so they can index the visit counts. A repeat left at -1 is not
        // counted, and RepeatCounts::mayEnter lets it in freely.
        if (states[i].op == Op::Repeat && found.cyclic[i] && program.reachable[i])
            program.cycleIndex[i] = program.cycleCount++;
    }
}

// Each lookahead's body, in the order of their states: what its alt reaches, not entering the
// bodies of lookaheads inside, which are walks of their own.
std::vector<Lookahead> lookaheadBodies(Program &program)
{
    const std::vector<State> &states = program.states;
    std::vector<Lookahead> lookaheads;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i].op != Op::Lookahead || !program.reachable[i])
            continue;
        Lookahead lookahead;
        lookahead.state = std::int32_t(i);
        // A lookahead inside gives only its next here, so its own state is part of this body while
        // the states behind its alt are not. Accept ends the body.
        const auto outerSteps = [](const State &state, auto &&visit) {
            if (state.op != Op::Accept)
                visit(state.next);
            if (state.op == Op::Alternative || state.op == Op::Repeat)
                visit(state.alt);
        };
        forEachReached(states, {states[i].alt}, outerSteps,
                       [&lookahead](std::int32_t s) { lookahead.body.push_back(s); });
        std::sort(lookahead.body.begin(), lookahead.body.end());
        // A first number, in state order; numberLookaheads writes the final one once the
        // lookaheads are sorted.
        program.lookaheadIndex[i] = std::int32_t(lookaheads.size());
        lookaheads.push_back(std::move(lookahead));
    }
    return lookaheads;
}

// The lookaheads innermost first, by their depth of nesting; of one depth, in state order.
std::vector<Lookahead> innermostFirst(std::vector<Lookahead> lookaheads, std::size_t stateCount)
{
    // For each state, the lookahead whose body holds it, or -1 outside them all.
    std::vector<std::int32_t> owner(stateCount, -1);
    for (const Lookahead &lookahead : lookaheads) {
        for (const std::int32_t s : lookahead.body)
            owner[std::size_t(s)] = lookahead.state;
    }
    std::vector<int> depth(lookaheads.size(), 0);
    for (std::size_t l = 0; l < lookaheads.size(); ++l) {
        // Climbs from owner to owner and counts the steps. A lookahead in no body has depth 0, one
        // directly inside it depth 1, so the inner one is put first.
        for (std::int32_t s = owner[std::size_t(lookaheads[l].state)]; s >= 0;
             s = owner[std::size_t(s)])
            ++depth[l];
    }
    std::vector<std::size_t> byDepth(lookaheads.size());
    for (std::size_t l = 0; l < byDepth.size(); ++l)
        byDepth[l] = l;
    // Indices are sorted, not the lookaheads, because depth is looked up by the old position; the
    // stable sort keeps state order within one depth.
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [&depth](std::size_t a, std::size_t b) { return depth[a] > depth[b]; });
    std::vector<Lookahead> ordered;
    for (const std::size_t l : byDepth)
        ordered.push_back(std::move(lookaheads[l]));
    return ordered;
}

// Numbers the lookaheads in their order and notes which can tell the search's first attempt:
// a body that sees the input's start, or holds a lookahead that does, which comes before it.
void numberLookaheads(Program &program)
{
    program.anyLookaheadSeesFirstAttempt = false;
    for (std::size_t l = 0; l < program.lookaheads.size(); ++l) {
        Lookahead &lookahead = program.lookaheads[l];
        program.lookaheadIndex[std::size_t(lookahead.state)] = std::int32_t(l);
        for (const std::int32_t s : lookahead.body) {
            const State &state = program.states[std::size_t(s)];
            // A lookahead nested in this body is deeper and so came earlier in this loop: its
            // index is already the final one and its flag is settled. In another order the flag
            // read here could belong to a different lookahead.
            if (seesInputStart(state.op)
                || (state.op == Op::Lookahead
                    && program.lookaheads[std::size_t(program.lookaheadIndex[std::size_t(s)])]
                           .seesFirstAttempt))
                lookahead.seesFirstAttempt = true;
        }
        program.anyLookaheadSeesFirstAttempt =
            program.anyLookaheadSeesFirstAttempt || lookahead.seesFirstAttempt;
    }
}

} // namespace

// The order matters: the steps after the first read `reachable`, lookaheadIndex must have its size
// before lookaheadBodies writes to it, and the numbering relies on the innermost lookaheads
// standing first.
void Program::analyse()
{
    markReachable(*this);
    markReferences(*this);
    numberCycles(*this);
    lookaheadIndex.assign(states.size(), -1);
    lookaheads = innermostFirst(lookaheadBodies(*this), states.size());
    numberLookaheads(*this);
}

// Gathers everything reachable from the given states without consuming a byte. Unlike walkPosition
// it keeps no library order and counts no visits, and it goes on past Accept until nothing is
// pending.
Closure ClosureWalker::of(const std::vector<std::int32_t> &from, bool firstAttempt)
{
    // A new generation makes all earlier marks stale at once, so they need no wiping between
    // calls.
    ++generation;
    Closure closure;
    pending.assign(from.begin(), from.end());
    while (!pending.empty()) {
        const std::int32_t s = pending.back();
        pending.pop_back();
        // Negative entries stand for no state. The mark ends cycles and keeps a state listed twice
        // from being walked twice.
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
            // Only noted: the walk does not go on behind a back-reference.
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
    // The stack's order depends on the order of `from`; sorted, the list depends only on which
    // states were reached.
    std::sort(closure.matches.begin(), closure.matches.end());
    return closure;
}

// Gives each repeat a digit of its own in its group's base 3 number, which has room for counts 0
// to 2. After a false return the tables are only partly filled and must not be used.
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
        // A reference into the table, so the group made for a component's first repeat is found
        // again by its later ones.
        std::int32_t &group = groupOfComponent[std::size_t(program.sameStepComponent[s])];
        if (group < 0) {
            group = std::int32_t(groupCount++);
            members.push_back(0);
        }
        int &size = members[std::size_t(group)];
        // A digit more could push the counts beyond the bits VisitKey leaves for them beside the
        // state.
        if (size >= mostPerGroup)
            return false;
        cycleGroup[std::size_t(repeat)] = group;
        // The weight is 3 to the power of the repeats already in the group: 1, 3, 9 for the first
        // three. Counts of 2, 0 and 1 there make 2 + 0 + 9 = 11.
        for (int i = 0; i < size; ++i)
            countWeight[std::size_t(repeat)] *= 3;
        ++size;
    }
    // A pass of its own, since a state can come before the repeat that opens its component's
    // group. Components without a counted repeat stay at -1, for which keyOf gives 0.
    for (std::size_t s = 0; s < program.states.size(); ++s)
        stateGroup[s] = groupOfComponent[std::size_t(program.sameStepComponent[s])];
    return true;
}

} // namespace pagescan
