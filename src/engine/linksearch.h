#ifndef ENGINE_LINKSEARCH_H
#define ENGINE_LINKSEARCH_H

// The link search: the successive search for the built-in link pattern, followed step by step
// in the order the library backtracks through it, at word starts only, without recursion and in
// one pass over the page.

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

// The successive search for the link pattern, with the matches of the plain one, from byte
// `from`. A link begins with a word byte that starts a word, so only there is a match tried.
template <typename Take>
void linkSearch(std::string_view text, Take &&take, std::size_t from = 0)
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    const char *inputStart = begin + from;
    const char *position = inputStart;
    while (position < end) {
        if (!isWordByte(*position)) {
            ++position;
            continue;
        }
        if (position == inputStart || !isWordByte(position[-1])) {
            if (const char *last = linkMatchEnd(position, end)) {
                take(position, last);
                position = last;
                inputStart = last;
                continue;
            }
        }
        // No link starts inside the rest of this word.
        while (position < end && isWordByte(*position))
            ++position;
    }
}

} // namespace pagescan

#endif // ENGINE_LINKSEARCH_H
