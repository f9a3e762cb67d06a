/*
 * Keeps one bit per key and page position in a ring of 64-bit words, where a position sits in the
 * slot of its remainder by the window. A key gets its row when a bit is first set for it, and each
 * word that turns nonzero is noted in a list. Absorbing, clearing and moving on go through that
 * list and not through the rows. So the list has to name every nonzero word once: a word it missed
 * would keep old bits, which would later answer for another position.
 */
#include "positionbits.h"

#include <algorithm>

namespace pagescan {

PositionBits::PositionBits(std::size_t keys, std::uint32_t length, std::size_t mostBits)
    : rowOf(keys, -1)
{
    // With 2^27 bits and 4096 keys an even share is 32,768 positions, so the floor of 65,536
    // applies; the cap on rows then keeps the total within the bound.
    const std::size_t perKey =
        std::max<std::size_t>(shortestDeathWindow, mostBits / std::max<std::size_t>(keys, 1));
    const std::size_t positions = std::min<std::size_t>(std::size_t(length) + 1, perKey);
    // Rounded up to whole words: length 100 means 101 positions and a window of 128.
    window = std::uint32_t((positions + 63) / 64 * 64);
    // Rows are made as keys are first set; never more than the bound allows.
    mostRows = std::max<std::size_t>(1, mostBits / window);
}

std::uint64_t *PositionBits::rowFor(std::size_t key)
{
    std::int32_t &row = rowOf[key];
    if (row < 0) {
        if (rows.size() >= mostRows)
            return nullptr;
        // The row starts zeroed, so none of its words belongs in the touched list yet.
        row = std::int32_t(rows.size());
        rows.emplace_back(new std::uint64_t[window / 64]());
    }
    return rows[std::size_t(row)].get();
}

void PositionBits::setRange(std::size_t key, std::uint32_t from, std::uint32_t to)
{
    from = std::max(from, base);
    if (to - base >= window)
        to = base + window - 1;
    if (from > to || to < base)
        return;
    std::uint64_t *row = rowFor(key);
    if (!row)
        return;
    for (std::uint32_t at = from; at <= to;) {
        const std::size_t bit = slot(at);
        // With a window of 128, positions 120 to 135 take bits 56 to 63 of word 1, then bits 0 to
        // 7 of word 0.
        const std::size_t index = bit >> 6;
        // Up to the word's end, the range's end, or the ring's end (which a word's end is).
        const std::uint32_t span =
            std::min<std::uint32_t>(64 - std::uint32_t(bit & 63), to - at + 1);
        // A full word is a case of its own, as shifting a 64-bit value by 64 is undefined.
        const std::uint64_t bits =
            (span == 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << span) - 1)) << (bit & 63);
        if (row[index] == 0)
            touched.push_back({std::uint32_t(key), std::uint32_t(index)});
        row[index] |= bits;
        at += span;
    }
}

void PositionBits::absorb(PositionBits &other)
{
    // Words are joined by slot, so both windows must begin at the same position.
    for (const Word &word : other.touched) {
        std::uint64_t &from = other.rows[std::size_t(other.rowOf[word.key])][word.index];
        if (from == 0)
            continue;
        if (std::uint64_t *row = rowFor(word.key)) {
            if (row[word.index] == 0)
                touched.push_back(word);
            row[word.index] |= from;
        }
        // Emptied even where no row was left to take the bits, as the word leaves the other's list
        // below.
        from = 0;
    }
    other.touched.clear();
}

void PositionBits::clear()
{
    for (const Word &word : touched)
        rows[std::size_t(rowOf[word.key])][word.index] = 0;
    touched.clear();
}

void PositionBits::moveTo(std::uint32_t at)
{
    if (at <= base)
        return;
    if (at - base >= window) {
        clear();
        base = at;
        return;
    }
    // The slots of the positions let go, base .. at-1, run on from base's slot round the ring:
    // one stretch of slots, or two where it wraps.
    const std::size_t first = slot(base);
    // With a window of 128, moving from 100 to 140 frees slots 100 to 127 and 0 to 11.
    const std::size_t end = first + (at - base);
    const std::size_t stretches[2][2] = {{first, std::min<std::size_t>(end, window)},
                                         {0, end > window ? end - window : 0}};
    std::vector<Word> kept;
    kept.reserve(touched.size());
    for (const Word &word : touched) {
        std::uint64_t &bits = rows[std::size_t(rowOf[word.key])][word.index];
        const std::size_t wordBegin = std::size_t(word.index) * 64;
        for (const auto &stretch : stretches) {
            const std::size_t from = std::max(stretch[0], wordBegin);
            const std::size_t to = std::min(stretch[1], wordBegin + 64);
            if (from >= to)
                continue;
            const std::size_t span = to - from;
            const std::uint64_t mask =
                span == 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << span) - 1);
            bits &= ~(mask << (from - wordBegin));
        }
        // A word wiped to zero leaves the list, or setting a bit in it again would list it twice.
        if (bits)
            kept.push_back(word);
    }
    touched = std::move(kept);
    base = at;
}

} // namespace pagescan
