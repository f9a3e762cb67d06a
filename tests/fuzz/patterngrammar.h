#ifndef PATTERNGRAMMAR_H
#define PATTERNGRAMMAR_H

// Patterns and pages built from a stream of choices, covering the whole grammar the library
// accepts: groups of every kind, nested and repeated; alternation inside repeats; empty bodies;
// greedy and lazy repeats, stacked repeats, counted repeats; anchors and "\b" inside groups;
// back-references; lookaheads; bracket expressions with ranges, classes, equivalence classes
// and collating elements; every escape. Shared by the scan fuzzer and the differential tests.
//
// The library backtracks exponentially on nested repeats, so a generated pattern says how
// long a page its reference search is sure to finish on quickly: the more repeats are nested,
// the shorter the page.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace patterngrammar {

class Generator {
public:
    // `choose(n)` gives a number below n; a stream that runs dry gives 0s. At most `mostRepeats`
    // repeats per pattern: the library's work at one position can grow exponentially with
    // repeats of bodies that match empty, whatever the page.
    explicit Generator(std::function<unsigned(unsigned)> choose, int mostRepeats = 1000)
        : choose(std::move(choose)), mostRepeats(mostRepeats)
    {
    }

    struct Result {
        std::string pattern;
        // Bytes pages should be made of: the pattern's literals and a few more.
        std::string alphabet;
        // The longest page the library's reference search finishes on quickly.
        std::size_t maxPage = 0;
    };

    Result pattern()
    {
        text.clear();
        alphabet = "ab";
        closedGroups = 0;
        repeatDepth = 0;
        deepestRepeat = 0;
        repeats = 0;
        quantifiers = 0;
        disjunction(0);
        Result result;
        result.pattern = text;
        result.alphabet = alphabet + pick({" ", "\n", "-", "_", "1", "A", ".", "\xc3\xa9"});
        // Repeats inside repeats, and repeats one after another over the same bytes, multiply
        // the ways the library can take to a byte.
        const int cost = deepestRepeat + (repeats > 2 ? repeats - 2 : 0);
        static const std::size_t longest[] = {40, 40, 24, 14, 10, 8};
        result.maxPage = longest[std::min(cost, 5)];
        return result;
    }

    std::string page(const std::string &alphabet, std::size_t maxLength)
    {
        std::string out;
        const std::size_t length = choose(unsigned(maxLength) + 1);
        for (std::size_t i = 0; i < length; ++i)
            out += alphabet[choose(unsigned(alphabet.size()))];
        return out;
    }

private:
    std::string pick(std::initializer_list<const char *> options)
    {
        return *(options.begin() + choose(unsigned(options.size())));
    }

    void disjunction(int depth)
    {
        const unsigned alternatives = depth == 0 ? 1 + choose(3) : 1 + choose(2);
        for (unsigned i = 0; i < alternatives; ++i) {
            if (i > 0)
                text += '|';
            alternative(depth);
        }
    }

    void alternative(int depth)
    {
        const unsigned terms = choose(depth == 0 ? 5 : 4);
        for (unsigned i = 0; i < terms; ++i)
            term(depth);
    }

    void term(int depth)
    {
        switch (choose(12)) {
        case 0:
            text += pick({"^", "$", "\\b", "\\B"});
            return;
        case 1:
            if (depth < 3) {
                lookahead(depth);
                return;
            }
            break;
        case 2:
            if (closedGroups > 0) {
                // A back-reference to a group closed before it; now and then to one that is
                // not, which the library rejects.
                const unsigned group = 1 + choose(closedGroups + (choose(8) == 0 ? 2 : 0));
                text += "\\" + std::to_string(group);
                text += quantifier();
                return;
            }
            break;
        default:
            break;
        }
        // The repeat is chosen first, so that what it repeats knows how deep it stands.
        const std::string repeat = quantifier();
        if (!repeat.empty()) {
            ++repeatDepth;
            ++repeats;
            deepestRepeat = std::max(deepestRepeat, repeatDepth);
        }
        atom(depth);
        text += repeat;
        if (!repeat.empty())
            --repeatDepth;
    }

    void lookahead(int depth)
    {
        text += choose(2) ? "(?=" : "(?!";
        disjunction(depth + 1);
        text += ')';
    }

    void atom(int depth)
    {
        const unsigned kind = choose(depth < 3 ? 10 : 7);
        switch (kind) {
        case 0:
        case 1:
        case 2:
            literal();
            return;
        case 3:
            text += pick({".", "\\d", "\\D", "\\w", "\\W", "\\s", "\\S"});
            return;
        case 4:
            escape();
            return;
        case 5:
        case 6:
            bracket();
            return;
        default: {
            const bool capturing = choose(2) == 0;
            text += capturing ? "(" : "(?:";
            disjunction(depth + 1);
            text += ')';
            if (capturing)
                ++closedGroups;
            return;
        }
        }
    }

    void literal()
    {
        static const char letters[] = "aabbbcx_9- \n\t#@.";
        const unsigned which = choose(sizeof letters - 1 + 4);
        if (which < sizeof letters - 1) {
            text += letters[which];
            return;
        }
        // A byte outside the page's usual alphabet, escaped where it is special.
        static const char specials[] = "^$\\.*+?()[]{}|/";
        const char byte =
            char(which == sizeof letters - 1 ? 0x80 + choose(0x80) : 0x21 + choose(0x5e));
        if (std::char_traits<char>::find(specials, sizeof specials - 1, byte))
            text += '\\';
        text += byte;
        alphabet += byte;
    }

    void escape()
    {
        switch (choose(8)) {
        case 0:
            text += pick({"\\t", "\\n", "\\v", "\\f", "\\r", "\\0"});
            break;
        case 1:
            text += pick({"\\x61", "\\x62", "\\x2D", "\\x0a", "\\xC3", "\\xff"});
            break;
        case 2:
            text += pick({"\\u0061", "\\u0062", "\\u1261", "\\u00e9"});
            break;
        case 3:
            // "\c" stands for the byte after it.
            text += pick({"\\ca", "\\cJ", "\\cb"});
            break;
        case 4:
            text += pick({"\\/", "\\-", "\\a", "\\e", "\\z", "\\_"});
            break;
        default:
            text += pick({"\\.", "\\*", "\\(", "\\[", "\\{", "\\|", "\\\\", "\\$"});
            break;
        }
    }

    void bracket()
    {
        text += choose(3) == 0 ? "[^" : "[";
        const unsigned members = choose(4);
        for (unsigned i = 0; i < members; ++i) {
            switch (choose(10)) {
            case 0:
                text += pick({"a-c", "0-9", "a-a", "--/", "\\x80-\\xff", "A-z", " --"});
                break;
            case 1:
                text += pick({"\\d", "\\w", "\\S", "\\W", "\\s"});
                break;
            case 2:
                text += pick({"[:alpha:]", "[:digit:]", "[:space:]", "[:punct:]", "[:upper:]",
                              "[:w:]", "[:blank:]"});
                break;
            case 3:
                text += pick({"[=a=]", "[.a.]", "[.-.]", "[.space.]", "[.hyphen.]"});
                break;
            case 4:
                text +=
                    pick({"\\]", "\\\\", "\\b", "\\n", "\\^", "\\-", "\\x61", "\\u0062", "\\cb"});
                break;
            case 5:
                text += pick({"-", "^", "[", "."});
                break;
            default:
                text += pick({"a", "b", "c", "x", "_", " ", "\n", "#", "\xc3"});
                break;
            }
        }
        text += ']';
    }

    std::string quantifier()
    {
        std::string out;
        if (quantifiers >= mostRepeats)
            return out;
        const unsigned stacked = choose(8) == 0 ? 2 : 1;
        for (unsigned i = 0; i < stacked; ++i) {
            const unsigned low = choose(3);
            switch (choose(9)) {
            case 0:
                out += '*';
                break;
            case 1:
                out += '+';
                break;
            case 2:
                out += '?';
                break;
            case 3:
                out += '{' + std::to_string(low) + '}';
                break;
            case 4:
                out += '{' + std::to_string(low) + ",}";
                break;
            case 5:
                out += '{' + std::to_string(low) + ',' + std::to_string(low + choose(3)) + '}';
                break;
            default:
                return out;
            }
            if (choose(3) == 0)
                out += '?';
            ++quantifiers;
        }
        return out;
    }

    std::function<unsigned(unsigned)> choose;
    const int mostRepeats;
    int quantifiers = 0;
    std::string text;
    std::string alphabet;
    unsigned closedGroups = 0;
    int repeatDepth = 0;
    int deepestRepeat = 0;
    int repeats = 0;
};

} // namespace patterngrammar

#endif // PATTERNGRAMMAR_H
