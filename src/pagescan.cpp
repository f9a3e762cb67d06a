#include "pagescan.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace pagescan {

const char linkPattern[] =
    R"(\b(?:(?:http|ftp)s?:\/\/)?\w+(\.\w+)+(?:\/(?:\w+\/)*(?:\w+\.\w+)?)?\b)";

namespace {

QByteArray patternBytes(const QString &pattern)
{
    QByteArray bytes = pattern.toUtf8();
    bytes.truncate(int(qstrnlen(bytes.constData(), uint(bytes.size()))));
    return bytes;
}

} // namespace

std::regex compile(const QString &pattern)
{
    const QByteArray bytes = patternBytes(pattern);
    return std::regex(bytes.constData(), std::size_t(bytes.size()),
                      std::regex_constants::ECMAScript);
}

QString matchText(const char *first, const char *last)
{
    const std::size_t length = qstrnlen(first, uint(last - first));
    return QString::fromUtf8(first, int(length));
}

// ---- The iterative matcher ----

using ByteSet = std::array<bool, 256>;

struct Item {
    enum Kind : std::uint8_t { Atom, InputStart, InputEnd, WordBoundary, NotWordBoundary };
    Kind kind = Atom;
    bool lazy = false;
    std::size_t min = 1;
    std::size_t max = 1;
    ByteSet bytes{};
};

using Branch = std::vector<Item>;

// Where the candidates of each branch's literal were last found, for one successive search:
// the search only moves forward, so no byte is looked at twice.
struct StartCursor {
    std::vector<const char *> next;
};

class Program {
public:
    static std::unique_ptr<const Program> build(const QByteArray &pattern);
    bool find(const char *input, const char *end, const char *&first, const char *&last,
              StartCursor &cursor) const;
    std::size_t branchCount() const { return branches.size(); }

private:
    const char *matchAt(const char *input, const char *position, const char *end) const;
    const char *matchBranch(const Branch &items, const char *input, const char *position,
                            const char *end) const;
    void prepareStarts();
    void prepareLiteralStarts();

    std::vector<Branch> branches;
    // Bytes a match can begin with; every position is a candidate where a match can be empty.
    ByteSet firstBytes{};
    bool anyStart = false;
    int onlyFirstByte = -1;
    // Set where the pattern begins with a repeated atom followed by one byte that atom cannot
    // match ("[a-z]+@", "\d{3}-"): a match can then only start in the run of atom bytes right
    // before an occurrence of that byte, at the run's start or `runMax` bytes before the byte.
    bool runThenByte = false;
    char stopByte = 0;
    std::size_t runMin = 0;
    std::size_t runMax = 0;
    // Set where every alternative begins with literal bytes: a match can only start where one
    // of them stands, found by looking for its rarest byte.
    struct LiteralStart {
        QByteArray literal;
        std::size_t offset;
        char byte;
    };
    std::vector<LiteralStart> literalStarts;
    // Where every literal has two bytes or more: how far a window of the shortest literal's
    // length may move on, read off its last two bytes (0: a literal may end there).
    std::size_t windowLength = 0;
    std::vector<std::uint8_t> windowShifts;
    const LiteralStart *standsAt(const char *at, const char *end) const;
    bool findByLiterals(const char *input, const char *end, const char *&first, const char *&last,
                        StartCursor &cursor) const;
};

namespace {

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isQuantifierStart(char c)
{
    return c == '*' || c == '+' || c == '?' || c == '{';
}

// The bytes an atom matches, asked of the library itself one byte at a time: a single-byte
// atom means the same wherever it stands, so this is what it matches inside the pattern.
bool readAtomBytes(const QByteArray &atom, ByteSet &bytes)
{
    try {
        const std::regex expression(atom.constData(), std::size_t(atom.size()),
                                    std::regex_constants::ECMAScript);
        for (int byte = 0; byte < 256; ++byte) {
            const char c = char(byte);
            bytes[std::size_t(byte)] = std::regex_match(&c, &c + 1, expression);
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Where the atom that starts at `i` ends, or 0 where it is not one this matcher takes.
int atomEnd(const QByteArray &p, int i)
{
    const int n = p.size();
    const char c = p.at(i);
    if (c == '\\') {
        if (i + 1 >= n)
            return 0;
        const char d = p.at(i + 1);
        if (std::strchr("dDwWsStnrfv", d))
            return i + 2;
        if (d == 'x')
            return i + 3 < n && isHexDigit(p.at(i + 2)) && isHexDigit(p.at(i + 3)) ? i + 4 : 0;
        // An escaped punctuation byte stands for itself; letters and digits mean more.
        const auto u = static_cast<unsigned char>(d);
        return u > 0x20 && u < 0x7f && !std::isalnum(u) ? i + 2 : 0;
    }
    if (c == '[') {
        int j = i + 1;
        if (j < n && p.at(j) == '^')
            ++j;
        // The library closes a bracket expression at a ']' right after its start: "[]", "[^]".
        if (j < n && p.at(j) == ']')
            return j + 1;
        while (j < n) {
            const char e = p.at(j);
            if (e == ']')
                return j + 1;
            if (e == '[') {
                // Character classes, equivalence classes and collating elements are left to
                // the library.
                if (j + 1 < n && std::strchr(":.=", p.at(j + 1)))
                    return 0;
                ++j;
            } else if (e == '\\') {
                if (j + 1 >= n)
                    return 0;
                const char d = p.at(j + 1);
                if (d == 'x') {
                    if (j + 3 >= n || !isHexDigit(p.at(j + 2)) || !isHexDigit(p.at(j + 3)))
                        return 0;
                    j += 4;
                } else if (isDigit(d) || d == 'u' || d == 'c'
                           || static_cast<unsigned char>(d) >= 0x80) {
                    return 0;
                } else {
                    j += 2;
                }
            } else {
                ++j;
            }
        }
        return 0;
    }
    if (std::strchr("()*+?{}]|^$", c))
        return 0;
    return i + 1;
}

// Reads "{m}", "{m,}" or "{m,n}" at `i`; returns where it ends, or 0.
int readBraces(const QByteArray &p, int i, std::size_t &min, std::size_t &max)
{
    const int n = p.size();
    auto number = [&](int &j, std::size_t &value) {
        const int start = j;
        value = 0;
        while (j < n && isDigit(p.at(j)) && j - start < 9)
            value = value * 10 + std::size_t(p.at(j++) - '0');
        return j > start && !(j < n && isDigit(p.at(j)));
    };
    int j = i + 1;
    if (!number(j, min))
        return 0;
    max = min;
    if (j < n && p.at(j) == ',') {
        ++j;
        max = unbounded;
        if (j < n && isDigit(p.at(j)) && !number(j, max))
            return 0;
    }
    if (j >= n || p.at(j) != '}' || max < min)
        return 0;
    return j + 1;
}

bool wordAt(const char *input, const char *position, const char *end, bool before)
{
    if (before)
        return position != input && isWordByte(position[-1]);
    return position != end && isWordByte(*position);
}

// One repeat whose count can still change when the rest of the branch fails.
struct Choice {
    std::size_t item;
    const char *start;
    std::size_t count;
    std::size_t bound;
};

} // namespace

std::unique_ptr<const Program> Program::build(const QByteArray &p)
{
    auto program = std::make_unique<Program>();
    program->branches.emplace_back();
    const int n = p.size();
    int i = 0;
    while (i < n) {
        const char c = p.at(i);
        if (c == '|') {
            program->branches.emplace_back();
            ++i;
            continue;
        }
        Item item;
        if (c == '^' || c == '$'
            || (c == '\\' && i + 1 < n && (p.at(i + 1) == 'b' || p.at(i + 1) == 'B'))) {
            if (c == '^')
                item.kind = Item::InputStart;
            else if (c == '$')
                item.kind = Item::InputEnd;
            else
                item.kind = p.at(i + 1) == 'b' ? Item::WordBoundary : Item::NotWordBoundary;
            i += c == '\\' ? 2 : 1;
            if (i < n && isQuantifierStart(p.at(i)))
                return nullptr;
            program->branches.back().push_back(item);
            continue;
        }
        const int end = atomEnd(p, i);
        if (end == 0 || !readAtomBytes(p.mid(i, end - i), item.bytes))
            return nullptr;
        i = end;
        if (i < n && isQuantifierStart(p.at(i))) {
            const char q = p.at(i);
            if (q == '{') {
                i = readBraces(p, i, item.min, item.max);
                if (i == 0)
                    return nullptr;
            } else {
                item.min = q == '+' ? 1 : 0;
                item.max = q == '?' ? 1 : unbounded;
                ++i;
            }
            if (i < n && p.at(i) == '?') {
                item.lazy = true;
                ++i;
            }
            // A repeat of a repeat is the library's own affair.
            if (i < n && isQuantifierStart(p.at(i)))
                return nullptr;
        }
        program->branches.back().push_back(item);
    }
    program->prepareStarts();
    return program;
}

void Program::prepareStarts()
{
    for (const Branch &branch : branches) {
        bool consumes = false;
        for (const Item &item : branch) {
            if (item.kind != Item::Atom)
                continue;
            for (std::size_t b = 0; b < 256; ++b)
                firstBytes[b] = firstBytes[b] || item.bytes[b];
            if (item.min > 0) {
                consumes = true;
                break;
            }
        }
        anyStart = anyStart || !consumes;
    }
    int count = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        if (firstBytes[b]) {
            ++count;
            onlyFirstByte = int(b);
        }
    }
    if (count != 1)
        onlyFirstByte = -1;

    prepareLiteralStarts();
    if (anyStart || branches.size() != 1 || branches.front().size() < 2)
        return;
    const Item &run = branches.front().at(0);
    const Item &stop = branches.front().at(1);
    if (run.kind != Item::Atom || stop.kind != Item::Atom || run.min == 0 || stop.min == 0)
        return;
    int stopCount = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        if (stop.bytes[b]) {
            ++stopCount;
            stopByte = char(b);
        }
    }
    if (stopCount != 1 || run.bytes[static_cast<unsigned char>(stopByte)])
        return;
    runThenByte = true;
    runMin = run.min;
    runMax = run.max;
}

namespace {

// How common a byte is in web pages, roughly: 0 for rare bytes, more for commoner ones.
int commonness(char byte)
{
    static const char common[] = "kvbywgpfmucdlhrsnioate \n\"=/><";
    const char *at = byte ? std::strchr(common, byte) : nullptr;
    return at ? int(at - common) + 1 : 0;
}

} // namespace

void Program::prepareLiteralStarts()
{
    std::vector<LiteralStart> starts;
    for (const Branch &branch : branches) {
        QByteArray literal;
        for (const Item &item : branch) {
            int count = 0;
            int byte = -1;
            for (int b = 0; b < 256 && item.kind == Item::Atom; ++b) {
                if (item.bytes[std::size_t(b)]) {
                    ++count;
                    byte = b;
                }
            }
            if (item.kind != Item::Atom || count != 1 || item.min != item.max || item.max > 64)
                break;
            literal.append(int(item.min), char(byte));
        }
        if (literal.isEmpty())
            return;
        std::size_t rarest = 0;
        for (int i = 1; i < literal.size(); ++i) {
            if (commonness(literal.at(i)) < commonness(literal.at(int(rarest))))
                rarest = std::size_t(i);
        }
        starts.push_back({literal, rarest, literal.at(int(rarest))});
    }
    literalStarts = std::move(starts);

    std::size_t shortest = 32;
    for (const LiteralStart &start : literalStarts)
        shortest = std::min(shortest, std::size_t(start.literal.size()));
    if (shortest < 2)
        return;
    windowLength = shortest;
    windowShifts.assign(std::size_t(1) << 16, std::uint8_t(shortest - 1));
    for (const LiteralStart &start : literalStarts) {
        for (std::size_t j = 1; j < shortest; ++j) {
            const std::size_t pair =
                std::size_t(static_cast<unsigned char>(start.literal.at(int(j - 1)))) << 8
                | static_cast<unsigned char>(start.literal.at(int(j)));
            windowShifts[pair] =
                std::min<std::uint8_t>(windowShifts[pair], std::uint8_t(shortest - 1 - j));
        }
    }
}

// The first literal that stands at `at`, if any: where none does, no alternative can match.
const Program::LiteralStart *Program::standsAt(const char *at, const char *end) const
{
    for (const LiteralStart &start : literalStarts) {
        if (std::size_t(end - at) >= std::size_t(start.literal.size())
            && std::memcmp(at, start.literal.constData(), std::size_t(start.literal.size())) == 0)
            return &start;
    }
    return nullptr;
}

bool Program::findByLiterals(const char *input, const char *end, const char *&first,
                             const char *&last, StartCursor &cursor) const
{
    if (windowLength > 0) {
        // A window moves on by the shift of its last two bytes; where that is 0, a literal
        // may start at the window, and every match starts at one of those.
        const char *window = input;
        while (std::size_t(end - window) >= windowLength) {
            const char *tail = window + windowLength - 1;
            const std::size_t pair = std::size_t(static_cast<unsigned char>(tail[-1])) << 8
                | static_cast<unsigned char>(tail[0]);
            if (const std::uint8_t shift = windowShifts[pair]) {
                window += shift;
                continue;
            }
            if (standsAt(window, end)) {
                if (const char *matchEnd = matchAt(input, window, end)) {
                    first = window;
                    last = matchEnd;
                    return true;
                }
            }
            ++window;
        }
        return false;
    }
    cursor.next.resize(literalStarts.size(), nullptr);
    const char *from = input;
    for (;;) {
        const char *candidate = end;
        for (std::size_t b = 0; b < literalStarts.size(); ++b) {
            const LiteralStart &start = literalStarts[b];
            const char *&next = cursor.next[b];
            // `end` marks a literal that stands nowhere further on.
            if (next != end && (next == nullptr || next < from)) {
                const char *scanFrom = from + start.offset;
                const void *found = scanFrom < end
                    ? std::memchr(scanFrom, start.byte, std::size_t(end - scanFrom))
                    : nullptr;
                next = found ? static_cast<const char *>(found) - start.offset : end;
            }
            candidate = std::min(candidate, next);
        }
        if (candidate == end)
            return false;
        if (standsAt(candidate, end) == nullptr) {
            from = candidate + 1;
            continue;
        }
        if (const char *matchEnd = matchAt(input, candidate, end)) {
            first = candidate;
            last = matchEnd;
            return true;
        }
        from = candidate + 1;
    }
}

bool Program::find(const char *input, const char *end, const char *&first, const char *&last,
                   StartCursor &cursor) const
{
    if (!literalStarts.empty())
        return findByLiterals(input, end, first, last, cursor);
    if (runThenByte) {
        const Item &run = branches.front().front();
        const char *from = input;
        while (std::size_t(end - from) > runMin) {
            const auto *stop = static_cast<const char *>(
                std::memchr(from + runMin, stopByte, std::size_t(end - from) - runMin));
            if (!stop)
                return false;
            const char *start = stop;
            while (start > input && std::size_t(stop - start) < runMax
                   && run.bytes[static_cast<unsigned char>(start[-1])])
                --start;
            // Every other start in this run meets the same byte with the same rest to match.
            if (std::size_t(stop - start) >= runMin) {
                if (const char *matchEnd = matchAt(input, start, end)) {
                    first = start;
                    last = matchEnd;
                    return true;
                }
            }
            from = stop + 1;
        }
        return false;
    }
    for (const char *position = input;; ++position) {
        if (!anyStart) {
            if (onlyFirstByte >= 0) {
                position = static_cast<const char *>(
                    std::memchr(position, onlyFirstByte, std::size_t(end - position)));
                if (!position)
                    return false;
            } else {
                while (position < end && !firstBytes[static_cast<unsigned char>(*position)])
                    ++position;
                if (position == end)
                    return false;
            }
        }
        if (const char *matchEnd = matchAt(input, position, end)) {
            first = position;
            last = matchEnd;
            return true;
        }
        if (position == end)
            return false;
    }
}

const char *Program::matchAt(const char *input, const char *position, const char *end) const
{
    // Alternatives are tried from the left; the first that matches wins, not the longest.
    for (const Branch &branch : branches) {
        if (const char *matchEnd = matchBranch(branch, input, position, end))
            return matchEnd;
    }
    return nullptr;
}

// Backtracking in the order of the library: a greedy repeat tries its longest run first and
// gives back one byte at a time, a lazy one its shortest first; on failure the most recent
// repeat that can still change does so. The choices live on a heap stack, not the call stack.
const char *Program::matchBranch(const Branch &items, const char *input, const char *position,
                                 const char *end) const
{
    thread_local std::vector<Choice> choices;
    choices.clear();
    std::size_t i = 0;
    const char *at = position;
    for (;;) {
        if (i == items.size())
            return at;
        const Item &item = items[i];
        bool holds = true;
        switch (item.kind) {
        case Item::InputStart:
            holds = at == input;
            break;
        case Item::InputEnd:
            holds = at == end;
            break;
        case Item::WordBoundary:
        case Item::NotWordBoundary:
            holds = (wordAt(input, at, end, true) != wordAt(input, at, end, false))
                == (item.kind == Item::WordBoundary);
            break;
        case Item::Atom: {
            const std::size_t available = std::size_t(end - at);
            const std::size_t limit =
                item.lazy ? std::min(available, item.min) : std::min(available, item.max);
            std::size_t count = 0;
            while (count < limit && item.bytes[static_cast<unsigned char>(at[count])])
                ++count;
            if (count < item.min) {
                holds = false;
                break;
            }
            if (item.lazy ? item.max > item.min : count > item.min)
                choices.push_back({i, at, count, item.lazy ? item.max : item.min});
            at += count;
            break;
        }
        }
        if (holds) {
            ++i;
            continue;
        }
        for (;;) {
            if (choices.empty())
                return nullptr;
            Choice &choice = choices.back();
            const Item &repeat = items[choice.item];
            if (repeat.lazy) {
                const char *next = choice.start + choice.count;
                if (next == end || !repeat.bytes[static_cast<unsigned char>(*next)]) {
                    choices.pop_back();
                    continue;
                }
                ++choice.count;
            } else {
                --choice.count;
            }
            at = choice.start + choice.count;
            i = choice.item + 1;
            if (choice.count == choice.bound)
                choices.pop_back();
            break;
        }
    }
}

Pattern::Pattern(const QString &text)
    : regex(compile(text)),
      // Built only once the library has accepted the pattern, so that every pattern it takes
      // is one the library reads as valid.
      program(Program::build(patternBytes(text)))
{
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern &&) noexcept = default;
Pattern &Pattern::operator=(Pattern &&) noexcept = default;

void Pattern::searchWithoutLibrary(std::string_view text,
                                   void (*take)(void *, const char *, const char *),
                                   void *context) const
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    StartCursor cursor;
    const char *input = begin;
    const char *first = nullptr;
    const char *last = nullptr;
    while (program->find(input, end, first, last, cursor)) {
        if (first == last) {
            if (first == end)
                return;
            input = first + 1;
            continue;
        }
        take(context, first, last);
        input = last;
    }
}

MatchCounts countMatches(std::string_view text, const Pattern &pattern)
{
    // Counting by bytes and decoding each distinct text once keeps the scan's hot loop free of
    // UTF-16 work; texts whose bytes differ but decode alike are merged when decoded.
    std::unordered_map<std::string_view, quint32> byBytes;
    pattern.search(text, [&byBytes](const char *first, const char *last) {
        ++byBytes[std::string_view(first, qstrnlen(first, uint(last - first)))];
    });
    std::vector<std::pair<std::string_view, quint32>> distinct(byBytes.begin(), byBytes.end());
    std::sort(distinct.begin(), distinct.end());
    const bool ascii = std::all_of(distinct.begin(), distinct.end(), [](const auto &entry) {
        return std::all_of(entry.first.begin(), entry.first.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    MatchCounts counts;
    if (ascii) {
        // ASCII texts sort alike as bytes and as UTF-16, and no two decode alike: each goes
        // in at the end, with no search of the map.
        for (const auto &[bytes, count] : distinct)
            counts.emplace_hint(counts.end(), QString::fromLatin1(bytes.data(), int(bytes.size())),
                                count);
        return counts;
    }
    for (const auto &[bytes, count] : distinct)
        counts[QString::fromUtf8(bytes.data(), int(bytes.size()))] += count;
    return counts;
}

// ---- The link pattern ----
//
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

} // namespace pagescan
