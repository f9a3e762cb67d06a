#ifndef ENGINE_POSITIONWALK_H
#define ENGINE_POSITIONWALK_H

// The library's walk at one position, written once: its _M_dfs through every state that consumes
// no byte, with _M_rep_once_more's count of visits to each repeat whose body matched empty. The
// linear matcher's closures, its bound on one position's work and its walks at a position of a
// page are all this walk, told what holds there. Tested by tst_linearmatcher and
// tst_differential.
//
// - Order: an Alternative tries its left side (alt) before its right (next); a greedy Repeat its
//   body (alt) before its exit (next), a lazy one its exit first and its body after that whole
//   walk has come back.
// - A repeat that can come round again at one position is entered at most twice there.
// - A state reached again with the same counts is not walked again: its walk would meet nothing
//   new. Only the counts of repeats in the state's own component of the same-step graph can tell
//   two such walks apart (program.h), so those alone are its key.

#include "program.h"

#include <cstdint>
#include <vector>

namespace pagescan {

// The repeats that can come round again at one position, grouped by their component of the
// same-step graph: per repeat (by cycle index) its group and its weight there, a power of 3; per
// state, the group of its component, or -1.
struct RepeatGroups {
    // A group's counts are one number in base 3, and stand beside the state in a visit's key.
    static constexpr int mostPerGroup = 29;

    std::vector<std::int32_t> cycleGroup;
    std::vector<std::uint64_t> countWeight;
    std::vector<std::int32_t> stateGroup;
    std::size_t groupCount = 0;

    // False where one component holds more repeats than its key can count.
    bool build(const Program &program);
};

// The count of visits at one position of each repeat that can come round again, and per group one
// number of them in base 3: with a state, that number says what a walk from the state can still
// do.
class RepeatCounts {
public:
    explicit RepeatCounts(const RepeatGroups &groups)
        : groups(groups), counts(groups.cycleGroup.size(), 0), keys(groups.groupCount, 0)
    {
    }
    std::uint8_t count(std::int32_t repeat) const { return counts[std::size_t(repeat)]; }
    bool mayEnter(std::int32_t repeat) const { return repeat < 0 || mayEnterAgain(count(repeat)); }
    void set(std::int32_t repeat, std::uint8_t value)
    {
        std::uint8_t &count = counts[std::size_t(repeat)];
        std::uint64_t &key = keys[std::size_t(groups.cycleGroup[std::size_t(repeat)])];
        const std::uint64_t weight = groups.countWeight[std::size_t(repeat)];
        key = key - count * weight + value * weight;
        count = value;
    }
    std::uint64_t keyOf(std::int32_t state) const
    {
        const std::int32_t group = groups.stateGroup[std::size_t(state)];
        return group < 0 ? 0 : keys[std::size_t(group)];
    }
    void reset()
    {
        std::fill(counts.begin(), counts.end(), std::uint8_t(0));
        std::fill(keys.begin(), keys.end(), std::uint64_t(0));
    }

private:
    const RepeatGroups &groups;
    std::vector<std::uint8_t> counts;
    std::vector<std::uint64_t> keys;
};

// 3 to the power of `n`.
constexpr std::uint64_t powerOfThree(int n)
{
    return n == 0 ? 1 : 3 * powerOfThree(n - 1);
}

// A visit's key: its group's counts, the state, and whether the walk belongs to the search's first
// attempt (which only lookaheads can tell from the others).
struct VisitKey {
    static constexpr int firstAttemptBits = 1;
    static constexpr int stateBits = 17;
    static constexpr int countShift = firstAttemptBits + stateBits;
    // The library refuses a pattern of more states than _GLIBCXX_REGEX_STATE_LIMIT (100,000).
    static constexpr std::uint64_t mostStates = std::uint64_t(1) << stateBits;
    static_assert(100000 < mostStates, "every state the library allows has a key");
    // A group's counts are below 3 to the power of its repeats.
    static_assert(powerOfThree(RepeatGroups::mostPerGroup)
                      <= (std::uint64_t(1) << (64 - countShift)),
                  "a group's counts fit beside the state");

    static std::uint64_t of(std::uint64_t counts, std::int32_t state, std::uint8_t firstAttempt)
    {
        return counts << countShift | std::uint64_t(state) << firstAttemptBits | firstAttempt;
    }
};

// One entry of the walk's stack: what to do, a state or a repeat, and a count to restore.
class WalkItem {
public:
    enum Kind : std::uint64_t {
        Visit = 0, // walk the state
        LazyOnceMore = 1, // after a lazy repeat's exit has been walked, its body once more
        Restore = 2, // the repeat's count goes back to what it was
    };
    static constexpr int kindBits = 2;
    static constexpr int payloadBits = 30;
    static_assert(VisitKey::mostStates <= (std::uint64_t(1) << payloadBits), "a state fits");

    static std::uint64_t make(Kind kind, std::int32_t payload, std::uint8_t value = 0)
    {
        return std::uint64_t(kind) | std::uint64_t(std::uint32_t(payload)) << kindBits
            | std::uint64_t(value) << (kindBits + payloadBits);
    }
    static Kind kind(std::uint64_t item) { return Kind(item & ((1u << kindBits) - 1)); }
    static std::int32_t payload(std::uint64_t item)
    {
        return std::int32_t((item >> kindBits) & ((std::uint64_t(1) << payloadBits) - 1));
    }
    static std::uint8_t value(std::uint64_t item)
    {
        return std::uint8_t(item >> (kindBits + payloadBits));
    }
};

// The walk from `from`, in the library's order. `visitor` decides what a walk at its position
// meets:
//   bool firstVisit(std::int32_t state, std::uint64_t counts) - false where the state was walked
//       already with these counts (or no more may be walked);
//   bool holds(std::int32_t state) - whether a condition ("^", "$", "\b", a lookahead) lets the
//       walk on; a back-reference never does;
//   void match(std::int32_t state) - a Match state the walk reached, in order;
//   bool accept() - the walk reached Accept: true to stop there, as the library's does.
// True where it stopped at Accept. `stack` is scratch space.
template <typename Visitor>
bool walkPosition(const Program &program, RepeatCounts &counts, std::vector<std::uint64_t> &stack,
                  std::int32_t from, Visitor &visitor)
{
    stack.clear();
    stack.push_back(WalkItem::make(WalkItem::Visit, from));
    auto enter = [&](std::int32_t repeat) {
        if (repeat < 0)
            return;
        stack.push_back(WalkItem::make(WalkItem::Restore, repeat, counts.count(repeat)));
        counts.set(repeat, std::uint8_t(counts.count(repeat) + 1));
    };
    while (!stack.empty()) {
        const std::uint64_t top = stack.back();
        stack.pop_back();
        const std::int32_t s = WalkItem::payload(top);
        switch (WalkItem::kind(top)) {
        case WalkItem::Restore:
            counts.set(s, WalkItem::value(top));
            continue;
        case WalkItem::LazyOnceMore: {
            const std::int32_t repeat = program.cycleIndex[std::size_t(s)];
            if (counts.mayEnter(repeat)) {
                enter(repeat);
                stack.push_back(
                    WalkItem::make(WalkItem::Visit, program.states[std::size_t(s)].alt));
            }
            continue;
        }
        case WalkItem::Visit:
            break;
        }
        if (!visitor.firstVisit(s, counts.keyOf(s)))
            continue;
        const State &state = program.states[std::size_t(s)];
        switch (state.op) {
        case Op::Match:
            visitor.match(s);
            break;
        case Op::Accept:
            if (visitor.accept()) {
                // The restores left on the stack are not walked: the counts start afresh.
                counts.reset();
                return true;
            }
            break;
        case Op::Alternative:
            stack.push_back(WalkItem::make(WalkItem::Visit, state.next));
            stack.push_back(WalkItem::make(WalkItem::Visit, state.alt));
            break;
        case Op::Repeat: {
            const std::int32_t repeat = program.cycleIndex[std::size_t(s)];
            if (state.lazy()) {
                stack.push_back(WalkItem::make(WalkItem::LazyOnceMore, s));
                stack.push_back(WalkItem::make(WalkItem::Visit, state.next));
            } else {
                stack.push_back(WalkItem::make(WalkItem::Visit, state.next));
                if (counts.mayEnter(repeat)) {
                    enter(repeat);
                    stack.push_back(WalkItem::make(WalkItem::Visit, state.alt));
                }
            }
            break;
        }
        case Op::Backref:
            break;
        default:
            if (!isCondition(state.op) || visitor.holds(s))
                stack.push_back(WalkItem::make(WalkItem::Visit, state.next));
            break;
        }
    }
    return false;
}

} // namespace pagescan

#endif // ENGINE_POSITIONWALK_H
