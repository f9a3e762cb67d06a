#ifndef ENGINE_LITERALSEARCH_H
#define ENGINE_LITERALSEARCH_H

// A search for many literals at once (Aho and Corasick's automaton, as a table over classes of
// bytes): one pass over the page, one look-up per byte, finds where the leftmost of them begins,
// however many there are. The start-finders use it for a choice of more literals than their
// windows take. Tested by tst_startfinder and tst_differential; the grammar fuzzer (fuzz_scan) runs
// every pattern through it.

#include <cstdint>
#include <string>
#include <vector>

namespace pagescan {

class LiteralSearch {
public:
    // Literals of at most maxLength bytes, none empty.
    explicit LiteralSearch(const std::vector<std::string> &literals);
    static constexpr std::size_t maxLength = 255;

    // The leftmost position in [from, end) at which one of the literals stands whole; nullptr
    // where none does.
    const char *find(const char *from, const char *end) const;
    // The length of the shortest literal that stands at `at`; 0 where none does.
    std::size_t lengthAt(const char *at, const char *end) const;
    // Every place in [from, end) where a literal stands, overlapping ones too: `report` takes
    // the literal's index and where it ends, in the order of their ends; where several end at
    // one place, the longest first.
    template <typename Report>
    void findAll(const char *from, const char *end, Report &&report) const
    {
        walk(from, end, [&](std::int32_t state, const char *at) {
            for (std::int32_t found = literalEnding(state); found >= 0;
                 found = outputNext[std::size_t(found)])
                report(std::size_t(literalOf[std::size_t(found)]), at + 1);
            return false;
        });
    }
    // The bytes the automaton takes.
    std::size_t size() const
    {
        return table.size() * sizeof(std::int32_t)
            + depth.size() * (2 * sizeof(std::uint8_t) + 2 * sizeof(std::int32_t));
    }

private:
    // The construction's steps, in order: the byte classes, the tree of literals, then the
    // failures that make it an automaton.
    void classify(const std::vector<std::string> &literals);
    void buildTree(const std::vector<std::string> &literals);
    std::int32_t edgeOrNew(std::int32_t state, unsigned char byte);
    void linkFailures();

    // Runs the automaton over [from, end), skipping the bytes that begin no literal while it
    // stands at its root; `onState(state, at)` is told each state reached and the byte that
    // led there, and ends the walk by answering true. Returns where it ended, or nullptr.
    template <typename OnState>
    const char *walk(const char *from, const char *end, OnState &&onState) const
    {
        std::int32_t state = 0;
        for (const char *at = from; at < end; ++at) {
            if (state == 0) {
                while (at < end && !firstBytes[static_cast<unsigned char>(*at)])
                    ++at;
                if (at == end)
                    return nullptr;
            }
            state = step(state, static_cast<unsigned char>(*at));
            if (onState(state, at))
                return at;
        }
        return nullptr;
    }
    std::int32_t step(std::int32_t state, unsigned char byte) const
    {
        return table[std::size_t(state) * classes + byteClass[byte]];
    }
    // The state itself where a literal ends there, or the next state down its failures where
    // one does; -1 where none does.
    std::int32_t literalEnding(std::int32_t state) const
    {
        return literalOf[std::size_t(state)] >= 0 ? state : outputNext[std::size_t(state)];
    }

    // Bytes that no literal tells apart share a class.
    std::uint16_t byteClass[256] = {};
    std::size_t classes = 1;
    // Per state and class, the next state.
    std::vector<std::int32_t> table;
    // Per state: how deep in the tree of literals it stands; the length of the longest literal
    // that ends where it stands (0 for none); whether a literal ends at the state itself.
    std::vector<std::uint8_t> depth;
    std::vector<std::uint8_t> longestEnding;
    std::vector<bool> literalEnds;
    // Per state: the literal that ends exactly there (-1 for none); the next state down its
    // failures at which a literal ends (-1 for none).
    std::vector<std::int32_t> literalOf;
    std::vector<std::int32_t> outputNext;
    bool firstBytes[256] = {};
    std::size_t longest = 0;
};

} // namespace pagescan

#endif // ENGINE_LITERALSEARCH_H
