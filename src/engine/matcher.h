#ifndef ENGINE_MATCHER_H
#define ENGINE_MATCHER_H

// What the two matchers share: one std::regex_search of the successive search, over the input
// [input, end) of a page, answered with the library's match.

#include "scanbudget.h"

namespace pagescan {

struct Page {
    const char *begin;
    const char *end;
};

enum class Found : std::uint8_t {
    Match,
    None,
    // The budget stopped the search, or the program is ending.
    Stopped,
    // The matcher cannot finish this search (the walk that remembers failures reached too far
    // to remember): another must take it, with the budget untouched.
    GaveUp,
};

struct Span {
    const char *first = nullptr;
    const char *last = nullptr;
};

} // namespace pagescan

#endif // ENGINE_MATCHER_H
