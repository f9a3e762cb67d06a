// The page scan with a pattern built from the input, checked against a plain loop of
// std::regex_search (the iterative matcher where it takes the pattern, the library where not),
// and the link search checked against the plain successive search with the link pattern over
// the same page.
//
// The pattern is not the input's bytes as they stand: a backtracking matcher takes exponential
// time on nested repeats and on repeated groups whose body can match in several ways, and a
// finding must be a fault of ours, never that. So the input chooses among pieces that cannot
// form such a pattern: single-byte atoms with at most one unbounded and two short bounded
// repeats, groups and lookaheads of literals that are never repeated, anchors, back-references.
// Literal bytes come from the input (any value, NUL and invalid UTF-8 included), so every path
// of our own code is still reached: empty matches, NUL cuts, texts that decode alike, patterns
// that do not compile.
#include "pagescan.h"

#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

// A page this long keeps the worst quadratic attempt of one unbounded repeat well under a second.
constexpr std::size_t maxPageSize = 2048;

const char *const classEscapes[] = {"\\w", "\\W", "\\d", "\\D", "\\s", "\\S"};

class Choices {
public:
    Choices(const uint8_t *data, std::size_t size) : data(data), size(size) { }
    uint8_t next()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    const uint8_t *rest() const { return data; }
    std::size_t restSize() const { return size; }

private:
    const uint8_t *data;
    std::size_t size;
};

class PatternBuilder {
public:
    explicit PatternBuilder(Choices &choices) : in(choices) { }

    std::string build()
    {
        const int pieces = in.next() % 9;
        for (int i = 0; i < pieces; ++i)
            piece();
        return pattern;
    }

private:
    void literal()
    {
        const char byte = char(in.next());
        if (std::strchr("^$\\.*+?()[]{}|/", byte) && byte != '\0')
            pattern += '\\';
        pattern += byte;
    }

    void bracketMember()
    {
        const char byte = char(in.next());
        if (byte == ']' || byte == '\\' || byte == '^' || byte == '-')
            pattern += '\\';
        pattern += byte;
    }

    void bracket()
    {
        pattern += '[';
        if (in.next() & 1)
            pattern += '^';
        const int members = 1 + in.next() % 3;
        for (int i = 0; i < members; ++i) {
            switch (in.next() % 3) {
            case 0:
                bracketMember();
                break;
            case 1: {
                // A range whose ends are in order, or the pattern would not compile.
                char low = char('0' + in.next() % 75);
                char high = char('0' + in.next() % 75);
                if (low > high)
                    std::swap(low, high);
                pattern += low;
                pattern += '-';
                pattern += high;
                break;
            }
            default:
                pattern += classEscapes[in.next() % 6];
                break;
            }
        }
        pattern += ']';
    }

    void literals(int most)
    {
        const int count = in.next() % (most + 1);
        for (int i = 0; i < count; ++i)
            literal();
    }

    void quantifier()
    {
        switch (in.next() % 8) {
        case 4:
            if (bounded < 2) {
                ++bounded;
                pattern += '?';
            }
            break;
        case 5:
            if (bounded < 2) {
                ++bounded;
                const int low = in.next() % 3;
                pattern += '{' + std::to_string(low) + ','
                    + std::to_string(low + in.next() % (3 - low)) + '}';
            }
            break;
        case 6:
        case 7:
            if (!unbounded) {
                unbounded = true;
                pattern += (in.next() & 1) ? "*" : "+";
            }
            break;
        default:
            return;
        }
        if (in.next() & 1)
            pattern += '?';
    }

    // Pieces that only the library matches (groups, lookaheads, back-references) come rarely,
    // so that most patterns are ones the iterative matcher takes and is checked on.
    void piece()
    {
        switch (in.next() % 16) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            literal();
            quantifier();
            break;
        case 6:
        case 7:
            bracket();
            quantifier();
            break;
        case 8:
            pattern += '.';
            quantifier();
            break;
        case 9:
            pattern += classEscapes[in.next() % 6];
            quantifier();
            break;
        case 10: {
            static const char *const assertions[] = {"^", "$", "\\b", "\\B"};
            pattern += assertions[in.next() % 4];
            break;
        }
        case 12:
            if (groups == 0) {
                ++groups;
                pattern += (in.next() & 1) ? "(" : "(?:";
                const int alternatives = 1 + in.next() % 3;
                for (int i = 0; i < alternatives; ++i) {
                    if (i > 0)
                        pattern += '|';
                    literals(3);
                }
                pattern += ')';
            }
            break;
        case 13:
            pattern += (in.next() & 1) ? "(?=" : "(?!";
            literals(2);
            pattern += ')';
            break;
        case 14:
            // Refers to a group that may not exist: such a pattern does not compile.
            pattern += "\\1";
            break;
        default:
            pattern += '|';
            break;
        }
    }

    Choices &in;
    std::string pattern;
    bool unbounded = false;
    int bounded = 0;
    int groups = 0;
};

// The reference: one std::regex_search after another, each remaining text a new input.
pagescan::MatchCounts plainCounts(const std::string &page, const std::regex &expression)
{
    pagescan::MatchCounts counts;
    std::string rest = page;
    std::smatch match;
    while (std::regex_search(rest, match, expression)) {
        if (match[0].length() > 0)
            ++counts[pagescan::matchText(&*match[0].first, &*match[0].first + match[0].length())];
        const std::size_t skip = std::size_t(match.position(0) + match.length(0));
        if (match[0].length() == 0) {
            if (skip >= rest.size())
                break;
            rest.erase(0, skip + 1);
        } else {
            rest.erase(0, skip);
        }
    }
    return counts;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Choices choices(data, size);
    const std::string pattern = PatternBuilder(choices).build();
    const std::string page(reinterpret_cast<const char *>(choices.rest()),
                           std::min(choices.restSize(), maxPageSize));

    static const std::regex linkExpression =
        pagescan::compile(QString::fromLatin1(pagescan::linkPattern));
    std::unique_ptr<pagescan::Pattern> compiled;
    try {
        compiled = std::make_unique<pagescan::Pattern>(
            QString::fromUtf8(pattern.data(), int(pattern.size())));
    } catch (const std::regex_error &) {
    }

    QStringList fast;
    QStringList plain;
    pagescan::MatchCounts counts;
    pagescan::MatchCounts reference;
    auto into = [](QStringList &links) {
        return [&links](const char *first, const char *last) {
            links.append(pagescan::matchText(first, last));
        };
    };
    // One job on one worker: searches spread over several threads would race on the coverage
    // counters, and the same inputs would not lead to the same runs.
    const std::vector<pagescan::JobResult> results = pagescan::runOnDeepStacks(1, [&](int) {
        pagescan::linkSearch(page, into(fast));
        pagescan::successiveSearch(page, linkExpression, into(plain));
        if (compiled) {
            counts = pagescan::countMatches(page, *compiled);
            reference = plainCounts(page, compiled->expression());
        }
    });
    if (results.front().outcome != pagescan::JobOutcome::Finished) {
        std::fprintf(stderr, "search failed: %s\n",
                     qPrintable(pagescan::describe(results.front())));
        std::abort();
    }
    if (fast != plain)
        fail("the link search differs from the plain search");
    if (counts != reference)
        fail("the counted matches differ from the plain search's");
    return 0;
}
