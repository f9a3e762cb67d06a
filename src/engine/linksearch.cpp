// The link search. linkMatchEnd follows the link pattern as the library backtracks through it,
// with what that order implies worked out once, below; nextLinkStart finds where the next
// match begins without trying each word.
#include "linksearch.h"

#include <cstring>

namespace pagescan {

const char linkPattern[] =
    R"(\b(?:(?:http|ftp)s?:\/\/)?\w+(\.\w+)+(?:\/(?:\w+\/)*(?:\w+\.\w+)?)?\b)";

// \b(?:(?:http|ftp)s?:\/\/)?\w+(\.\w+)+(?:\/(?:\w+\/)*(?:\w+\.\w+)?)?\b, followed as the
// library backtracks through it, at a position where a word starts:
// - The scheme is taken when the bytes spell one. If no host follows it, leaving it out does
//   not help: the scheme's word is then followed by ':', where a host needs a dot.
// - The host takes its longest runs first. After it stands a byte that is neither a word byte
//   nor a dot before a word byte, so the final \b holds right there; the host is never given
//   back, and a match always exists.
// - The path, tried first: "/", then every "word/" segment, then a "word.word" file name.
//   With the file name, the final \b holds after it. Without, the \b holds after the last
//   segment's slash only before a word byte; else one segment fewer is taken, whose end meets
//   a word byte; with no segment at all the path is left out and the link ends with the host.

namespace {

const char *wordRunEnd(const char *at, const char *end)
{
    while (at < end && isWordByte(*at))
        ++at;
    return at;
}

bool spellsScheme(const char *start, std::size_t length)
{
    return (length == 4 && std::memcmp(start, "http", 4) == 0)
        || (length == 5 && std::memcmp(start, "https", 5) == 0)
        || (length == 3 && std::memcmp(start, "ftp", 3) == 0)
        || (length == 4 && std::memcmp(start, "ftps", 4) == 0);
}

} // namespace

const char *linkMatchEnd(const char *position, const char *end)
{
    const char *host = position;
    const char *firstRun = wordRunEnd(position, end);
    if (end - firstRun >= 3 && std::memcmp(firstRun, "://", 3) == 0
        && spellsScheme(position, std::size_t(firstRun - position)))
        host = firstRun + 3;

    const char *at = wordRunEnd(host, end);
    if (at == host)
        return nullptr;
    bool dotted = false;
    while (end - at >= 2 && at[0] == '.' && isWordByte(at[1])) {
        at = wordRunEnd(at + 1, end);
        dotted = true;
    }
    if (!dotted)
        return nullptr;
    const char *hostEnd = at;

    if (at == end || *at != '/')
        return hostEnd;
    const char *segment = at + 1;
    const char *lastSegment = nullptr;
    for (;;) {
        const char *runEnd = wordRunEnd(segment, end);
        if (runEnd == segment || runEnd == end || *runEnd != '/')
            break;
        lastSegment = segment;
        segment = runEnd + 1;
    }
    const char *name = wordRunEnd(segment, end);
    if (name != segment && end - name >= 2 && name[0] == '.' && isWordByte(name[1]))
        return wordRunEnd(name + 1, end);
    if (segment != end && isWordByte(*segment))
        return segment;
    return lastSegment ? lastSegment : hostEnd;
}

// Every link has a host with a dot between two word bytes, and the first such dot after the
// input's start belongs to the first link: a word start before it has no dotted host unless
// that word ends at this dot, or spells a scheme whose "://" leads to the word that does. So
// the search goes from dot to dot with memchr; the word before the dot, or the scheme before
// that word, is where the link begins. A word start is where "\b" holds at the start of the
// search's input: after a byte that is no word byte, or at the input's start.
const char *nextLinkStart(const char *inputStart, const char *from, const char *end)
{
    const char *scan = from;
    for (;;) {
        const auto *dot = static_cast<const char *>(
            scan < end ? std::memchr(scan, '.', std::size_t(end - scan)) : nullptr);
        if (!dot)
            return nullptr;
        scan = dot + 1;
        if (dot == inputStart || !isWordByte(dot[-1]) || dot + 1 == end || !isWordByte(dot[1]))
            continue;
        const char *word = dot - 1;
        while (word > inputStart && isWordByte(word[-1]))
            --word;
        if (word - inputStart >= 3 && std::memcmp(word - 3, "://", 3) == 0) {
            const char *scheme = word - 3;
            while (scheme > inputStart && isWordByte(scheme[-1]))
                --scheme;
            if (spellsScheme(scheme, std::size_t(word - 3 - scheme)))
                return scheme;
        }
        return word;
    }
}

} // namespace pagescan
