#ifndef ENGINE_POSITIONBITS_H
#define ENGINE_POSITIONBITS_H

// One bit per key (a state, with what else tells threads there apart) and position of a page:
// what a matcher learned of the walks it followed, for the later searches of the same page.
// Tested by tst_linearmatcher and tst_differential; the grammar fuzzer (fuzz_scan) runs every
// pattern through it.
//
// The bits cover a window of positions that moves on with the searches, as a ring: a key's row
// is made when a bit is first set in it, and every row together holds at most a bound of bits
// fixed when the memo is made, so memory never grows with the page. A bit that falls outside the
// window is not kept: what is kept must be a shortcut only, which losing costs time, never a
// result.

#include <cstdint>
#include <memory>
#include <vector>

namespace pagescan {

class PositionBits {
public:
    // For keys 0 .. keys-1 and positions 0 .. length; at most `mostBits` bits in all (the
    // window is made shorter for that, down to a floor).
    PositionBits(std::size_t keys, std::uint32_t length, std::size_t mostBits);

    bool test(std::size_t key, std::uint32_t at) const
    {
        const std::int32_t row = rowOf[key];
        if (row < 0 || at < base || at - base >= window)
            return false;
        const std::size_t bit = slot(at);
        return (rows[std::size_t(row)][bit >> 6] >> (bit & 63)) & 1;
    }
    void set(std::size_t key, std::uint32_t at) { setRange(key, at, at); }
    // Sets the bits of positions from .. to, those inside the window.
    void setRange(std::size_t key, std::uint32_t from, std::uint32_t to);
    // Every bit of `other` (of the same geometry) set here too; `other` is left empty.
    void absorb(PositionBits &other);
    // Every bit cleared.
    void clear();
    // Positions before `at` are let go, so that the window reaches further on.
    void moveTo(std::uint32_t at);
    bool empty() const { return touched.empty(); }
    // The first position the window no longer reaches.
    std::uint32_t windowEnd() const { return base + window; }
    std::uint32_t windowBase() const { return base; }

private:
    std::size_t slot(std::uint32_t at) const { return at % window; }
    std::uint64_t *rowFor(std::size_t key);

    std::uint32_t window = 0; // positions, a multiple of 64
    std::uint32_t base = 0; // the first position inside the window
    std::vector<std::int32_t> rowOf; // per key, its row or -1
    std::vector<std::unique_ptr<std::uint64_t[]>> rows;
    std::size_t mostRows = 0;
    // The words that hold a set bit, by key and word, so that clearing costs what was set.
    struct Word {
        std::uint32_t key;
        std::uint32_t index;
    };
    std::vector<Word> touched;
};

} // namespace pagescan

#endif // ENGINE_POSITIONBITS_H
