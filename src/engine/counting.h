#ifndef ENGINE_COUNTING_H
#define ENGINE_COUNTING_H

// The counting: one pattern's matches over a page, by match text, as the report lists them
// (texts in UTF-16 code unit order, each with its count).
//
// Tested by tst_counting.

#include "pattern.h"
#include "scanbudget.h"

#include <QString>

#include <map>
#include <string_view>

namespace pagescan {

using MatchCounts = std::map<QString, quint32>;

// Counts the matches found before the page ends or the budget stops the scan; the budget then
// says why.
// With `shared`, the page's occurrences of what the pattern's finder looks for (PatternSet).
MatchCounts countMatches(std::string_view text, const Pattern &pattern, ScanBudget &budget,
                         const Pattern::Occurrences *shared = nullptr);
MatchCounts countMatches(std::string_view text, const Pattern &pattern);

} // namespace pagescan

#endif // ENGINE_COUNTING_H
