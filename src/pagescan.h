#ifndef PAGESCAN_H
#define PAGESCAN_H

// The scanning engine behind addResults and addUrls: compiling patterns, the successive search,
// counting, the link search and the workers that run them. It needs Qt Core only and knows
// nothing of the window, so that the fuzzers, the differential tests and the benchmarks drive
// it directly.

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// The plain successive search, the reference every faster search is held to: every match in
// page order, each search starting a new input where the previous match ended, so "^" and "\b"
// hold again there. An empty match is passed over: the next search starts one byte further on.
template <typename Take>
void successiveSearch(std::string_view text, const std::regex &expression, Take &&take)
{
    std::cmatch match;
    const char *begin = text.data();
    const char *const last = begin + text.size();
    while (std::regex_search(begin, last, match, expression)) {
        const char *const first = match[0].first;
        const char *const second = match[0].second;
        if (first == second) {
            if (first == last)
                return;
            begin = first + 1;
            continue;
        }
        take(first, second);
        begin = second;
    }
}

// A pattern made only of pieces whose matching is proven equal to the library's, matched
// without recursion: alternatives at the top level, each a sequence of single-byte atoms
// (literal bytes, ".", escapes, bracket expressions) with greedy or lazy repeats, and the
// assertions "^", "$", "\b" and "\B". Each atom's bytes are read off the library itself, so
// that classes, ranges and escapes mean exactly what they mean there.
class Program;

// A pattern ready to scan pages: the library's compiled expression, and a Program where the
// pattern lies within what Program matches.
class Pattern {
public:
    // Throws std::regex_error for a text the grammar rejects.
    explicit Pattern(const QString &text);
    ~Pattern();
    Pattern(Pattern &&) noexcept;
    Pattern &operator=(Pattern &&) noexcept;

    const std::regex &expression() const { return regex; }
    // Whether the pattern is matched without the library, and so without a deep stack.
    bool isAccelerated() const { return program != nullptr; }

    // The successive search, with the matches of the plain one.
    template <typename Take>
    void search(std::string_view text, Take &&take) const
    {
        if (!program) {
            successiveSearch(text, regex, take);
            return;
        }
        using Callable = std::remove_reference_t<Take>;
        searchWithoutLibrary(
            text,
            [](void *context, const char *first, const char *last) {
                (*static_cast<Callable *>(context))(first, last);
            },
            const_cast<void *>(static_cast<const void *>(&take)));
    }

private:
    void searchWithoutLibrary(std::string_view text,
                              void (*take)(void *, const char *, const char *),
                              void *context) const;

    std::regex regex;
    std::unique_ptr<const Program> program;
};

// Counts the matches of one pattern over a page, by match text.
MatchCounts countMatches(std::string_view text, const Pattern &pattern);

// Where the link pattern's match that starts at `position`, the start of a word, ends, or
// nullptr where none starts there. Follows the pattern's backtracking order step by step,
// without recursion.
const char *linkMatchEnd(const char *position, const char *end);

// The successive search for the built-in link pattern, with the same matches, from byte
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

// How a job on a worker ended.
enum class JobOutcome : std::uint8_t {
    Finished,
    OutOfStack, // the library's recursion ran past the worker's stack
    Threw, // the library threw (memory, its own limits); JobResult::detail says what
    NotStarted, // no worker thread could be started
};

struct JobResult {
    JobOutcome outcome = JobOutcome::NotStarted;
    QString detail;
};

// Says in a few words why a job did not finish, for a warning.
QString describe(const JobResult &result);

// Runs jobs 0 to count - 1 on the persistent workers, whose stacks are deep enough for the
// library's long match attempts, and waits for them.
std::vector<JobResult> runOnDeepStacks(int count, const std::function<void(int)> &job);

// Starts jobs 0 to count - 1 on the workers and returns at once; `done` runs on the last
// worker to finish, with every job's result.
void startOnDeepStacks(int count, std::function<void(int)> job,
                       std::function<void(std::vector<JobResult>)> done);

// The stack each worker gets; a match attempt of the library costs a few hundred bytes of it
// per character.
std::size_t deepStackSize();

// Ends the idle workers and waits for them, for an orderly exit. Returns false, and stops
// nothing, while a job still runs: a scan of the library cannot be stopped, so a program that
// ends then leaves without waiting for it.
bool stopWorkers();

} // namespace pagescan

#endif // PAGESCAN_H
