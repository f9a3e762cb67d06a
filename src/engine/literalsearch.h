#ifndef ENGINE_LITERALSEARCH_H
#define ENGINE_LITERALSEARCH_H

// A search for many literals at once (Aho and Corasick's automaton, as a table over classes of
// bytes): one pass over the page, one look-up per byte, finds where the leftmost of them begins,
// however many there are. The start-finders use it for a choice of more literals than their
// windows take. Tested by tst_startfinder.

#include <cstdint>
#include <string>
#include <vector>

namespace pagescan {

class LiteralSearch {
public:
    // Literals of at most 255 bytes, none empty.
    explicit LiteralSearch(const std::vector<std::string> &literals);

    // The leftmost position in [from, end) at which one of the literals stands whole; nullptr
    // where none does.
    const char *find(const char *from, const char *end) const;
    // The length of the shortest literal that stands at `at`; 0 where none does.
    std::size_t lengthAt(const char *at, const char *end) const;
    // The bytes the table takes.
    std::size_t size() const { return table.size() * sizeof(std::int32_t); }

private:
    std::int32_t step(std::int32_t state, unsigned char byte) const
    {
        return table[std::size_t(state) * classes + byteClass[byte]];
    }

    // Bytes that no literal tells apart share a class.
    std::uint8_t byteClass[256] = {};
    std::size_t classes = 1;
    // Per state and class, the next state.
    std::vector<std::int32_t> table;
    // Per state: how deep in the tree of literals it stands; the length of the longest literal
    // that ends where it stands (0 for none); whether a literal ends at the state itself.
    std::vector<std::uint8_t> depth;
    std::vector<std::uint8_t> longestEnding;
    std::vector<bool> literalEnds;
    bool firstBytes[256] = {};
    std::size_t longest = 0;
};

} // namespace pagescan

#endif // ENGINE_LITERALSEARCH_H
