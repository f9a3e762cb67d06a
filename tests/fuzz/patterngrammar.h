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
//
// Random bytes rarely spell a match of a long pattern, and a fault of the successive search
// shows only from its second match on: at a later input, with its finder's earlier answers and
// its threads' earlier deaths in hand. So each pattern comes with samples, texts spelled from
// it as it is generated (a member of each class, a number of rounds for each repeat, one
// alternative of each choice; conditions taken as holding), and pages are mostly samples one
// after another with a few stray bytes between. A pattern often opens with a run of one class
// before a byte (what the run finders take), empty groups are repeated now and then (what
// makes a repeat come round again at one position), and a choice is now and then long.

#include <algorithm>
#include <array>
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

    static constexpr std::size_t sampleCount = 4;
    using Samples = std::array<std::string, sampleCount>;

    struct Result {
        std::string pattern;
        // Bytes pages should be made of: the pattern's literals and a few more.
        std::string alphabet;
        // The longest page the library's reference search finishes on quickly.
        std::size_t maxPage = 0;
        // The longest run of one piece it finishes on quickly (0: none is tried).
        std::size_t longestRun = 0;
        // Texts spelled from the pattern, most of them matches.
        Samples samples;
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
        Result result;
        result.samples = disjunction(0);
        result.pattern = text;
        result.alphabet = alphabet + pick({" ", "\n", "-", "_", "1", "A", ".", "\xc3\xa9"});
        // Repeats inside repeats, and repeats one after another over the same bytes, multiply
        // the ways the library can take to a byte.
        const int cost = deepestRepeat + (repeats > 2 ? repeats - 2 : 0);
        static const std::size_t longest[] = {40, 40, 24, 14, 10, 8};
        result.maxPage = longest[std::min(cost, 5)];
        // Over one level of repeats, two at most, each attempt reads a run once at most.
        result.longestRun = cost <= 1 ? 1200 : 0;
        return result;
    }

    // A page of at most `maxLength` bytes of the alphabet.
    std::string page(const std::string &alphabet, std::size_t maxLength)
    {
        std::string out;
        const std::size_t length = choose(unsigned(maxLength) + 1);
        for (std::size_t i = 0; i < length; ++i)
            out += alphabet[choose(unsigned(alphabet.size()))];
        return out;
    }

    // A page of at most result.maxPage bytes: mostly the pattern's samples one after another,
    // now and then a byte of its alphabet between them; or, one time in four, bytes of the
    // alphabet alone.
    std::string page(const Result &result)
    {
        if (choose(4) == 0)
            return page(result.alphabet, result.maxPage);
        std::string out;
        const std::size_t pieces = 1 + choose(6);
        for (std::size_t i = 0; i < pieces; ++i) {
            std::string piece;
            if (choose(4) == 0)
                piece = result.alphabet[choose(unsigned(result.alphabet.size()))];
            else
                piece = result.samples[choose(unsigned(sampleCount))];
            if (out.size() + piece.size() > result.maxPage)
                break;
            out += piece;
        }
        return out;
    }

    // A long run: one byte of the alphabet or one sample over and over, past the few hundred
    // steps an attempt is first walked in without remembering where it failed and past the
    // marks a run reads at a time, then one more sample. For a result with a longest run.
    std::string runPage(const Result &result)
    {
        std::string unit = result.samples[choose(unsigned(sampleCount))];
        if (unit.empty() || choose(2) == 0)
            unit = result.alphabet[choose(unsigned(result.alphabet.size()))];
        const std::size_t length = 257 + choose(unsigned(result.longestRun - 256));
        std::string out;
        while (out.size() + unit.size() <= length)
            out += unit;
        return out + result.samples[choose(unsigned(sampleCount))];
    }

private:
    static Samples same(const std::string &piece)
    {
        Samples samples;
        samples.fill(piece);
        return samples;
    }

    static void append(Samples &to, const Samples &more)
    {
        for (std::size_t i = 0; i < sampleCount; ++i)
            to[i] += more[i];
    }

    std::string pick(std::initializer_list<const char *> options)
    {
        return *(options.begin() + choose(unsigned(options.size())));
    }

    Samples disjunction(int depth)
    {
        // Now and then a long choice, which the backtracker walks by the byte in hand; never
        // inside a repeat, where the library would try each of its alternatives again on every
        // round, and rounds of empty ones multiply with no byte read: nested counted repeats of
        // a choice of eight, seven of them empty, took it minutes on a page of two bytes.
        const bool longChoice = choose(10) == 0 && repeatDepth == 0;
        const unsigned alternatives = longChoice ? 8 + choose(5)
            : depth == 0                         ? 1 + choose(3)
                                                 : 1 + choose(2);
        Samples samples;
        for (unsigned i = 0; i < alternatives; ++i) {
            if (i > 0)
                text += '|';
            const Samples spelled = alternative(depth, i == 0);
            // Each sample takes one of the alternatives: the first always, a later one now and
            // then.
            for (std::size_t k = 0; k < sampleCount; ++k) {
                if (i == 0 || choose(unsigned(i) + 1) == 0)
                    samples[k] = spelled[k];
            }
        }
        return samples;
    }

    Samples alternative(int depth, bool first)
    {
        const unsigned terms = choose(depth == 0 ? 5 : 4);
        Samples samples;
        // A run of one class, then a byte: where the run finders take the pattern.
        if (depth == 0 && first && choose(3) == 0) {
            append(samples, runThenByte());
            ++repeats;
            deepestRepeat = std::max(deepestRepeat, 1);
        }
        for (unsigned i = 0; i < terms; ++i)
            append(samples, term(depth));
        return samples;
    }

    Samples runThenByte()
    {
        static const char *const runs[][2] = {
            {"[a-c]", "abc"}, {"\\d", "0123"}, {"\\w", "ab_9"}, {"[^\\d]", "a-#"},
            {".", "ab-"},     {"[-]", "-"},    {"a", "a"},      {"[9]", "9"},
        };
        static const char stops[] = " \n\t@#-9\r";
        const auto &run = runs[choose(sizeof runs / sizeof runs[0])];
        text += run[0];
        const std::string repeat = pick({"*", "+", "{2,}", "*?", "+?"});
        text += repeat;
        const char stop = stops[choose(sizeof stops - 1)];
        literalByte(stop);
        alphabet += run[1];
        alphabet += stop;
        Samples samples;
        const std::string members = run[1];
        for (std::string &sample : samples) {
            const std::size_t least = repeat[0] == '*' ? 0 : repeat[0] == '+' ? 1 : 2;
            const std::size_t length = least + choose(4);
            for (std::size_t i = 0; i < length; ++i)
                sample += members[choose(unsigned(members.size()))];
            sample += stop;
        }
        return samples;
    }

    Samples term(int depth)
    {
        switch (choose(12)) {
        case 0:
            text += pick({"^", "$", "\\b", "\\B"});
            return {};
        case 1:
            if (depth < 3) {
                lookahead(depth);
                return {};
            }
            break;
        case 2:
            if (closedGroups > 0) {
                // A back-reference to a group closed before it; now and then to one that is
                // not, which the library rejects.
                const unsigned group = 1 + choose(closedGroups + (choose(8) == 0 ? 2 : 0));
                text += "\\" + std::to_string(group);
                text += quantifier();
                return {};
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
        const Samples once = atom(depth);
        text += repeat;
        if (!repeat.empty())
            --repeatDepth;
        return repeated(once, repeat);
    }

    // Each sample repeats its atom's sample as often as the quantifier lets it, or a little
    // more or less now and then; a stacked quantifier is taken as its first.
    Samples repeated(const Samples &once, const std::string &repeat)
    {
        if (repeat.empty())
            return once;
        unsigned least = 0;
        unsigned most = 3;
        switch (repeat[0]) {
        case '+':
            least = 1;
            break;
        case '?':
            most = 1;
            break;
        case '{': {
            const std::string first = repeat.substr(0, repeat.find('}') + 1);
            least = unsigned(first[1] - '0');
            const std::size_t comma = first.find(',');
            if (comma == std::string::npos)
                most = least;
            else if (comma + 2 == first.size())
                most = least + 2;
            else
                most = unsigned(first[comma + 1] - '0');
            break;
        }
        default:
            break;
        }
        Samples samples;
        for (std::size_t k = 0; k < sampleCount; ++k) {
            unsigned times = least + choose(most - least + 1);
            if (choose(8) == 0)
                times = choose(most + 2);
            for (unsigned i = 0; i < times; ++i)
                samples[k] += once[k];
        }
        return samples;
    }

    void lookahead(int depth)
    {
        text += choose(2) ? "(?=" : "(?!";
        disjunction(depth + 1);
        text += ')';
    }

    Samples atom(int depth)
    {
        const unsigned kind = choose(depth < 3 ? 11 : 7);
        switch (kind) {
        case 0:
        case 1:
        case 2:
            return same(literal());
        case 3: {
            // Each with a byte it takes.
            static const char *const classes[][2] = {
                {".", "x"},   {"\\d", "7"}, {"\\D", "x"}, {"\\w", "w"},
                {"\\W", " "}, {"\\s", " "}, {"\\S", "S"},
            };
            const auto &chosen = classes[choose(sizeof classes / sizeof classes[0])];
            text += chosen[0];
            return same(chosen[1]);
        }
        case 4:
            return same(escape());
        case 5:
        case 6:
            return bracket();
        case 10:
            // An empty group: repeated, it comes round again at one position.
            text += pick({"()", "(?:)", "(|)"});
            ++closedGroups;
            return {};
        default: {
            const bool capturing = choose(2) == 0;
            text += capturing ? "(" : "(?:";
            const Samples samples = disjunction(depth + 1);
            text += ')';
            if (capturing)
                ++closedGroups;
            return samples;
        }
        }
    }

    // The byte as a pattern spells it: escaped where it is special, and a carriage return
    // (which a configuration line cannot hold) as "\r".
    void literalByte(char byte)
    {
        static const char specials[] = "^$\\.*+?()[]{}|/";
        if (byte == '\r') {
            text += "\\r";
            return;
        }
        if (std::char_traits<char>::find(specials, sizeof specials - 1, byte))
            text += '\\';
        text += byte;
    }

    std::string literal()
    {
        static const char letters[] = "aabbbcx_9- \n\t#@.";
        const unsigned which = choose(sizeof letters - 1 + 4);
        if (which < sizeof letters - 1) {
            text += letters[which];
            return std::string(1, letters[which]);
        }
        // A byte outside the page's usual alphabet, escaped where it is special.
        const char byte =
            char(which == sizeof letters - 1 ? 0x80 + choose(0x80) : 0x21 + choose(0x5e));
        literalByte(byte);
        alphabet += byte;
        return std::string(1, byte);
    }

    // Appends one of the options (an escape) and gives the bytes it stands for.
    std::string pickEscape(std::initializer_list<std::pair<const char *, std::string>> options)
    {
        const auto &chosen = *(options.begin() + choose(unsigned(options.size())));
        text += chosen.first;
        return chosen.second;
    }

    std::string escape()
    {
        switch (choose(8)) {
        case 0:
            return pickEscape({{"\\t", "\t"},
                               {"\\n", "\n"},
                               {"\\v", "\v"},
                               {"\\f", "\f"},
                               {"\\r", "\r"},
                               {"\\0", std::string(1, '\0')}});
        case 1:
            return pickEscape({{"\\x61", "a"},
                               {"\\x62", "b"},
                               {"\\x2D", "-"},
                               {"\\x0a", "\n"},
                               {"\\xC3", "\xc3"},
                               {"\\xff", "\xff"}});
        case 2:
            return pickEscape(
                {{"\\u0061", "a"}, {"\\u0062", "b"}, {"\\u1261", "a"}, {"\\u00e9", "\xe9"}});
        case 3:
            // "\c" stands for the byte after it.
            return pickEscape({{"\\ca", "\x01"}, {"\\cJ", "\n"}, {"\\cb", "\x02"}});
        case 4:
            return pickEscape({{"\\/", "/"},
                               {"\\-", "-"},
                               {"\\a", "a"},
                               {"\\e", "e"},
                               {"\\z", "z"},
                               {"\\_", "_"}});
        default:
            return pickEscape({{"\\.", "."},
                               {"\\*", "*"},
                               {"\\(", "("},
                               {"\\[", "["},
                               {"\\{", "{"},
                               {"\\|", "|"},
                               {"\\\\", "\\"},
                               {"\\$", "$"}});
        }
    }

    // Each member with a byte it takes; a negated bracket's samples take a byte none of the
    // members names, where one of a few candidates is such.
    Samples bracket()
    {
        const bool negated = choose(3) == 0;
        text += negated ? "[^" : "[";
        const unsigned members = choose(4);
        std::string taken;
        for (unsigned i = 0; i < members; ++i) {
            switch (choose(10)) {
            case 0:
                taken += pickEscape({{"a-c", "abc"},
                                     {"0-9", "05"},
                                     {"a-a", "a"},
                                     {"--/", "-./"},
                                     {"\\x80-\\xff", "\x80\xff"},
                                     {"A-z", "A_z"},
                                     {" --", " #-"}});
                break;
            case 1:
                taken += pickEscape(
                    {{"\\d", "7"}, {"\\w", "w_"}, {"\\S", "S"}, {"\\W", " -"}, {"\\s", " \n"}});
                break;
            case 2:
                taken += pickEscape({{"[:alpha:]", "aZ"},
                                     {"[:digit:]", "3"},
                                     {"[:space:]", " "},
                                     {"[:punct:]", "#-"},
                                     {"[:upper:]", "Q"},
                                     {"[:w:]", "w"},
                                     {"[:blank:]", "\t"}});
                break;
            case 3:
                taken += pickEscape({{"[=a=]", "a"},
                                     {"[.a.]", "a"},
                                     {"[.-.]", "-"},
                                     {"[.space.]", " "},
                                     {"[.hyphen.]", "-"}});
                break;
            case 4:
                taken += pickEscape({{"\\]", "]"},
                                     {"\\\\", "\\"},
                                     {"\\b", "\b"},
                                     {"\\n", "\n"},
                                     {"\\^", "^"},
                                     {"\\-", "-"},
                                     {"\\x61", "a"},
                                     {"\\u0062", "b"},
                                     {"\\cb", "\x02"}});
                break;
            case 5:
                taken += pickEscape({{"-", "-"}, {"^", "^"}, {"[", "["}, {".", "."}});
                break;
            default:
                taken += pickEscape({{"a", "a"},
                                     {"b", "b"},
                                     {"c", "c"},
                                     {"x", "x"},
                                     {"_", "_"},
                                     {" ", " "},
                                     {"\n", "\n"},
                                     {"#", "#"},
                                     {"\xc3", "\xc3"}});
                break;
            }
        }
        text += ']';
        if (negated) {
            taken = std::string();
            for (const char outside : {'z', '%', 'Q', '~'}) {
                if (taken.empty() && text.find(outside) == std::string::npos)
                    taken = outside;
            }
        }
        Samples samples;
        if (taken.empty())
            return samples;
        for (std::string &sample : samples)
            sample = taken[choose(unsigned(taken.size()))];
        return samples;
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
