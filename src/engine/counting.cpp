// The counting. The scan's hot loop counts byte strings in a flat table of its own (open
// addressing: no allocation per distinct text, one probe for most); each distinct text is
// decoded once at the end, and texts whose bytes differ but decode alike (invalid UTF-8) are
// merged then.
#include "counting.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pagescan {

namespace {

// Decoding a text and placing it takes a fraction of a microsecond; a look at the flag between
// each batch keeps a program that is ending from waiting on a page's worth of them.
constexpr std::size_t decodedBetweenLooks = 1 << 16;

std::uint64_t hashBytes(const char *bytes, std::size_t length)
{
    std::uint64_t hash = 0x9e3779b97f4a7c15ull ^ length;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 32;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes + i, length - i);
    hash = (hash ^ tail) * 0xc4ceb9fe1a85ec53ull;
    return hash ^ (hash >> 29);
}

class TextCounts {
public:
    void add(const char *text, std::size_t length)
    {
        if (slots.empty())
            slots.resize(64);
        const std::uint64_t hash = hashBytes(text, length);
        std::size_t mask = slots.size() - 1;
        for (std::size_t i = std::size_t(hash) & mask;; i = (i + 1) & mask) {
            Slot &slot = slots[i];
            if (slot.count == 0) {
                // A copy of each distinct text, side by side with the others: a repeat is
                // compared with bytes close at hand, not with a first sighting anywhere on the
                // page, and so is every text when they are sorted.
                slot = {std::uint32_t(copies.size()), std::uint32_t(length), 1, hash};
                copies.append(text, length);
                if (++used * 2 > slots.size())
                    grow();
                return;
            }
            if (slot.hash == hash && slot.length == length
                && std::memcmp(copies.data() + slot.offset, text, length) == 0) {
                ++slot.count;
                return;
            }
        }
    }

    std::vector<std::pair<std::string_view, quint32>> distinct() const
    {
        std::vector<std::pair<std::string_view, quint32>> out;
        out.reserve(used);
        for (const Slot &slot : slots) {
            if (slot.count)
                out.emplace_back(std::string_view(copies.data() + slot.offset, slot.length),
                                 slot.count);
        }
        return out;
    }

private:
    struct Slot {
        std::uint32_t offset = 0; // into `copies`
        std::uint32_t length = 0;
        quint32 count = 0; // 0: a free slot
        std::uint64_t hash = 0;
    };

    void grow()
    {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot &slot : old) {
            if (!slot.count)
                continue;
            std::size_t i = std::size_t(slot.hash) & mask;
            while (slots[i].count)
                i = (i + 1) & mask;
            slots[i] = slot;
        }
    }

    std::vector<Slot> slots;
    std::size_t used = 0;
    std::string copies;
};

} // namespace

MatchCounts countMatches(std::string_view text, const Pattern &pattern, ScanBudget &budget,
                         const Pattern::Occurrences *shared)
{
    TextCounts byBytes;
    pattern.search(
        text,
        [&byBytes](const char *first, const char *last) {
            byBytes.add(first, qstrnlen(first, uint(last - first)));
        },
        budget, shared);
    // Nobody reads the counts of a program that is ending: sorting and decoding a million
    // distinct texts would only hold up its end.
    if (budget.cancelled())
        return {};
    std::vector<std::pair<std::string_view, quint32>> distinct = byBytes.distinct();
    std::sort(distinct.begin(), distinct.end());
    if (budget.cancelled())
        return {};
    const bool ascii = std::all_of(distinct.begin(), distinct.end(), [](const auto &entry) {
        return std::all_of(entry.first.begin(), entry.first.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    MatchCounts counts;
    std::size_t decoded = 0;
    const auto ending = [&budget, &decoded] {
        return ++decoded % decodedBetweenLooks == 0 && budget.cancelled();
    };
    if (ascii) {
        // ASCII texts sort alike as bytes and as UTF-16, and no two decode alike: each goes
        // in at the end, with no search of the map.
        for (const auto &[bytes, count] : distinct) {
            counts.emplace_hint(counts.end(), QString::fromLatin1(bytes.data(), int(bytes.size())),
                                count);
            if (ending())
                return {};
        }
        return counts;
    }
    for (const auto &[bytes, count] : distinct) {
        counts[QString::fromUtf8(bytes.data(), int(bytes.size()))] += count;
        if (ending())
            return {};
    }
    return counts;
}

MatchCounts countMatches(std::string_view text, const Pattern &pattern)
{
    ScanBudget unlimited;
    return countMatches(text, pattern, unlimited);
}

} // namespace pagescan
