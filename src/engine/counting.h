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
MatchCounts countMatches(std::string_view text, const Pattern &pattern, ScanBudget &budget);
MatchCounts countMatches(std::string_view text, const Pattern &pattern);

} // namespace pagescan

#endif // ENGINE_COUNTING_H
