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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pagescan {

// What the matchers remember of a page's walks, bit by bit over a window of positions, holds at
// most these, whatever the page: together they are what a scan holds beyond the page for what
// it remembers. The bits and the shortest windows (a shorter one would be let go too often to
// be worth its keeping), for each of the two windows there are:
// - the linear matcher's threads known to die, here, and as much again for those seen dying in
//   the search at hand: 16 MiB each, over at least 65,536 positions;
// - the backtracker's failures, in the walk that remembers them (FailureMemo, backtracker.h):
//   8 MiB, over at least 1,024 positions.
// Two windows, not one: the memo is the walk's innermost test, asked at almost every step, in
// one block of all its rows, taken zeroed from the system and restarted whole as the input
// moves on; here few keys of many are ever set, so rows are made as they are, in a ring that
// keeps what it still reaches. And two bounds: one number for both moves the peak memory of
// shapes under Speed (bench_shapes), one way or the other.
constexpr std::size_t maxDeathBits = std::size_t(1) << 27;
constexpr std::uint32_t shortestDeathWindow = 1u << 16;
constexpr std::size_t mostMemoBits = std::size_t(1) << 26;
constexpr std::size_t shortestMemoWindow = 1024;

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
