// The start-finders. Each is proven from the program by walking it as a set of states, with
// every condition ("^", "$", "\b", lookaheads) taken as holding: conditions only take matches
// away, so what holds of every walk that ignores them holds of every match. A back-reference
// may take any bytes or none, so a walk that meets one proves nothing further.
#include "startfinder.h"

#include <algorithm>
#include <cstring>
#include <optional>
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

// The longest literal and the most offsets a finder looks at.
constexpr std::size_t longestLiteral = 16;
// Up to this many literals are looked for sixteen places at a time or by a window; more, by one
// automaton for them all.
constexpr std::size_t windowLiterals = 16;

// Without a branch per byte, which the compiler would keep for "||".
void addTo(ByteSet &to, const ByteSet &set)
{
    for (std::size_t b = 0; b < 256; ++b)
        to[b] = to[b] | set[b];
}

// The offset of the literal's rarest byte, the earliest of the rarest; memchr looks for it.
std::size_t rarestOffset(const std::string &literal)
{
    std::size_t rarest = 0;
    for (std::size_t i = 1; i < literal.size(); ++i) {
        if (commonness(literal[i]) < commonness(literal[rarest]))
            rarest = i;
    }
    return rarest;
}

// One path of single-byte Match states from the start: every state its bytes so far lead to.
struct LiteralPath {
    std::vector<std::int32_t> states;
    std::string literal;
};

// The literals every match begins with, and whether the match ends with each: nothing but the
// end of the pattern after it.
struct BeginningLiterals {
    std::set<std::string> literals;
    bool endMatches = true;
};

// Takes `path` on by one byte, one path per byte, carrying every state that byte leads to; false
// where it ends instead: where a match may end, or a class of more than one byte follows.
bool goOn(const Program &program, const Closure &closure, const LiteralPath &path,
          std::vector<LiteralPath> &pending)
{
    if (closure.accepts)
        return false;
    std::vector<std::pair<unsigned char, std::int32_t>> steps;
    for (const std::int32_t m : closure.matches) {
        const int byte = singleByte(setOf(program, m));
        if (byte < 0)
            return false;
        steps.push_back({static_cast<unsigned char>(byte), program.states[std::size_t(m)].next});
    }
    std::sort(steps.begin(), steps.end());
    for (std::size_t i = 0; i < steps.size();) {
        LiteralPath next;
        next.literal = path.literal + char(steps[i].first);
        const unsigned char byte = steps[i].first;
        while (i < steps.size() && steps[i].first == byte)
            next.states.push_back(steps[i++].second);
        pending.push_back(std::move(next));
    }
    return true;
}

// Follows each path of single-byte Match states from the start, up to the first state that
// matches more than one byte; nothing where some match begins with no literal, a
// back-reference could take any bytes, or the paths outgrow their bounds.
std::optional<BeginningLiterals> beginningLiterals(const Program &program)
{
    // A choice of literals has at most as many as it has bytes, and its paths take as many
    // steps; a repeat makes paths without end ("(a+|b)+c"), which these bounds cut short.
    std::size_t matchStates = 0;
    for (std::size_t s = 0; s < program.states.size(); ++s)
        matchStates += program.reachable[s] && program.states[s].op == Op::Match ? 1 : 0;
    const std::size_t mostLiterals = std::max(windowLiterals, matchStates);
    const int mostSteps = int(std::max<std::size_t>(4096, 2 * matchStates));

    std::vector<LiteralPath> pending{{{program.start}, std::string()}};
    BeginningLiterals found;
    ClosureWalker closures(program);
    for (int steps = 1; !pending.empty(); ++steps) {
        if (steps > mostSteps || found.literals.size() > mostLiterals)
            return std::nullopt;
        const LiteralPath path = std::move(pending.back());
        pending.pop_back();
        const Closure closure = closures.of(path.states, true);
        if (closure.backref)
            return std::nullopt;
        if (path.literal.size() >= longestLiteral) {
            found.literals.insert(path.literal);
            found.endMatches = false;
        } else if (!goOn(program, closure, path, pending)) {
            // The literal so far is all every match along this path shares.
            if (path.literal.empty())
                return std::nullopt;
            found.literals.insert(path.literal);
            found.endMatches = found.endMatches && closure.accepts && closure.matches.empty();
        }
    }
    if (found.literals.empty())
        return std::nullopt;
    return found;
}

// A literal that begins with another adds nothing. In order, the literals that begin with one
// follow it, before any other.
std::vector<std::string> withoutLongerOnes(const std::set<std::string> &found)
{
    std::vector<std::string> literals;
    for (const std::string &literal : found) {
        if (literals.empty() || literal.compare(0, literals.back().size(), literals.back()) != 0)
            literals.push_back(literal);
    }
    return literals;
}

// How far a window of `length` bytes moves on by its last two bytes: as far as none of the
// literals could end in it.
std::vector<std::uint8_t> windowShiftsOf(const std::vector<std::string> &literals,
                                         std::size_t length)
{
    std::vector<std::uint8_t> shifts(std::size_t(1) << 16, std::uint8_t(length - 1));
    for (const std::string &literal : literals) {
        for (std::size_t j = 1; j < length; ++j) {
            const std::size_t pair = std::size_t(static_cast<unsigned char>(literal[j - 1])) << 8
                | static_cast<unsigned char>(literal[j]);
            shifts[pair] = std::min<std::uint8_t>(shifts[pair], std::uint8_t(length - 1 - j));
        }
    }
    return shifts;
}

// The bytes at the first offsets of every match, where every match is that long: a walk of the
// program as a set of states, one byte at a time, up to where one may end.
std::vector<ByteSet> offsetSetsOf(const Program &program)
{
    std::vector<std::int32_t> states{program.start};
    std::vector<ByteSet> sets;
    while (sets.size() < longestLiteral) {
        const Closure closure = closureOf(program, states, true);
        if (closure.accepts || closure.backref || closure.matches.empty())
            break;
        ByteSet set{};
        states.clear();
        for (const std::int32_t m : closure.matches) {
            addTo(set, setOf(program, m));
            states.push_back(program.states[std::size_t(m)].next);
        }
        sets.push_back(set);
    }
    return sets;
}

// The offset of the rarest set of a single byte, the earliest of the rarest; -1 for none.
int rarestSingleByte(const std::vector<ByteSet> &sets)
{
    int best = -1;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const int byte = singleByte(sets[i]);
        if (byte >= 0
            && (best < 0
                || commonness(char(byte)) < commonness(char(singleByte(sets[std::size_t(best)])))))
            best = int(i);
    }
    return best;
}

// A run of one class, then a byte outside it, that begins every match.
struct RunToStop {
    int stop = 0;
    ByteSet run{};
    // Where the walks go on after the stop.
    std::vector<std::int32_t> afterStop;
};

// Walks the program taking bytes of the run through and stopping at `stop`; neither Accept nor
// any other state that takes `stop` may come first.
std::optional<RunToStop> runTo(const Program &program, int stop)
{
    RunToStop found;
    found.stop = stop;
    std::vector<bool> walked(program.states.size(), false);
    std::vector<std::int32_t> pending{program.start};
    bool stopped = false;
    while (!pending.empty()) {
        const Closure closure = closureOf(program, pending, true);
        pending.clear();
        if (closure.accepts || closure.backref)
            return std::nullopt;
        for (const std::int32_t m : closure.matches) {
            if (walked[std::size_t(m)])
                continue;
            walked[std::size_t(m)] = true;
            const ByteSet &set = setOf(program, m);
            if (singleByte(set) == stop) {
                stopped = true;
                found.afterStop.push_back(program.states[std::size_t(m)].next);
                continue;
            }
            if (set[std::size_t(stop)])
                return std::nullopt;
            addTo(found.run, set);
            pending.push_back(program.states[std::size_t(m)].next);
        }
    }
    if (!stopped)
        return std::nullopt;
    return found;
}

// The run of the rarest stop byte that begins every match: each single byte the program can
// match is tried as the stop, rarest first, the eight rarest at most.
std::optional<RunToStop> rarestRunToStop(const Program &program)
{
    std::set<int> stops;
    for (std::size_t s = 0; s < program.states.size(); ++s) {
        if (program.reachable[s] && program.states[s].op == Op::Match) {
            const int byte = singleByte(setOf(program, std::int32_t(s)));
            if (byte >= 0)
                stops.insert(byte);
        }
    }
    std::vector<int> candidates(stops.begin(), stops.end());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](int a, int b) { return commonness(char(a)) < commonness(char(b)); });
    if (candidates.size() > 8)
        candidates.resize(8);
    for (const int stop : candidates) {
        if (std::optional<RunToStop> run = runTo(program, stop))
            return run;
    }
    return std::nullopt;
}

} // namespace

// What the finders are proven from, each proof made once, when a candidate first needs it, and
// the candidates, each of which builds the finder it proves or gives nothing.
class StartFinder::Proofs {
public:
    explicit Proofs(const Program &program);

    // The candidates are tried in order and the first that answers is the finder: one that
    // proves more of every match before one that proves less, a whole match before a start.
    StartFinder chosen();

private:
    // The candidates, in the order chosen() tries them.
    // A match may be empty, or begin with a back-reference: every position.
    std::optional<StartFinder> anywhere();
    // Without "^": nothing at all, then "^" stands before every match.
    std::optional<StartFinder> inputStart();
    // The pattern is one literal and nothing else: each place it stands is a match.
    std::optional<StartFinder> wholeLiteral();
    // The pattern is a row of classes, each the set at its offset: the offsets check all of it
    // at once, where a literal shorter than the row would leave the rest to a matcher. A run
    // would not be chosen over them either: its stop byte is the set at one of the offsets, so
    // the byte the offsets look for is never commoner.
    std::optional<StartFinder> wholeRow();
    std::optional<StartFinder> literals() { return std::move(byLiterals()); }
    // Each stop costs a walk back over its run, so a run gives way to a rarer byte the offsets
    // look for, and to first bytes that are rarer together than the stop (a space after
    // `[A-Z][a-z]+`).
    std::optional<StartFinder> runThenByte();
    std::optional<StartFinder> offsets() { return std::move(byOffsets()); }
    std::optional<StartFinder> firstBytes();

    // The bytes a match can begin with, and how often they stand in a page together.
    ByteSet firstSet() const;
    double firstFrequency() const;
    // Every match begins with one of a few literals: the finder, proven once.
    std::optional<StartFinder> &byLiterals();
    static std::optional<StartFinder> literalFinderOf(const Program &program);
    // Fixed classes at fixed offsets, one of them a single byte: the finder, proven once.
    std::optional<StartFinder> &byOffsets();
    static std::optional<StartFinder> offsetFinderOf(const Program &program);

    const Program &program;
    const Closure first;
    // The length of every match, where the pattern is one row of classes; 0 otherwise.
    const std::size_t row;
    bool literalsProven = false;
    std::optional<StartFinder> literalFinder;
    bool offsetsProven = false;
    std::optional<StartFinder> offsetFinder;
};

StartFinder::Proofs::Proofs(const Program &program)
    : program(program),
      first(closureOf(program, {program.start}, true)),
      row(fixedRowLength(program))
{
}

StartFinder StartFinder::Proofs::chosen()
{
    using Candidate = std::optional<StartFinder> (Proofs::*)();
    static constexpr Candidate candidates[] = {
        &Proofs::anywhere, // a match may be empty
        &Proofs::inputStart, // "^" before every match
        &Proofs::wholeLiteral, // the pattern is one literal
        &Proofs::wholeRow, // the pattern is a row of classes
        &Proofs::literals, // every match begins with one of a few literals
        &Proofs::runThenByte, // ... with a run of a class, then a byte outside it
        &Proofs::offsets, // ... with fixed classes at fixed offsets
        &Proofs::firstBytes, // ... with one of some bytes, which always answers
    };
    for (const Candidate candidate : candidates) {
        if (std::optional<StartFinder> finder = (this->*candidate)())
            return std::move(*finder);
    }
    return StartFinder();
}

std::optional<StartFinder> StartFinder::Proofs::anywhere()
{
    if (first.accepts || first.backref)
        return StartFinder();
    return std::nullopt;
}

std::optional<StartFinder> StartFinder::Proofs::inputStart()
{
    const Closure later = closureOf(program, {program.start}, false);
    if (!later.matches.empty() || later.accepts || later.backref)
        return std::nullopt;
    StartFinder finder;
    finder.how = Kind::InputStart;
    return finder;
}

std::optional<StartFinder> StartFinder::Proofs::wholeLiteral()
{
    std::optional<StartFinder> &found = byLiterals();
    if (row == 0 || !found || found->literals.size() != 1 || found->literals.front().size() != row)
        return std::nullopt;
    StartFinder finder = std::move(*found);
    finder.wholeLength = row;
    return finder;
}

std::optional<StartFinder> StartFinder::Proofs::wholeRow()
{
    if (row == 0)
        return std::nullopt;
    std::optional<StartFinder> &found = byOffsets();
    if (!found || found->offsetSets.size() != row)
        return std::nullopt;
    StartFinder finder = std::move(*found);
    finder.wholeLength = row;
    return finder;
}

std::optional<StartFinder> StartFinder::Proofs::runThenByte()
{
    const std::optional<RunToStop> found = rarestRunToStop(program);
    if (!found)
        return std::nullopt;
    const char byte = char(found->stop);
    if (const std::optional<StartFinder> &offsets = byOffsets()) {
        if (commonness(byte) >= commonness(offsets->anchorByte))
            return std::nullopt;
    } else if (frequency(found->stop) >= firstFrequency()) {
        return std::nullopt;
    }
    StartFinder finder;
    finder.runBytes.add(found->run);
    finder.stopByte = byte;
    finder.stopLiterals.assign(1, std::string(1, byte) + commonLiteral(program, found->afterStop));
    finder.how = opensWithUnboundedRun(program, found->run) ? Kind::FirstOfRun : Kind::RunThenByte;
    return finder;
}

std::optional<StartFinder> StartFinder::Proofs::firstBytes()
{
    StartFinder finder;
    const ByteSet set = firstSet();
    finder.firstBytes.add(set);
    finder.onlyFirstByte = singleByte(set);
    finder.how = Kind::FirstByte;
    return finder;
}

ByteSet StartFinder::Proofs::firstSet() const
{
    ByteSet set{};
    for (const std::int32_t m : first.matches)
        addTo(set, setOf(program, m));
    return set;
}

double StartFinder::Proofs::firstFrequency() const
{
    const ByteSet set = firstSet();
    double sum = 0;
    for (int b = 0; b < 256; ++b)
        sum += set[std::size_t(b)] ? frequency(b) : 0;
    return sum;
}

std::optional<StartFinder> &StartFinder::Proofs::byLiterals()
{
    if (!literalsProven) {
        literalsProven = true;
        literalFinder = literalFinderOf(program);
    }
    return literalFinder;
}

std::optional<StartFinder> StartFinder::Proofs::literalFinderOf(const Program &program)
{
    const std::optional<BeginningLiterals> found = beginningLiterals(program);
    if (!found)
        return std::nullopt;
    StartFinder finder;
    finder.how = Kind::Literals;
    finder.literals = withoutLongerOnes(found->literals);
    if (finder.literals.size() == 1) {
        finder.rarest = rarestOffset(finder.literals.front());
        return finder;
    }
    // Where each literal is a whole match, no literal begins another (its path would go
    // on), so at most one stands at any place: the one the library's walk finds there. A
    // condition or a repeat anywhere could still refuse it, or let the walk go on.
    const bool whole = found->endMatches && onlyAlternativesOfBytes(program);
    if (finder.literals.size() > windowLiterals) {
        finder.search = std::make_shared<const LiteralSearch>(finder.literals);
        finder.wholeLiterals = whole;
        return finder;
    }
    std::size_t shortest = longestLiteral;
    for (const std::string &literal : finder.literals)
        shortest = std::min(shortest, literal.size());
    if (shortest < 2)
        return std::nullopt;
    finder.wholeLiterals = whole;
    finder.windowLength = shortest;
    finder.windowShifts = windowShiftsOf(finder.literals, shortest);
    return finder;
}

std::optional<StartFinder> &StartFinder::Proofs::byOffsets()
{
    if (!offsetsProven) {
        offsetsProven = true;
        offsetFinder = offsetFinderOf(program);
    }
    return offsetFinder;
}

std::optional<StartFinder> StartFinder::Proofs::offsetFinderOf(const Program &program)
{
    std::vector<ByteSet> sets = offsetSetsOf(program);
    const int anchor = rarestSingleByte(sets);
    if (anchor < 0 || sets.size() < 2)
        return std::nullopt;
    StartFinder finder;
    finder.anchorByte = char(singleByte(sets[std::size_t(anchor)]));
    finder.anchorOffset = std::size_t(anchor);
    finder.offsetSets = std::move(sets);
    finder.how = Kind::Offsets;
    return finder;
}

StartFinder::StartFinder(const Program &program) : StartFinder(Proofs(program).chosen()) { }

namespace {

// The first of the literals that stands whole at `at`; nullptr for none.
inline const std::string *literalAt(const std::vector<std::string> &literals, const char *at,
                                    const char *end)
{
    for (const std::string &literal : literals) {
        if (std::size_t(end - at) >= literal.size()
            && std::memcmp(at, literal.data(), literal.size()) == 0)
            return &literal;
    }
    return nullptr;
}

// memchr to the literal's byte at `rarest`, then a check of the whole literal around it.
inline const char *findOnly(const std::string &only, std::size_t rarest, const char *from,
                            const char *end)
{
    const char byte = only[rarest];
    for (const char *scan = from + rarest; scan < end;) {
        const auto *hit =
            static_cast<const char *>(std::memchr(scan, byte, std::size_t(end - scan)));
        if (!hit)
            return nullptr;
        const char *at = hit - rarest;
        if (std::size_t(end - at) >= only.size() && std::memcmp(at, only.data(), only.size()) == 0)
            return at;
        scan = hit + 1;
    }
    return nullptr;
}

#if defined(__SSE2__)
// Sixteen places at a time, for up to four literals: where a literal's first and last bytes
// both stand, it may stand whole. Moves `window` on to where fewer bytes are left than a block
// of sixteen and the longest literal need, where nothing stands first.
inline const char *findSixteenAtATime(const std::vector<std::string> &literals, const char *&window,
                                      const char *end)
{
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
            mask |= unsigned(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(block, firsts[i]), _mm_cmpeq_epi8(tail, lasts[i]))));
        }
        for (; mask; mask &= mask - 1) {
            const char *at = window + __builtin_ctz(mask);
            if (literalAt(literals, at, end))
                return at;
        }
        window += 16;
    }
    return nullptr;
}
#endif

// A window of the shortest literal's length moves on by the shift of its last two bytes; where
// that is 0, a literal may end in it.
inline const char *findByWindow(const std::vector<std::string> &literals, std::size_t length,
                                const std::vector<std::uint8_t> &shifts, const char *window,
                                const char *end)
{
    while (std::size_t(end - window) >= length) {
        const char *tail = window + length - 1;
        const std::size_t pair = std::size_t(static_cast<unsigned char>(tail[-1])) << 8
            | static_cast<unsigned char>(tail[0]);
        if (const std::uint8_t shift = shifts[pair]) {
            window += shift;
            continue;
        }
        if (literalAt(literals, window, end))
            return window;
        ++window;
    }
    return nullptr;
}

} // namespace

const char *StartFinder::nextByLiterals(const char *from, const char *end) const
{
    if (search)
        return search->find(from, end);
    if (literals.size() == 1)
        return findOnly(literals.front(), rarest, from, end);
    const char *window = from;
#if defined(__SSE2__)
    if (literals.size() <= 4) {
        if (const char *at = findSixteenAtATime(literals, window, end))
            return at;
    }
#endif
    return findByWindow(literals, windowLength, windowShifts, window, end);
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
    const std::string *literal = literalAt(literals, at, end);
    return literal ? at + literal->size() : nullptr;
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
    finder.rarest = rarestOffset(literal);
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
