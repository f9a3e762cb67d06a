// The start-finders. Each is proven from the program by walking it as a set of states, with
// every condition ("^", "$", "\b", lookaheads) taken as holding: conditions only take matches
// away, so what holds of every walk that ignores them holds of every match. A back-reference
// may take any bytes or none, so a walk that meets one proves nothing further.
#include "startfinder.h"

#include <algorithm>
#include <cstring>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pagescan {

namespace {

// How common a byte is in web pages, roughly: 0 for rare bytes, more for commoner ones.
int commonness(char byte)
{
    static const char common[] = "kvbywgpfmucdlhrsnioate \n\"=/><";
    const char *at = byte ? std::strchr(common, byte) : nullptr;
    return at ? int(at - common) + 1 : 0;
}

// How often a byte stands in a web page, roughly, in parts per thousand.
double frequency(int byte)
{
    if (const int rank = commonness(char(byte)))
        return 2 + 4 * rank;
    if (byte >= 'a' && byte <= 'z')
        return 2;
    if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'))
        return 1.5;
    return 0.2;
}

int singleByte(const ByteSet &set)
{
    int found = -1;
    for (int b = 0; b < 256; ++b) {
        if (set[std::size_t(b)]) {
            if (found >= 0)
                return -1;
            found = b;
        }
    }
    return found;
}

Closure closureOf(const Program &program, const std::vector<std::int32_t> &from, bool firstAttempt)
{
    return ClosureWalker(program).of(from, firstAttempt);
}

const ByteSet &setOf(const Program &program, std::int32_t match)
{
    return program.sets[program.states[std::size_t(match)].index];
}

// The length of every match where the pattern is one row of classes: nothing but Match states
// one after another, and records of groups, which change no match. 0 for any other pattern.
std::size_t fixedRowLength(const Program &program)
{
    const std::vector<State> &states = program.states;
    std::size_t length = 0;
    for (std::int32_t s = program.start; s >= 0 && length <= states.size();) {
        switch (states[std::size_t(s)].op) {
        case Op::Accept:
            return length;
        case Op::Match:
            ++length;
            break;
        case Op::Dummy:
        case Op::SubexprBegin:
        case Op::SubexprEnd:
            break;
        default:
            return 0;
        }
        s = states[std::size_t(s)].next;
    }
    return 0;
}

// Whether every state is a choice, a byte, a record of a group or the end: what the library's
// walk finds is then only ever decided by the bytes.
bool onlyAlternativesOfBytes(const Program &program)
{
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        if (!program.reachable[s])
            continue;
        switch (program.states[s].op) {
        case Op::Alternative:
        case Op::SubexprBegin:
        case Op::SubexprEnd:
        case Op::Dummy:
        case Op::Match:
        case Op::Accept:
            break;
        default:
            return false;
        }
    }
    return true;
}

// Whether the pattern opens with `run`{m,}: nothing but group records before it, and nothing
// that looks back at the path taken after it. An attempt at a later byte of a run of `run` bytes
// then has fewer ways out of the repeat than one at the run's first byte (the ends it may stop
// at are a subset), and each way out goes on alike whichever attempt took it, the byte after
// the run being outside the class. If the first attempt fails, so does every later one; the
// search's own first attempt aside, which alone sees no byte before it and can only stop
// somewhere a later attempt cannot.
bool opensWithUnboundedRun(const Program &program, const ByteSet &run)
{
    if (program.hasBackref || !program.lookaheads.empty())
        return false;
    const std::vector<State> &states = program.states;
    auto skipRecords = [&states](std::int32_t s) {
        while (s >= 0
               && (states[std::size_t(s)].op == Op::Dummy
                   || states[std::size_t(s)].op == Op::SubexprBegin
                   || states[std::size_t(s)].op == Op::SubexprEnd))
            s = states[std::size_t(s)].next;
        return s;
    };
    std::int32_t s = skipRecords(program.start);
    for (std::size_t taken = 0; s >= 0 && states[std::size_t(s)].op == Op::Match; ++taken) {
        if (taken > states.size() || setOf(program, s) != run)
            return false;
        s = skipRecords(states[std::size_t(s)].next);
    }
    if (s < 0 || states[std::size_t(s)].op != Op::Repeat)
        return false;
    const std::int32_t body = states[std::size_t(s)].alt;
    return body >= 0 && states[std::size_t(body)].op == Op::Match
        && states[std::size_t(body)].next == s && setOf(program, body) == run;
}

// The literal every walk from `from` takes first, byte by byte, up to where the walks part,
// one may end, or a condition or back-reference could decide; at most `longest` bytes.
std::string commonLiteral(const Program &program, std::vector<std::int32_t> from,
                          std::size_t longest = 16)
{
    std::string literal;
    ClosureWalker closures(program);
    while (literal.size() < longest && !from.empty()) {
        const Closure closure = closures.of(from, true);
        if (closure.accepts || closure.backref || closure.matches.empty())
            break;
        const int byte = singleByte(setOf(program, closure.matches.front()));
        const bool agree = byte >= 0
            && std::all_of(closure.matches.begin(), closure.matches.end(),
                           [&](std::int32_t m) { return singleByte(setOf(program, m)) == byte; });
        if (!agree)
            break;
        literal += char(byte);
        from.clear();
        for (const std::int32_t m : closure.matches)
            from.push_back(program.states[std::size_t(m)].next);
    }
    return literal;
}

} // namespace

StartFinder::StartFinder(const Program &program)
{
    const Closure first = closureOf(program, {program.start}, true);
    if (first.accepts || first.backref)
        return;
    // Without "^": nothing at all, then "^" stands before every match.
    const Closure later = closureOf(program, {program.start}, false);
    if (later.matches.empty() && !later.accepts && !later.backref) {
        how = Kind::InputStart;
        return;
    }
    ByteSet firstSet{};
    for (const std::int32_t m : first.matches) {
        const ByteSet &set = setOf(program, m);
        for (std::size_t b = 0; b < 256; ++b)
            firstSet[b] = firstSet[b] || set[b];
    }
    firstBytes.add(firstSet);
    onlyFirstByte = singleByte(firstSet);
    how = Kind::FirstByte;

    findLiterals(program);
    const std::size_t row = fixedRowLength(program);
    if (how == Kind::Literals) {
        if (row == 0)
            return;
        if (literals.size() == 1 && literals.front().size() == row) {
            wholeLength = row;
            return;
        }
        // A literal shorter than the row leaves the rest to a matcher; the offsets check all
        // of it at once.
        findOffsets(program);
        if (how == Kind::Offsets && offsetSets.size() == row)
            wholeLength = row;
        else
            how = Kind::Literals;
        return;
    }
    findOffsets(program);
    findRunThenByte(program);
    if (row > 0 && how == Kind::Offsets && offsetSets.size() == row)
        wholeLength = row;
}

// Every match begins with one of a few literals: follow each path of single-byte Match states
// from the start, up to the first state that matches more than one byte.
void StartFinder::findLiterals(const Program &program)
{
    constexpr std::size_t longest = 16;
    // Up to this many literals are looked for sixteen places at a time or by a window; more, by
    // one automaton for them all.
    constexpr std::size_t windowLiterals = 16;
    // A choice of literals has at most as many as it has bytes, and its paths take as many
    // steps; a repeat makes paths without end ("(a+|b)+c"), which these bounds cut short.
    std::size_t matchStates = 0;
    for (std::size_t s = 0; s < program.states.size(); ++s)
        matchStates += program.reachable[s] && program.states[s].op == Op::Match ? 1 : 0;
    const std::size_t mostLiterals = std::max(windowLiterals, matchStates);
    const int mostSteps = int(std::max<std::size_t>(4096, 2 * matchStates));
    struct Path {
        std::vector<std::int32_t> states;
        std::string literal;
    };
    std::vector<Path> pending{{{program.start}, std::string()}};
    std::set<std::string> found;
    int steps = 0;
    // Whether the match ends with each literal: nothing but the end of the pattern after it.
    bool endsMatch = true;
    ClosureWalker closures(program);
    while (!pending.empty()) {
        if (++steps > mostSteps || found.size() > mostLiterals)
            return;
        Path path = std::move(pending.back());
        pending.pop_back();
        const Closure closure = closures.of(path.states, true);
        if (closure.backref)
            return;
        if (path.literal.size() >= longest) {
            found.insert(path.literal);
            endsMatch = false;
            continue;
        }
        // A path may end here: the literal so far is all every match along it shares.
        bool ends = closure.accepts;
        std::vector<std::pair<unsigned char, std::int32_t>> steps1;
        for (const std::int32_t m : closure.matches) {
            const int byte = singleByte(setOf(program, m));
            if (byte < 0)
                ends = true;
            else
                steps1.push_back(
                    {static_cast<unsigned char>(byte), program.states[std::size_t(m)].next});
        }
        if (ends) {
            if (path.literal.empty())
                return;
            found.insert(path.literal);
            endsMatch = endsMatch && closure.accepts && closure.matches.empty();
            continue;
        }
        // One path per byte, carrying every state that byte leads to.
        std::sort(steps1.begin(), steps1.end());
        for (std::size_t i = 0; i < steps1.size();) {
            Path next;
            next.literal = path.literal + char(steps1[i].first);
            const unsigned char byte = steps1[i].first;
            while (i < steps1.size() && steps1[i].first == byte)
                next.states.push_back(steps1[i++].second);
            pending.push_back(std::move(next));
        }
    }
    if (found.empty())
        return;
    // A literal that begins with another adds nothing. In order, the literals that begin with
    // one follow it, before any other.
    for (const std::string &literal : found) {
        if (literals.empty() || literal.compare(0, literals.back().size(), literals.back()) != 0)
            literals.push_back(literal);
    }
    std::size_t shortest = longest;
    for (const std::string &literal : literals)
        shortest = std::min(shortest, literal.size());
    if (literals.size() == 1) {
        const std::string &only = literals.front();
        for (std::size_t i = 1; i < only.size(); ++i) {
            if (commonness(only[i]) < commonness(only[rarest]))
                rarest = i;
        }
        how = Kind::Literals;
        return;
    }
    // Where each literal is a whole match, no literal begins another (its path would go on),
    // so at most one stands at any place: the one the library's walk finds there. A condition
    // or a repeat anywhere could still refuse it, or let the walk go on.
    const bool whole = endsMatch && onlyAlternativesOfBytes(program);
    if (literals.size() > windowLiterals) {
        search = std::make_shared<const LiteralSearch>(literals);
        wholeLiterals = whole;
        how = Kind::Literals;
        return;
    }
    if (shortest < 2)
        return;
    wholeLiterals = whole;
    // A window of the shortest literal's length moves on by what its last two bytes allow.
    windowLength = shortest;
    windowShifts.assign(std::size_t(1) << 16, std::uint8_t(shortest - 1));
    for (const std::string &literal : literals) {
        for (std::size_t j = 1; j < shortest; ++j) {
            const std::size_t pair = std::size_t(static_cast<unsigned char>(literal[j - 1])) << 8
                | static_cast<unsigned char>(literal[j]);
            windowShifts[pair] =
                std::min<std::uint8_t>(windowShifts[pair], std::uint8_t(shortest - 1 - j));
        }
    }
    how = Kind::Literals;
}

// The bytes at the first offsets of every match, where every match is that long: a walk of
// the program as a set of states, one byte at a time, up to where one may end.
void StartFinder::findOffsets(const Program &program)
{
    constexpr std::size_t longest = 16;
    std::vector<std::int32_t> states{program.start};
    std::vector<ByteSet> sets;
    while (sets.size() < longest) {
        const Closure closure = closureOf(program, states, true);
        if (closure.accepts || closure.backref || closure.matches.empty())
            break;
        ByteSet set{};
        states.clear();
        for (const std::int32_t m : closure.matches) {
            const ByteSet &bytes = setOf(program, m);
            for (std::size_t b = 0; b < 256; ++b)
                set[b] = set[b] || bytes[b];
            states.push_back(program.states[std::size_t(m)].next);
        }
        sets.push_back(set);
    }
    int best = -1;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const int byte = singleByte(sets[i]);
        if (byte >= 0
            && (best < 0
                || commonness(char(byte)) < commonness(char(singleByte(sets[std::size_t(best)])))))
            best = int(i);
    }
    if (best < 0 || sets.size() < 2)
        return;
    const char byte = char(singleByte(sets[std::size_t(best)]));
    offsetSets = std::move(sets);
    anchorOffset = std::size_t(best);
    anchorByte = byte;
    how = Kind::Offsets;
}

// A run of one class, then a byte outside it, begins every match: walk the program taking the
// class's bytes through and stopping at that byte; neither Accept nor any other byte may come
// first.
void StartFinder::findRunThenByte(const Program &program)
{
    std::set<int> stops;
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        if (program.reachable[s] && program.states[s].op == Op::Match) {
            const int byte = singleByte(setOf(program, std::int32_t(s)));
            if (byte >= 0)
                stops.insert(byte);
        }
    }
    // Try each single byte the program can match as the stop, rarest first.
    std::vector<int> candidates(stops.begin(), stops.end());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](int a, int b) { return commonness(char(a)) < commonness(char(b)); });
    if (candidates.size() > 8)
        candidates.resize(8);
    for (const int stop : candidates) {
        ByteSet run{};
        std::vector<std::int32_t> afterStop;
        std::vector<bool> walked(program.states.size(), false);
        std::vector<std::int32_t> pending{program.start};
        bool proven = true;
        bool stopped = false;
        while (proven && !pending.empty()) {
            const Closure closure = closureOf(program, pending, true);
            pending.clear();
            if (closure.accepts || closure.backref) {
                proven = false;
                break;
            }
            for (const std::int32_t m : closure.matches) {
                if (walked[std::size_t(m)])
                    continue;
                walked[std::size_t(m)] = true;
                const ByteSet &set = setOf(program, m);
                if (singleByte(set) == stop) {
                    stopped = true;
                    afterStop.push_back(program.states[std::size_t(m)].next);
                    continue;
                }
                if (set[std::size_t(stop)]) {
                    proven = false;
                    break;
                }
                for (std::size_t b = 0; b < 256; ++b)
                    run[b] = run[b] || set[b];
                pending.push_back(program.states[std::size_t(m)].next);
            }
        }
        if (!proven || !stopped)
            continue;
        const char byte = char(stop);
        if (how == Kind::Offsets && commonness(byte) >= commonness(anchorByte))
            return;
        // Each stop costs a walk back over its run: a stop byte commoner than all the bytes a
        // match can begin with together (a space after `[A-Z][a-z]+`) stops far more often than
        // the first bytes would.
        if (how == Kind::FirstByte) {
            double firstFrequency = 0;
            for (int b = 0; b < 256; ++b)
                firstFrequency += firstBytes[std::size_t(b)] ? frequency(b) : 0;
            if (frequency(stop) >= firstFrequency)
                return;
        }
        runBytes.add(run);
        stopByte = byte;
        stopLiterals.assign(1, std::string(1, byte) + commonLiteral(program, afterStop));
        how = opensWithUnboundedRun(program, run) ? Kind::FirstOfRun : Kind::RunThenByte;
        return;
    }
}

const char *StartFinder::nextByLiterals(const char *from, const char *end) const
{
    if (search)
        return search->find(from, end);
    auto standsAt = [this, end](const char *at) {
        for (const std::string &literal : literals) {
            if (std::size_t(end - at) >= literal.size()
                && std::memcmp(at, literal.data(), literal.size()) == 0)
                return true;
        }
        return false;
    };
    if (literals.size() == 1) {
        const std::string &only = literals.front();
        const char byte = only[rarest];
        for (const char *scan = from + rarest; scan < end;) {
            const auto *hit =
                static_cast<const char *>(std::memchr(scan, byte, std::size_t(end - scan)));
            if (!hit)
                return nullptr;
            const char *at = hit - rarest;
            if (std::size_t(end - at) >= only.size()
                && std::memcmp(at, only.data(), only.size()) == 0)
                return at;
            scan = hit + 1;
        }
        return nullptr;
    }
    const char *window = from;
#if defined(__SSE2__)
    // Sixteen places at a time, for a few literals: where a literal's first and last bytes
    // both stand, it may stand whole.
    if (literals.size() <= 4) {
        std::size_t reach = 0;
        __m128i firsts[4];
        __m128i lasts[4];
        std::size_t lastOffsets[4];
        for (std::size_t i = 0; i < literals.size(); ++i) {
            const std::string &literal = literals[i];
            firsts[i] = _mm_set1_epi8(literal.front());
            lasts[i] = _mm_set1_epi8(literal.back());
            lastOffsets[i] = literal.size() - 1;
            reach = std::max(reach, literal.size() - 1);
        }
        while (std::size_t(end - window) >= 16 + reach) {
            unsigned mask = 0;
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window));
            for (std::size_t i = 0; i < literals.size(); ++i) {
                const __m128i tail =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + lastOffsets[i]));
                mask |= unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(block, firsts[i]),
                                                                 _mm_cmpeq_epi8(tail, lasts[i]))));
            }
            for (; mask; mask &= mask - 1) {
                const char *at = window + __builtin_ctz(mask);
                if (standsAt(at))
                    return at;
            }
            window += 16;
        }
    }
#endif
    // A window moves on by the shift of its last two bytes; where that is 0, a literal may
    // end in it.
    while (std::size_t(end - window) >= windowLength) {
        const char *tail = window + windowLength - 1;
        const std::size_t pair = std::size_t(static_cast<unsigned char>(tail[-1])) << 8
            | static_cast<unsigned char>(tail[0]);
        if (const std::uint8_t shift = windowShifts[pair]) {
            window += shift;
            continue;
        }
        if (standsAt(window))
            return window;
        ++window;
    }
    return nullptr;
}

const char *StartFinder::nextByOffsets(const char *from, const char *end) const
{
    const std::size_t span = offsetSets.size();
    for (const char *scan = from + anchorOffset; scan < end;) {
        const auto *hit =
            static_cast<const char *>(std::memchr(scan, anchorByte, std::size_t(end - scan)));
        if (!hit)
            return nullptr;
        const char *at = hit - anchorOffset;
        if (std::size_t(end - at) >= span) {
            std::size_t i = 0;
            while (i < span && offsetSets[i][static_cast<unsigned char>(at[i])])
                ++i;
            if (i == span)
                return at;
        }
        scan = hit + 1;
    }
    return nullptr;
}

StartFinder::Candidates StartFinder::nextByRun(const char *input, const char *from,
                                               const char *end) const
{
    // A match that begins at `from` or later runs through class bytes up to the first stop
    // byte after it, and may begin anywhere in that run.
    const auto *hit =
        static_cast<const char *>(std::memchr(from, stopByte, std::size_t(end - from)));
    if (!hit)
        return {};
    const char *start = hit;
    while (start > from && start > input && runBytes[static_cast<unsigned char>(start[-1])])
        --start;
    return {start, hit};
}

// Only the first byte of each run: a later one was offered, in effect, with it.
const char *StartFinder::nextByFirstOfRun(const char *input, const char *from,
                                          const char *end) const
{
    for (const char *scan = from;;) {
        const auto *hit =
            static_cast<const char *>(std::memchr(scan, stopByte, std::size_t(end - scan)));
        if (!hit)
            return nullptr;
        const char *start = hit;
        while (start > input && runBytes[static_cast<unsigned char>(start[-1])])
            --start;
        // A run that began before `from` had its first byte offered by this search already.
        if (start >= from)
            return start;
        scan = hit + 1;
    }
}

StartFinder::Candidates StartFinder::nextByFirstByte(const char *from, const char *end) const
{
    const char *first = from;
    if (onlyFirstByte >= 0) {
        first =
            static_cast<const char *>(std::memchr(from, onlyFirstByte, std::size_t(end - from)));
        if (!first)
            return {};
        return {first, first};
    }
    while (first < end && !firstBytes[static_cast<unsigned char>(*first)])
        ++first;
    if (first == end)
        return {};
    const char *last = first;
    while (last + 1 < end && firstBytes[static_cast<unsigned char>(last[1])])
        ++last;
    return {first, last};
}

const char *StartFinder::matchEnd(const char *at, const char *end) const
{
    if (wholeLength)
        return at + wholeLength;
    if (search) {
        const std::size_t length = search->lengthAt(at, end);
        return length ? at + length : nullptr;
    }
    for (const std::string &literal : literals) {
        if (std::size_t(end - at) >= literal.size()
            && std::memcmp(at, literal.data(), literal.size()) == 0)
            return at + literal.size();
    }
    return nullptr;
}

StartFinder::Candidates StartFinder::next(const char *input, const char *from,
                                          const char *end) const
{
    if (from > end)
        return {};
    switch (how) {
    case Kind::Anywhere:
        return {from, end};
    case Kind::InputStart:
        if (from == input)
            return {from, from};
        return {};
    case Kind::FirstByte:
        return nextByFirstByte(from, end);
    case Kind::Literals: {
        const char *at = nextByLiterals(from, end);
        return {at, at};
    }
    case Kind::RunThenByte:
        return nextByRun(input, from, end);
    case Kind::FirstOfRun: {
        const char *at = nextByFirstOfRun(input, from, end);
        return {at, at};
    }
    case Kind::Offsets: {
        const char *at = nextByOffsets(from, end);
        return {at, at};
    }
    }
    return {from, end};
}

StartFinder::Candidates StartFinder::Cursor::next(const char *input, const char *from,
                                                  const char *end)
{
    // An answer for an earlier place holds for any later one up to its last candidate: there is
    // no candidate between, and a stretch of candidates stays one. For a finder whose answers
    // depend on the input, only within the same search.
    if (askedFrom && (askedInput == input || !finder.answersDependOnInput()) && askedFrom <= from
        && (!answer.first || from <= answer.last)) {
        if (!answer.first)
            return answer;
        return {std::max(answer.first, from), answer.last};
    }
    askedInput = input;
    askedFrom = from;
    answer = shared ? finder.nextAmong(*shared, hint, page, input, from, end)
                    : finder.next(input, from, end);
    return answer;
}

StartFinder StartFinder::forLiteral(const std::string &literal)
{
    StartFinder finder;
    finder.how = Kind::Literals;
    finder.literals.assign(1, literal);
    for (std::size_t i = 1; i < literal.size(); ++i) {
        if (commonness(literal[i]) < commonness(literal[finder.rarest]))
            finder.rarest = i;
    }
    finder.firstBytes.add(static_cast<unsigned char>(literal.front()));
    finder.onlyFirstByte = static_cast<unsigned char>(literal.front());
    finder.wholeLength = literal.size();
    return finder;
}

StartFinder::Shares StartFinder::shares() const
{
    switch (how) {
    case Kind::Literals:
        return Shares::Starts;
    case Kind::RunThenByte:
    case Kind::FirstOfRun:
        return Shares::Stops;
    default:
        return Shares::Nothing;
    }
}

StartFinder::Candidates StartFinder::nextAmong(const Occurrences &occurrences, std::size_t &hint,
                                               const char *page, const char *input,
                                               const char *from, const char *end) const
{
    if (from > end)
        return {};
    // The answers only move on: an earlier search asked from no later place.
    const auto position = std::uint32_t(from - page);
    while (hint > 0 && occurrences[hint - 1] >= position)
        --hint;
    while (hint < occurrences.size() && occurrences[hint] < position)
        ++hint;
    for (std::size_t i = hint; i < occurrences.size(); ++i) {
        const char *at = page + occurrences[i];
        if (how == Kind::Literals)
            return {at, at};
        // A run of the class ends at the stop, and a match may begin anywhere in it (or, where
        // the pattern opens with an unbounded repeat of the class, at its first byte only).
        const char *start = at;
        const char *const bound = how == Kind::FirstOfRun ? input : std::max(input, from);
        while (start > bound && runBytes[static_cast<unsigned char>(start[-1])])
            --start;
        if (how == Kind::RunThenByte)
            return {start, at};
        if (start >= from)
            return {start, start};
    }
    return {};
}

} // namespace pagescan
