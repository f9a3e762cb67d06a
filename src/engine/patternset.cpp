// The patterns of a run.
#include "patternset.h"

#include <QHash>

#include <algorithm>
#include <exception>
#include <unordered_map>

namespace pagescan {

namespace {

// A literal found more often than this on a page (one place in sixteen, and a few hundred
// more) is left to its patterns' own finders there: a list of its places would cost more than
// their look.
std::size_t mostOccurrences(std::size_t pageSize)
{
    // The division rounds down and the constant keeps small pages from giving up early: 1,600
    // bytes allow 356 places, 65,536 bytes allow 4,352.
    return pageSize / 16 + 256;
}

} // namespace

// Two passes: the first compiles each distinct text once and maps lines to it, the second numbers
// the literals. A stop or an invalid line returns between them, leaving the literal tables
// unfilled.
PatternSet::PatternSet(const QStringList &lines, const std::function<bool()> &stop)
{
    distinctOfLine.reserve(std::size_t(lines.size()));
    QHash<QByteArray, std::uint32_t> known;
    known.reserve(lines.size());
    for (int line = 0; line < lines.size(); ++line) {
        // The key is the bytes that get compiled, so lines differing only after a NUL share one
        // pattern. Lines a, b, a give distinctOfLine 0, 1, 0.
        QByteArray key = Pattern::patternBytes(lines.at(line));
        const auto found = known.constFind(key);
        if (found != known.constEnd()) {
            distinctOfLine.push_back(found.value());
            continue;
        }
        // Asked only before a compile, the slow step; a repeated line goes by without asking.
        if (stop && stop()) {
            wasStopped = true;
            return;
        }
        try {
            patterns.push_back(std::make_unique<const Pattern>(key));
        } catch (const std::exception &error) {
            invalid = line;
            reason = QString::fromLocal8Bit(error.what());
            return;
        }
        known.insert(key, std::uint32_t(patterns.size() - 1));
        distinctOfLine.push_back(std::uint32_t(patterns.size() - 1));
    }

    // The literals, each once, and which each pattern's finder looks for.
    std::unordered_map<std::string, std::uint32_t> ids;
    ids.reserve(patterns.size());
    std::vector<std::string> literals;
    literalsOf.resize(patterns.size());
    for (std::size_t d = 0; d < patterns.size(); ++d) {
        const StartFinder &finder = patterns[d]->finder();
        if (finder.shares() == StartFinder::Shares::Nothing)
            continue;
        std::vector<std::uint32_t> &mine = literalsOf[d];
        for (const std::string &literal : finder.sharedLiterals()) {
            if (literal.empty() || literal.size() > LiteralSearch::maxLength) {
                // One literal the shared search cannot take withdraws the whole pattern: places of
                // the remaining ones alone would miss candidates. An empty list makes lookOf
                // answer Own.
                mine.clear();
                break;
            }
            // emplace keeps an existing number, and a new one equals the index the literal is
            // about to get. Finders with {foo, bar} and {bar} get [0, 1] and [1].
            const auto [at, added] = ids.emplace(literal, std::uint32_t(literals.size()));
            if (added)
                literals.push_back(literal);
            mine.push_back(at->second);
        }
    }
    // Lengths are copied out before the move because findLiterals still needs them once
    // sharedSearch has released the strings.
    literalLength.reserve(literals.size());
    for (const std::string &literal : literals)
        literalLength.push_back(std::uint32_t(literal.size()));
    sharedLiterals = std::move(literals);
}

const LiteralSearch *PatternSet::sharedSearch() const
{
    // Built on first use, once even when several threads ask together. With no literals the
    // pointer stays null, which callers take as nothing to share.
    std::call_once(searchMade, [this] {
        if (!sharedLiterals.empty())
            search = std::make_unique<const LiteralSearch>(sharedLiterals);
        std::vector<std::string>().swap(sharedLiterals);
    });
    return search.get();
}

std::size_t PatternSet::sharedSearchBytes() const
{
    const LiteralSearch *made = sharedSearch();
    return made ? made->size() : 0;
}

std::size_t PatternSet::sharingCount() const
{
    return std::size_t(std::count_if(literalsOf.begin(), literalsOf.end(),
                                     [](const auto &mine) { return !mine.empty(); }));
}

PatternSet::PageLiterals PatternSet::findLiterals(std::string_view page,
                                                  const std::atomic<bool> *cancel) const
{
    PageLiterals found;
    found.set = this;
    const LiteralSearch *search = sharedSearch();
    if (!search)
        return found;
    found.byLiteral.resize(literalLength.size());
    found.tooMany.assign(literalLength.size(), false);
    const std::size_t most = mostOccurrences(page.size());
    const char *const begin = page.data();
    search->findAll(begin, begin + page.size(), [&](std::size_t literal, const char *end) {
        StartFinder::Occurrences &places = found.byLiteral[literal];
        if (found.tooMany[literal])
            return;
        if (places.size() >= most) {
            // The flag must outlast the list: an emptied list alone would start filling again and
            // later read as a literal absent from the page.
            found.tooMany[literal] = true;
            StartFinder::Occurrences().swap(places);
            return;
        }
        // A literal of length 3 whose end is 10 bytes in is stored as 7.
        places.push_back(std::uint32_t(end - begin) - literalLength[literal]);
    });
    // Cancelling is noticed only after the pass over the page, and the result then goes back
    // without any looks worked out.
    if (cancel && cancel->load(std::memory_order_relaxed))
        return found;
    found.looks.resize(patterns.size());
    found.merged.resize(patterns.size());
    for (std::size_t d = 0; d < patterns.size(); ++d) {
        found.looks[d] = lookOf(d, found);
        if (found.looks[d] != Look::Merged)
            continue;
        // The automaton finds literals by where they end; where they begin is the order asked.
        StartFinder::Occurrences &all = found.merged[d];
        for (const std::uint32_t literal : literalsOf[d])
            all.insert(all.end(), found.byLiteral[literal].begin(), found.byLiteral[literal].end());
        std::sort(all.begin(), all.end());
        // Literals such as "ab" and "abc" can begin at the same place, which must be tried once.
        // unique drops only neighbours, so it relies on the sort.
        all.erase(std::unique(all.begin(), all.end()), all.end());
    }
    return found;
}

PatternSet::Look PatternSet::lookOf(std::size_t distinct, const PageLiterals &found) const
{
    const std::vector<std::uint32_t> &mine = literalsOf[distinct];
    const auto any = [&](auto &&holds) { return std::any_of(mine.begin(), mine.end(), holds); };
    // Tested before emptiness, since a literal found too often has an empty list too and would
    // otherwise pass for Nowhere, losing its matches.
    if (mine.empty() || any([&](std::uint32_t literal) { return found.tooMany[literal]; }))
        return Look::Own;
    if (!any([&](std::uint32_t literal) { return !found.byLiteral[literal].empty(); }))
        return Look::Nowhere;
    // This counts the pattern's literals, not those found: with two literals and one on the page,
    // the look is still Merged.
    return mine.size() == 1 ? Look::OneLiteral : Look::Merged;
}

const StartFinder::Occurrences *PatternSet::PageLiterals::of(std::size_t distinct) const
{
    // An empty list and null differ: empty says there is no place to try, null leaves the finder
    // to look for itself. The other pointers lead into this object, so it must outlive their use.
    static const StartFinder::Occurrences none;
    switch (look(distinct)) {
    case Look::Own:
        break;
    case Look::Nowhere:
        return &none;
    case Look::OneLiteral:
        return &byLiteral[set->literalsOf[distinct].front()];
    case Look::Merged:
        return &merged[distinct];
    }
    return nullptr;
}

MatchCounts PatternSet::count(std::size_t distinct, std::string_view page,
                              const PageLiterals &literals, ScanBudget &budget) const
{
    // Returns empty counts without scanning or touching the budget. The literals must have been
    // found on this same page by this set, as the offsets mean nothing elsewhere.
    if (literals.look(distinct) == Look::Nowhere)
        return {};
    return countMatches(page, *patterns[distinct], budget, literals.of(distinct));
}

} // namespace pagescan
