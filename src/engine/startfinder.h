#ifndef ENGINE_STARTFINDER_H
#define ENGINE_STARTFINDER_H

// The start-finders: where in a page a match can begin, proven from the program before any
// page, so that the matchers skip the rest at memchr speed. Every finder gives a superset of the
// starts that matter: the leftmost start at which the library's search would find a match is
// always among them, so skipping the others never changes a result.
//
// - "^" before anything: only the input's own start.
// - A literal or a few literals every match begins with ("kettle|teapot", "<a href=\""): a
//   window over their last two bytes (for up to four, first sixteen places at a time, by
//   their first and last bytes), or memchr to the rarest byte of the only one; for more than
//   sixteen, one automaton for them all (literalsearch.h).
// - A run of a class followed by a byte outside it ("[a-z]*@", "[A-Za-z0-9._%+-]+@"): memchr
//   to that byte, then back to where its run begins. Where the pattern opens with an unbounded
//   repeat of that very class, the run's first byte is the only start worth trying in it.
// - Fixed classes at fixed offsets ("\d{3}-\d{4}"): memchr to the rarest single byte among
//   them, then a check of the others. Where they are the whole pattern, that check is the
//   match, and no matcher is needed.
// - Otherwise the bytes a match can begin with, one table look-up per byte; or every position,
//   for a pattern that can match empty.
//
// Tested by tst_startfinder and tst_differential; the grammar fuzzer (fuzz_scan) runs every pattern
// through it.

#include "literalsearch.h"
#include "program.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pagescan {

// A set of bytes in 32 bytes, where a finder keeps one for every pattern of a long list.
class ByteBits {
public:
    ByteBits() = default;
    bool operator[](std::size_t byte) const { return (words[byte >> 6] >> (byte & 63)) & 1; }
    void add(std::size_t byte) { words[byte >> 6] |= std::uint64_t(1) << (byte & 63); }
    void add(const ByteSet &set)
    {
        for (std::size_t byte = 0; byte < 256; ++byte) {
            if (set[byte])
                add(byte);
        }
    }

private:
    std::uint64_t words[4] = {};
};

class StartFinder {
public:
    explicit StartFinder(const Program &program);
    // Every position, as the library itself tries them: for measuring what the library's own
    // search of a page would cost.
    static StartFinder everywhere() { return StartFinder(); }
    // The finder of a pattern that is one literal and nothing else (no byte of it special):
    // the same as the program's would be, without the program.
    static StartFinder forLiteral(const std::string &literal);

    // Where matches of the search that began at `input` may begin, from `from` on: the first
    // such position in [from, end], and the last of the unbroken stretch of such positions
    // that follows it; first is nullptr where none can.
    struct Candidates {
        const char *first = nullptr;
        const char *last = nullptr;
    };
    Candidates next(const char *input, const char *from, const char *end) const;

    // The finder's last answer, kept for the next question: a search asks again further on as
    // its attempts move, and the next search from where its match ended; the answer may be the
    // same, with no byte looked at twice.
    // Where the literals a finder looks for (sharedLiterals) stand in a page, found for many
    // patterns at once: the positions where one begins, in order.
    using Occurrences = std::vector<std::uint32_t>;

    // What the finder looks for that a search shared by many patterns can find for it: the
    // literals every match begins with (Starts), or the literal that follows the run every match
    // begins with (Stops); none where the finder looks for anything else.
    enum class Shares : std::uint8_t { Nothing, Starts, Stops };
    Shares shares() const;
    const std::vector<std::string> &sharedLiterals() const
    {
        return shares() == Shares::Stops ? stopLiterals : literals;
    }
    // next(), from the page's occurrences of the shared literals instead of a look at the page;
    // `hint` is where in them to begin looking, and moves on with the answers.
    Candidates nextAmong(const Occurrences &occurrences, std::size_t &hint, const char *page,
                         const char *input, const char *from, const char *end) const;

    class Cursor {
    public:
        // With `shared`, the occurrences of the finder's shared literals on `page`.
        explicit Cursor(const StartFinder &finder, const Occurrences *shared = nullptr,
                        const char *page = nullptr)
            : finder(finder), shared(shared), page(page)
        {
        }
        Candidates next(const char *input, const char *from, const char *end);

    private:
        const StartFinder &finder;
        const Occurrences *shared;
        const char *page;
        std::size_t hint = 0;
        const char *askedInput = nullptr;
        const char *askedFrom = nullptr;
        Candidates answer;
    };

    // Whether the finder proves anything beyond "every position": for the tests.
    enum class Kind : std::uint8_t {
        Anywhere,
        InputStart,
        FirstByte,
        Literals,
        RunThenByte,
        FirstOfRun,
        Offsets
    };
    Kind kind() const { return how; }
    // Whether an answer depends on where the search's input begins, beyond "not before it":
    // the input's own start is the only candidate, or the first byte of a run, which the
    // input's start is wherever it stands in one.
    bool answersDependOnInput() const { return how == Kind::InputStart || how == Kind::FirstOfRun; }

    // The length of every match, where each candidate the finder gives is itself a match of
    // the library's, checked byte for byte: the pattern is a fixed row of classes and nothing
    // else. 0 otherwise.
    std::size_t matchLength() const { return wholeLength; }
    // Whether each candidate the finder gives is itself a match of the library's, as above or
    // because the pattern is a choice of literals, each of them a whole match.
    bool givesWholeMatches() const { return wholeLength > 0 || wholeLiterals; }
    // The end of the match at a candidate the finder gave, where it gives whole matches.
    const char *matchEnd(const char *at, const char *end) const;

private:
    StartFinder() = default;
    // The candidate finders of a program, in the order they are tried (startfinder.cpp).
    class Proofs;
    const char *nextByLiterals(const char *from, const char *end) const;
    Candidates nextByRun(const char *input, const char *from, const char *end) const;
    const char *nextByFirstOfRun(const char *input, const char *from, const char *end) const;
    const char *nextByOffsets(const char *from, const char *end) const;
    Candidates nextByFirstByte(const char *from, const char *end) const;

    Kind how = Kind::Anywhere;
    ByteBits firstBytes;
    int onlyFirstByte = -1;

    std::vector<std::string> literals;
    // For more literals than the windows take.
    std::shared_ptr<const LiteralSearch> search;
    std::size_t rarest = 0; // offset of the rarest byte of the only literal
    std::size_t windowLength = 0;
    std::vector<std::uint8_t> windowShifts;

    ByteBits runBytes;
    char stopByte = 0;
    // The stop byte and the literal every match goes on with after it, as one.
    std::vector<std::string> stopLiterals;

    std::size_t wholeLength = 0;
    bool wholeLiterals = false;

    std::vector<ByteSet> offsetSets;
    std::size_t anchorOffset = 0;
    char anchorByte = 0;
};

} // namespace pagescan

#endif // ENGINE_STARTFINDER_H
