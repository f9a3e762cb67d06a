#ifndef ENGINE_LINEARPROGRAM_H
#define ENGINE_LINEARPROGRAM_H

// What the linear matcher (linearmatcher.h) works out for one program before any page: the
// states its threads stand at, the closure of each whose walk at one position needs no look
// at the page, and where a lone thread or a new attempt goes on each byte.
//
// Tested by tst_linearmatcher, tst_differential and tst_compiler (which programs it takes); the
// grammar fuzzer (fuzz_scan) runs every pattern through it.

#include "positionwalk.h"
#include "program.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pagescan {

// What the linear matcher precomputes for one program.
class LinearProgram {
public:
    // nullptr for a program this matcher does not take.
    static std::unique_ptr<const LinearProgram> build(const Program &program);

    // A Match state a thread's walk reaches (it takes the byte or not), or Accept (set
    // acceptLeaf).
    struct Leaf {
        std::int32_t next;
        std::int32_t set;
    };
    // Accept, among the states a closure reaches and as both fields of its Leaf.
    static constexpr std::int32_t acceptLeaf = -1;
    // Both fields of the Leaf that ends each closure.
    static constexpr std::int32_t closureEnd = -2;
    // Where a lone thread or a new attempt goes on a byte, when that is not one state: nowhere
    // (it dies), or not that simple (more than one state, or a look at the page).
    static constexpr std::int32_t dies = -1;
    static constexpr std::int32_t manyWays = -2;
    // What is known of a thread standing at a state, before any page.
    struct Entry {
        // Where its closure (the Leafs its walk reaches, in the walk's order) begins in
        // `leaves`, when that closure needs no look at the page; -1 otherwise.
        std::int32_t leaves = -1;
        // The bytes on which a lone thread here takes the byte and stays here, nothing else
        // happening but a match ending here (an index into `staySets`); -1 for none.
        std::int32_t stays = -1;
        // Whether its closure ends in Accept.
        bool accepts = false;
        // For each byte, the one state a lone thread here goes on to (dies, or manyWays for
        // more than one), as an index into `successors`; -1 where not worked out.
        std::int32_t successors = -1;
        // For a closure that needs a look at the page: the states whose condition it may test,
        // when they are few enough for its closures to be kept per outcome.
        std::vector<std::int32_t> conditions;
        bool keepsClosures = false;
        // Whether those conditions are all "^", "$", "\b" and "\B": away from the input's start
        // and the page's end, the byte before and the byte in hand then decide the closure.
        bool decidedByNeighbours = false;
    };

    const Program &program;
    std::vector<Entry> entries; // per state
    std::vector<Leaf> leaves; // closures, each ended by {closureEnd, closureEnd}
    std::vector<ByteSet> staySets;
    std::vector<std::array<std::int32_t, 256>> successors;
    // Where a new attempt goes on to for each byte, when that does not depend on the page:
    // the one state it reaches, dies where it dies at once, manyWays where that is not so
    // simple.
    std::vector<std::int32_t> startGoesTo;
    // The repeats that can come round again at one position, by component.
    RepeatGroups groups;
    // The states a thread can stand at (the start, and right after each Match), numbered
    // densely with the attempt kinds that tell threads apart: per state, its first key, or -1.
    std::vector<std::int32_t> threadKey;
    std::size_t threadKinds = 1;
    std::size_t threadKeys = 0;

    explicit LinearProgram(const Program &program);
    ~LinearProgram();
};

} // namespace pagescan

#endif // ENGINE_LINEARPROGRAM_H
