#ifndef ENGINE_LINKSEARCH_H
#define ENGINE_LINKSEARCH_H

// The link search: the successive search for the built-in link pattern, followed step by step
// in the order the library backtracks through it, at word starts only, without recursion and in
// one pass over the page.
//
// Tested by tst_linksearch.

#include <cstddef>
#include <string_view>

namespace pagescan {

extern const char linkPattern[];

inline bool isWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the link pattern's match that starts at `position`, the start of a word, ends, or
// nullptr where none starts there.
const char *linkMatchEnd(const char *position, const char *end);

// Where the next link of the search that began at `inputStart` begins, looking from `from`:
// the start of the word before the first dot that stands between two word bytes, or of the
// scheme before that word. nullptr where no link is left.
const char *nextLinkStart(const char *inputStart, const char *from, const char *end);

// The successive search for the link pattern, with the matches of the plain one, from byte
// `from`.
template <typename Take>
void linkSearch(std::string_view text, Take &&take, std::size_t from = 0)
{
    const char *const end = text.data() + text.size();
    const char *inputStart = text.data() + from;
    while (const char *first = nextLinkStart(inputStart, inputStart, end)) {
        const char *last = linkMatchEnd(first, end);
        take(first, last);
        inputStart = last;
    }
}

} // namespace pagescan

#endif // ENGINE_LINKSEARCH_H
