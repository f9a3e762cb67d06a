// The parser and compiler. The grammar is libstdc++ 12's ECMAScript grammar as its scanner
// (bits/regex_scanner.tcc) and compiler (bits/regex_compiler.tcc, bits/regex_automaton.tcc)
// implement it, quirks included: "\cX" stands for X itself, "[]" matches nothing and "[^]"
// everything, a repeat count is read into an int and wraps, a repeat of a repeat is allowed.
// States are inserted in the library's order, so that the program is its automaton state for
// state: the library counts repeats per state, and "x{3,5}" is three copies of x and two
// repeats of copies, each with a count of its own.
//
// The parse recurses as the library's does, once per term of an alternative and once per
// group; the caller runs it where the library's own compile of the same text runs (see
// pattern.cpp), on a stack sized for both.
//
// What a single-byte atom matches (".", "\d", "[[:alpha:]]", "[^\x80-\xff]", ...) is asked of
// the library itself, byte by byte: such an atom means the same wherever it stands.

#include "compiler.h"

#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <stack>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace pagescan {

namespace {

enum class Token {
    AnyChar,
    OrdChar,
    HexNum,
    Backref,
    SubexprBegin,
    SubexprNoGroupBegin,
    SubexprLookaheadBegin,
    SubexprEnd,
    BracketBegin,
    BracketNegBegin,
    BracketEnd,
    IntervalBegin,
    IntervalEnd,
    QuotedClass,
    CharClassName,
    CollSymbol,
    EquivClassName,
    Opt,
    Or,
    Closure0,
    Closure1,
    LineBegin,
    LineEnd,
    WordBound,
    Comma,
    DupCount,
    Eof,
    BracketDash,
};

[[noreturn]] void notAccepted()
{
    throw std::logic_error("a pattern the library does not accept reached the compiler");
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

// The library's tokenizer, for the ECMAScript grammar only.
class Scanner {
public:
    explicit Scanner(std::string_view pattern)
        : current(pattern.data()), end(pattern.data() + pattern.size())
    {
        advance();
    }

    Token token() const { return kind; }
    const std::string &value() const { return text; }
    // Where the current token began.
    const char *tokenStart() const { return start; }

    void advance()
    {
        start = current;
        if (current == end) {
            kind = Token::Eof;
            return;
        }
        switch (mode) {
        case Mode::Normal:
            scanNormal();
            break;
        case Mode::InBracket:
            scanInBracket();
            break;
        case Mode::InBrace:
            scanInBrace();
            break;
        }
    }

private:
    enum class Mode { Normal, InBracket, InBrace };

    void ordinary(char c)
    {
        kind = Token::OrdChar;
        text.assign(1, c);
    }

    void scanNormal()
    {
        const char c = *current++;
        static const char special[] = "^$\\.*+?()[]{}|";
        if (c == '\0' || std::char_traits<char>::find(special, sizeof special - 1, c) == nullptr) {
            ordinary(c);
            return;
        }
        switch (c) {
        case '\\':
            if (current == end)
                notAccepted();
            eatEscape();
            return;
        case '(':
            scanGroupBegin();
            return;
        case ')':
            kind = Token::SubexprEnd;
            return;
        case '[':
            scanBracketBegin();
            return;
        case '{':
            mode = Mode::InBrace;
            kind = Token::IntervalBegin;
            return;
        case ']':
        case '}':
            ordinary(c);
            return;
        case '^':
            kind = Token::LineBegin;
            return;
        case '$':
            kind = Token::LineEnd;
            return;
        case '.':
            kind = Token::AnyChar;
            return;
        case '*':
            kind = Token::Closure0;
            return;
        case '+':
            kind = Token::Closure1;
            return;
        case '?':
            kind = Token::Opt;
            return;
        case '|':
            kind = Token::Or;
            return;
        default:
            notAccepted();
        }
    }

    // After "(": a group, a group that records nothing, or a lookahead.
    void scanGroupBegin()
    {
        // The library looks at the byte after "(" even at the end of the pattern, where it
        // finds the terminating NUL.
        if (current == end || *current != '?') {
            kind = Token::SubexprBegin;
            return;
        }
        if (++current == end)
            notAccepted();
        const char d = *current++;
        if (d == ':') {
            kind = Token::SubexprNoGroupBegin;
        } else if (d == '=' || d == '!') {
            kind = Token::SubexprLookaheadBegin;
            text.assign(1, d == '=' ? 'p' : 'n');
        } else {
            notAccepted();
        }
    }

    // After "[": a bracket expression, negated where "^" follows.
    void scanBracketBegin()
    {
        mode = Mode::InBracket;
        atBracketStart = true;
        if (current != end && *current == '^') {
            kind = Token::BracketNegBegin;
            ++current;
        } else {
            kind = Token::BracketBegin;
        }
    }

    void scanInBracket()
    {
        const char c = *current++;
        if (c == '-') {
            kind = Token::BracketDash;
        } else if (c == '[') {
            if (current == end)
                notAccepted();
            const char d = *current;
            if (d == '.' || d == ':' || d == '=') {
                kind = d == '.' ? Token::CollSymbol
                    : d == ':'  ? Token::CharClassName
                                : Token::EquivClassName;
                ++current;
                eatClass(d);
            } else {
                ordinary(c);
            }
        } else if (c == ']') {
            kind = Token::BracketEnd;
            mode = Mode::Normal;
        } else if (c == '\\') {
            eatEscape();
        } else {
            ordinary(c);
        }
        atBracketStart = false;
    }

    void scanInBrace()
    {
        const char c = *current++;
        if (isDigit(c)) {
            kind = Token::DupCount;
            text.assign(1, c);
            while (current != end && isDigit(*current))
                text += *current++;
        } else if (c == ',') {
            kind = Token::Comma;
        } else if (c == '}') {
            mode = Mode::Normal;
            kind = Token::IntervalEnd;
        } else {
            notAccepted();
        }
    }

    void eatEscape()
    {
        if (current == end)
            notAccepted();
        const char c = *current++;
        static const char escapes[] = "0bfnrtv";
        static const char meanings[] = "\0\b\f\n\r\t\v";
        const char *found = c == '\0' ? nullptr : std::char_traits<char>::find(escapes, 7, c);
        if (found && (c != 'b' || mode == Mode::InBracket)) {
            ordinary(meanings[found - escapes]);
        } else if (c == 'b' || c == 'B') {
            kind = Token::WordBound;
            text.assign(1, c == 'b' ? 'p' : 'n');
        } else if (c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W') {
            kind = Token::QuotedClass;
            text.assign(1, c);
        } else if (c == 'c') {
            if (current == end)
                notAccepted();
            ordinary(*current++);
        } else if (c == 'x' || c == 'u') {
            text.clear();
            const int digits = c == 'x' ? 2 : 4;
            for (int i = 0; i < digits; ++i) {
                if (current == end || !isHexDigit(*current))
                    notAccepted();
                text += *current++;
            }
            kind = Token::HexNum;
        } else if (isDigit(c)) {
            text.assign(1, c);
            while (current != end && isDigit(*current))
                text += *current++;
            kind = Token::Backref;
        } else {
            ordinary(c);
        }
    }

    void eatClass(char delimiter)
    {
        text.clear();
        while (current != end && *current != delimiter)
            text += *current++;
        if (current == end || *current++ != delimiter || current == end || *current++ != ']')
            notAccepted();
    }

    const char *current;
    const char *const end;
    const char *start = nullptr;
    Mode mode = Mode::Normal;
    bool atBracketStart = false;
    Token kind = Token::Eof;
    std::string text;
};

// The bytes a single-byte atom matches, asked of the library: the atom alone, compiled as
// every pattern is, tried on each byte. Atoms repeat across patterns, so answers are kept.
ByteSet atomBytes(std::string_view atom)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, ByteSet> known;
    const std::string key(atom);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = known.find(key);
        if (found != known.end())
            return found->second;
    }
    ByteSet bytes{};
    const std::regex expression(key.data(), key.size(), std::regex_constants::ECMAScript);
    for (int byte = 0; byte < 256; ++byte) {
        const char c = char(byte);
        bytes[std::size_t(byte)] = std::regex_match(&c, &c + 1, expression);
    }
    std::lock_guard<std::mutex> lock(mutex);
    known.emplace(key, bytes);
    return bytes;
}

// A state sequence under construction, as the library's _StateSeq: a start and an end whose
// `next` the following piece is hung on.
struct Sequence {
    std::int32_t start;
    std::int32_t end;
};

class Compiler {
public:
    Compiler(std::string_view pattern, Program &program) : scanner(pattern), nfa(program) { }

    void compile()
    {
        // As the library: the whole match is group 0, and the sequence starts at state 0
        // before that state exists.
        Sequence whole{0, 0};
        append(whole, insertSubexprBegin());
        disjunction();
        if (!matchToken(Token::Eof))
            notAccepted();
        append(whole, pop());
        append(whole, insertSubexprEnd());
        append(whole, insert(Op::Accept));
        eliminateDummies();
        nfa.start = 0;
        nfa.groupCount = groupCount;
        nfa.wordBytes = atomBytes("\\w");
    }

private:
    // ---- The automaton, as _NFA builds it ----

    std::int32_t insertState(const State &state)
    {
        nfa.states.push_back(state);
        return std::int32_t(nfa.states.size() - 1);
    }

    std::int32_t insert(Op op)
    {
        State state;
        state.op = op;
        return insertState(state);
    }

    std::int32_t insertBranch(Op op, std::int32_t next, std::int32_t alt, bool neg)
    {
        State state;
        state.op = op;
        state.next = next;
        state.alt = alt;
        state.flag = neg;
        return insertState(state);
    }

    std::int32_t insertMatch(const ByteSet &bytes)
    {
        State state;
        state.op = Op::Match;
        state.index = std::uint32_t(nfa.sets.size());
        nfa.sets.push_back(bytes);
        return insertState(state);
    }

    std::int32_t insertSubexprBegin()
    {
        State state;
        state.op = Op::SubexprBegin;
        state.index = groupCount++;
        openGroups.push_back(state.index);
        return insertState(state);
    }

    std::int32_t insertSubexprEnd()
    {
        State state;
        state.op = Op::SubexprEnd;
        state.index = openGroups.back();
        openGroups.pop_back();
        return insertState(state);
    }

    std::int32_t insertBackref(std::size_t group)
    {
        if (group >= groupCount)
            notAccepted();
        State state;
        state.op = Op::Backref;
        state.index = std::uint32_t(group);
        return insertState(state);
    }

    State &at(std::int32_t id) { return nfa.states[std::size_t(id)]; }

    void append(Sequence &sequence, std::int32_t id)
    {
        at(sequence.end).next = id;
        sequence.end = id;
    }

    void append(Sequence &sequence, const Sequence &tail)
    {
        at(sequence.end).next = tail.start;
        sequence.end = tail.end;
    }

    // A copy of the states of `sequence`, made in the library's order (_StateSeq::_M_clone):
    // the copies are inserted as a stack walk meets them, and linked afterwards.
    Sequence clone(const Sequence &sequence)
    {
        std::map<std::int32_t, std::int32_t> copies;
        std::stack<std::int32_t> pending;
        pending.push(sequence.start);
        while (!pending.empty()) {
            const std::int32_t original = pending.top();
            pending.pop();
            const State duplicate = at(original);
            const std::int32_t id = insertState(duplicate);
            copies[original] = id;
            if (duplicate.hasAlt() && duplicate.alt != -1 && copies.count(duplicate.alt) == 0)
                pending.push(duplicate.alt);
            if (original == sequence.end)
                continue;
            if (duplicate.next != -1 && copies.count(duplicate.next) == 0)
                pending.push(duplicate.next);
        }
        for (const auto &[original, copy] : copies) {
            (void)original;
            State &state = at(copy);
            if (state.next != -1)
                state.next = copies.at(state.next);
            if (state.hasAlt() && state.alt != -1)
                state.alt = copies.at(state.alt);
        }
        return {copies[sequence.start], copies[sequence.end]};
    }

    void eliminateDummies()
    {
        for (State &state : nfa.states) {
            while (state.next >= 0 && at(state.next).op == Op::Dummy)
                state.next = at(state.next).next;
            if (state.hasAlt()) {
                while (state.alt >= 0 && at(state.alt).op == Op::Dummy)
                    state.alt = at(state.alt).next;
            }
        }
    }

    // ---- The grammar, as _Compiler reads it ----

    bool matchToken(Token token)
    {
        if (scanner.token() != token)
            return false;
        value = scanner.value();
        valueStart = scanner.tokenStart();
        scanner.advance();
        return true;
    }

    void push(const Sequence &sequence) { sequences.push_back(sequence); }

    Sequence pop()
    {
        const Sequence top = sequences.back();
        sequences.pop_back();
        return top;
    }

    // The library reads a number into a long and hands it on as an int.
    long currentNumber(int radix) const
    {
        unsigned long number = 0;
        for (const char c : value)
            number = number * unsigned(radix) + unsigned(radix == 16 ? hexValue(c) : c - '0');
        return long(int(number));
    }

    void disjunction()
    {
        alternative();
        while (matchToken(Token::Or)) {
            Sequence left = pop();
            alternative();
            Sequence right = pop();
            const std::int32_t end = insert(Op::Dummy);
            append(left, end);
            append(right, end);
            // The library tries alt before next: the left alternative first.
            push({insertBranch(Op::Alternative, right.start, left.start, false), end});
        }
    }

    void alternative()
    {
        if (term()) {
            Sequence sequence = pop();
            alternative();
            append(sequence, pop());
            push(sequence);
        } else {
            const std::int32_t empty = insert(Op::Dummy);
            push({empty, empty});
        }
    }

    bool term()
    {
        if (assertion())
            return true;
        if (atom()) {
            while (quantifier()) { }
            return true;
        }
        return false;
    }

    bool assertion()
    {
        if (matchToken(Token::LineBegin)) {
            const std::int32_t id = insert(Op::LineBegin);
            push({id, id});
        } else if (matchToken(Token::LineEnd)) {
            const std::int32_t id = insert(Op::LineEnd);
            push({id, id});
        } else if (matchToken(Token::WordBound)) {
            const std::int32_t id = insertBranch(Op::WordBoundary, -1, -1, value[0] == 'n');
            push({id, id});
        } else if (matchToken(Token::SubexprLookaheadBegin)) {
            const bool neg = value[0] == 'n';
            disjunction();
            if (!matchToken(Token::SubexprEnd))
                notAccepted();
            Sequence body = pop();
            append(body, insert(Op::Accept));
            const std::int32_t id = insertBranch(Op::Lookahead, -1, body.start, neg);
            push({id, id});
        } else {
            return false;
        }
        return true;
    }

    bool quantifier()
    {
        bool lazy = false;
        const auto takeLazy = [this, &lazy] {
            if (sequences.empty())
                notAccepted();
            lazy = matchToken(Token::Opt);
        };
        if (matchToken(Token::Closure0)) {
            takeLazy();
            Sequence body = pop();
            const std::int32_t repeat = insertBranch(Op::Repeat, -1, body.start, lazy);
            append(body, repeat);
            push({repeat, repeat});
        } else if (matchToken(Token::Closure1)) {
            takeLazy();
            Sequence body = pop();
            append(body, insertBranch(Op::Repeat, -1, body.start, lazy));
            push(body);
        } else if (matchToken(Token::Opt)) {
            takeLazy();
            Sequence body = pop();
            const std::int32_t end = insert(Op::Dummy);
            Sequence repeat{insertBranch(Op::Repeat, -1, body.start, lazy), 0};
            repeat.end = repeat.start;
            append(body, end);
            append(repeat, end);
            push(repeat);
        } else if (matchToken(Token::IntervalBegin)) {
            counted();
        } else {
            return false;
        }
        return true;
    }

    void counted()
    {
        if (sequences.empty() || !matchToken(Token::DupCount))
            notAccepted();
        const Sequence body = pop();
        const std::int32_t first = insert(Op::Dummy);
        Sequence whole{first, first};
        const long least = currentNumber(10);
        bool endless = false;
        long more = 0;
        if (matchToken(Token::Comma)) {
            if (matchToken(Token::DupCount))
                more = currentNumber(10) - least;
            else
                endless = true;
        }
        if (!matchToken(Token::IntervalEnd))
            notAccepted();
        const bool lazy = matchToken(Token::Opt);
        for (long i = 0; i < least; ++i)
            append(whole, clone(body));
        if (endless) {
            Sequence copy = clone(body);
            const std::int32_t repeat = insertBranch(Op::Repeat, -1, copy.start, lazy);
            append(copy, repeat);
            append(whole, Sequence{repeat, repeat});
        } else {
            if (more < 0)
                notAccepted();
            const std::int32_t end = insert(Op::Dummy);
            // Each optional copy hangs on a repeat whose alt (once more) and next (no more) the
            // library swaps after building them.
            std::vector<std::int32_t> repeats;
            for (long i = 0; i < more; ++i) {
                const Sequence copy = clone(body);
                const std::int32_t repeat = insertBranch(Op::Repeat, copy.start, end, lazy);
                repeats.push_back(repeat);
                append(whole, Sequence{repeat, copy.end});
            }
            append(whole, end);
            for (auto it = repeats.rbegin(); it != repeats.rend(); ++it)
                std::swap(at(*it).next, at(*it).alt);
        }
        push(whole);
    }

    bool atom()
    {
        if (matchToken(Token::AnyChar)) {
            pushMatch(atomBytes("."));
        } else if (tryChar()) {
            ByteSet bytes{};
            bytes[static_cast<unsigned char>(value[0])] = true;
            pushMatch(bytes);
        } else if (matchToken(Token::Backref)) {
            const long group = currentNumber(10);
            const std::int32_t id = insertBackref(std::size_t(group));
            push({id, id});
        } else if (matchToken(Token::QuotedClass)) {
            pushMatch(atomBytes(std::string("\\") + value[0]));
        } else if (matchToken(Token::SubexprNoGroupBegin)) {
            Sequence group{insert(Op::Dummy), 0};
            group.end = group.start;
            disjunction();
            if (!matchToken(Token::SubexprEnd))
                notAccepted();
            append(group, pop());
            push(group);
        } else if (matchToken(Token::SubexprBegin)) {
            Sequence group{insertSubexprBegin(), 0};
            group.end = group.start;
            disjunction();
            if (!matchToken(Token::SubexprEnd))
                notAccepted();
            append(group, pop());
            append(group, insertSubexprEnd());
            push(group);
        } else if (!bracketExpression()) {
            return false;
        }
        return true;
    }

    void pushMatch(const ByteSet &bytes)
    {
        const std::int32_t id = insertMatch(bytes);
        push({id, id});
    }

    // A bracket expression ends at the first "]" its tokens give, whatever it holds; its bytes
    // are the library's answer for the whole expression.
    bool bracketExpression()
    {
        if (!matchToken(Token::BracketNegBegin) && !matchToken(Token::BracketBegin))
            return false;
        const char *const first = valueStart;
        while (!matchToken(Token::BracketEnd)) {
            if (scanner.token() == Token::Eof)
                notAccepted();
            matchToken(scanner.token());
        }
        pushMatch(atomBytes(std::string_view(first, std::size_t(scanner.tokenStart() - first))));
        return true;
    }

    bool tryChar()
    {
        if (matchToken(Token::HexNum)) {
            value.assign(1, char(currentNumber(16)));
            return true;
        }
        return matchToken(Token::OrdChar);
    }

    Scanner scanner;
    Program &nfa;
    std::vector<Sequence> sequences;
    std::vector<std::uint32_t> openGroups;
    std::uint32_t groupCount = 0;
    std::string value;
    const char *valueStart = nullptr;
};

} // namespace

namespace {

// The library reads a number digit by digit into a long.
bool overflowsTheLibrary(const std::string &digits)
{
    long number = 0;
    for (const char c : digits) {
        if (number > (std::numeric_limits<long>::max() - (c - '0')) / 10)
            return true;
        number = number * 10 + (c - '0');
    }
    return false;
}

} // namespace

void refuseNumbersTheLibraryOverflows(std::string_view pattern)
{
    try {
        // A back-reference inside brackets is refused by the library before it is read.
        bool inBracket = false;
        for (Scanner scanner(pattern); scanner.token() != Token::Eof; scanner.advance()) {
            switch (scanner.token()) {
            case Token::BracketBegin:
            case Token::BracketNegBegin:
                inBracket = true;
                break;
            case Token::BracketEnd:
                inBracket = false;
                break;
            case Token::Backref:
                if (!inBracket && overflowsTheLibrary(scanner.value()))
                    throw std::regex_error(std::regex_constants::error_backref);
                break;
            case Token::DupCount:
                if (overflowsTheLibrary(scanner.value()))
                    throw std::regex_error(std::regex_constants::error_badbrace);
                break;
            default:
                break;
            }
        }
    } catch (const std::logic_error &) {
        // Where the tokens stop making sense, the library finds the text invalid by itself,
        // before any number after that point.
    }
}

std::unique_ptr<Program> compileProgram(std::string_view pattern)
{
    auto program = std::make_unique<Program>();
    Compiler(pattern, *program).compile();
    program->analyse();
    return program;
}

} // namespace pagescan
