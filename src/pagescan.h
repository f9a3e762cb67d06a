#ifndef PAGESCAN_H
#define PAGESCAN_H

// The scanning engine behind addResults and addUrls, kept free of the window so that the
// fuzzers, the differential tests and the benchmarks can drive it directly.

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <string>

namespace pagescan {

extern const char linkPattern[];

using MatchCounts = std::map<QString, quint32>;

// Compiles a pattern text the way every pattern is compiled: UTF-8 bytes before the first NUL,
// ECMAScript grammar, no further option. Throws std::regex_error for a text the grammar rejects.
std::regex compile(const QString &pattern);

// The text a match is counted and queued under: its bytes before the first NUL, as UTF-8.
QString matchText(const char *first, const char *last);

inline bool isWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Hands over every match of the successive search in page order. Each search starts a new
// input where the previous match ended, so "^" and "\b" hold again there. An empty match is
// passed over: the next search starts one byte further on.
template <typename Take>
void successiveSearch(const std::string &text, const std::regex &expression, std::smatch &match,
                      Take &&take)
{
    auto begin = text.cbegin();
    const auto last = text.cend();
    while (std::regex_search(begin, last, match, expression)) {
        const auto first = match[0].first;
        const auto second = match[0].second;
        if (first == second) {
            if (first == last)
                return;
            begin = first + 1;
            continue;
        }
        take(&*first, &*first + (second - first));
        begin = second;
    }
}

// Whether a link can begin at `position`, the first byte of a word: its first run of word
// bytes must be followed by a dot and a word byte, or be a scheme followed by "://". A shorter
// run cannot do, since a word byte, not a dot, would follow it.
inline bool mayStartLink(const std::string &text, std::size_t position)
{
    const std::size_t size = text.size();
    std::size_t end = position;
    while (end < size && isWordByte(text[end]))
        ++end;
    if (end + 1 < size && text[end] == '.' && isWordByte(text[end + 1]))
        return true;
    if (end + 3 >= size || text.compare(end, 3, "://") != 0 || !isWordByte(text[end + 3]))
        return false;
    const std::size_t length = end - position;
    return (length == 4 && text.compare(position, 4, "http") == 0)
        || (length == 5 && text.compare(position, 5, "https") == 0)
        || (length == 3 && text.compare(position, 3, "ftp") == 0)
        || (length == 4 && text.compare(position, 4, "ftps") == 0);
}

// The successive search for the built-in link pattern, with the same matches. A link begins
// with a word byte that starts a word, so only there, and only where mayStartLink allows, is
// an anchored attempt made; the byte before it stays visible to "\b", which at such a
// position answers as at an input's start.
// The search starts at byte `from`, and each attempt's position is stored in `attempt`, so that
// a search whose attempt could not finish can go on after it.
template <typename Take>
void linkSearch(const std::string &text, const std::regex &linkExpression, std::smatch &match,
                Take &&take, std::size_t from = 0, std::atomic<std::size_t> *attempt = nullptr)
{
    const std::size_t size = text.size();
    std::size_t inputStart = from;
    std::size_t position = from;
    while (position < size) {
        if (!isWordByte(text[position])) {
            ++position;
            continue;
        }
        if ((position == inputStart || !isWordByte(text[position - 1]))
            && mayStartLink(text, position)) {
            if (attempt)
                attempt->store(position, std::memory_order_relaxed);
            const auto flags = std::regex_constants::match_continuous
                | (position > inputStart ? std::regex_constants::match_prev_avail
                                         : std::regex_constants::match_default);
            if (std::regex_search(text.cbegin() + std::ptrdiff_t(position), text.cend(), match,
                                  linkExpression, flags)
                && match[0].length() > 0) {
                const char *first = text.data() + position;
                take(first, first + match[0].length());
                position += std::size_t(match[0].length());
                inputStart = position;
                continue;
            }
        }
        // No link starts inside the rest of this word.
        while (position < size && isWordByte(text[position]))
            ++position;
    }
}

// Counts the matches of one pattern over a page, by match text.
MatchCounts countMatches(const std::string &text, const std::regex &expression);

// Runs jobs 0 to count - 1 on worker threads whose stacks are deep enough for long match
// attempts, while the caller waits. Returns, per job, an empty text when it finished, or why it
// could not (its stack ran out, memory ran out, the library threw).
QStringList runOnDeepStacks(int count, const std::function<void(int)> &job);

// The stack each worker gets; a match attempt costs a few hundred bytes of it per character.
std::size_t deepStackSize();

} // namespace pagescan

#endif // PAGESCAN_H
