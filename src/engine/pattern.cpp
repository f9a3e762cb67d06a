// A pattern: compiled twice from the same bytes, once by the library and once by our own
// compiler, and scanned by the matcher that suits it.
#include "pattern.h"

#include "backtracker.h"
#include "compiler.h"
#include "functionthread.h"
#include "linearmatcher.h"
#include "startfinder.h"

#include <QByteArray>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace pagescan {

namespace {

std::regex compileBytes(const QByteArray &bytes)
{
    return std::regex(bytes.constData(), std::size_t(bytes.size()),
                      std::regex_constants::ECMAScript);
}

// The library's compiler recurses once per term of an alternative and once per group, a few
// hundred bytes of stack each, and our compiler follows it. A short pattern compiles where it
// is asked for; a long one on a thread whose stack its own length bounds, so that no pattern
// line, however long, can run a stack out. Nothing scans on that thread.
constexpr int compileInPlaceUpTo = 2048;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t stackPerPatternByte = 8192;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t stackPerPatternByte = 8192;
#else
constexpr std::size_t stackPerPatternByte = 1024;
#endif
#else
constexpr std::size_t stackPerPatternByte = 1024;
#endif

// QThread takes a stack size as an unsigned int: at most 3 GiB, which a pattern line within the
// configuration's 1 MiB never needs.
constexpr std::size_t largestStack = std::size_t(3) << 30;

void compileWithStackFor(const QByteArray &bytes, const std::function<void()> &work)
{
    if (bytes.size() <= compileInPlaceUpTo) {
        work();
        return;
    }
    std::exception_ptr failure;
    const std::size_t size =
        (std::size_t(8) << 20) + std::size_t(bytes.size()) * stackPerPatternByte;
    FunctionThread thread(
        [&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        uint(std::min(size, largestStack)));
    thread.start();
    thread.wait();
    if (!thread.isFinished())
        throw std::regex_error(std::regex_constants::error_space);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

QByteArray Pattern::patternBytes(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.truncate(int(qstrnlen(bytes.constData(), uint(bytes.size()))));
    return bytes;
}

std::regex compile(const QString &pattern)
{
    const QByteArray bytes = Pattern::patternBytes(pattern);
    std::regex expression;
    compileWithStackFor(bytes, [&] { expression = compileBytes(bytes); });
    return expression;
}

QString matchText(const char *first, const char *last)
{
    const std::size_t length = qstrnlen(first, uint(last - first));
    return QString::fromUtf8(first, int(length));
}

namespace {

// A pattern all of whose bytes stand for themselves: none is special to the grammar, so the
// library accepts it and it matches exactly its bytes. Such lines (a keyword list) need neither
// the library's compile nor ours.
bool isPlainLiteral(const QByteArray &bytes)
{
    static const char special[] = "^$\\.*+?()[]{}|";
    // The library refuses a pattern of more than 100,000 states, one per byte of a literal:
    // a literal far shorter needs no asking.
    constexpr int surelyAccepted = 4096;
    return !bytes.isEmpty() && bytes.size() <= surelyAccepted
        && std::none_of(bytes.begin(), bytes.end(), [](char c) {
               return std::char_traits<char>::find(special, sizeof special - 1, c) != nullptr;
           });
}

// A lazy run (".*?", "[^,]*?") tries the rest of the pattern at every byte it could take: the
// walk pays a frame and a walk of that rest per byte, where the simulation follows the run as
// one thread, by table. A small program with one is scanned by the simulation, whose cost per
// byte grows with the program's size, and the walk's does not.
constexpr std::size_t mostStatesForLazySimulation = 256;

bool lazyRunInSmallProgram(const BacktrackProgram &prepared)
{
    if (prepared.walked.size() > mostStatesForLazySimulation)
        return false;
    for (std::size_t s = 0; s < prepared.walked.size(); ++s) {
        if (prepared.runBody[s] >= 0 && prepared.walked[s].lazy() && prepared.program.reachable[s])
            return true;
    }
    return false;
}

} // namespace

// What the matchers need, made once (std::call_once keeps the workers that scan one pattern's
// pages side by side from making it twice): by the compile, or for a pattern the start-finder
// alone answers, where first asked for.
struct Pattern::Matchers {
    std::unique_ptr<const Program> program;
    std::unique_ptr<const LinearProgram> linear;
    // For the walk that remembers failures, or the backtracker.
    std::unique_ptr<const BacktrackProgram> backtrack;

    explicit Matchers(std::unique_ptr<const Program> compiled) : program(std::move(compiled))
    {
        linear = LinearProgram::build(*program);
        if (!linear || Backtracker::canRemember(*program))
            backtrack = std::make_unique<const BacktrackProgram>(*program);
    }
};

namespace {

// Our program for a pattern's bytes. The library decides whether the text is valid, with its
// own reason where it is not; only numbers it would read past a long are refused before it sees
// them.
std::unique_ptr<const Program> compileChecked(const QByteArray &bytes)
{
    std::unique_ptr<const Program> compiled;
    compileWithStackFor(bytes, [&] {
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        refuseNumbersTheLibraryOverflows(text);
        compileBytes(bytes);
        compiled = compileProgram(text);
    });
    return compiled;
}

} // namespace

Pattern::Pattern(const QString &text) : Pattern(patternBytes(text)) { }

Pattern::Pattern(QByteArray text) : bytes(std::move(text))
{
    if (isPlainLiteral(bytes)) {
        starts = std::make_unique<StartFinder>(
            StartFinder::forLiteral(std::string(bytes.constData(), std::size_t(bytes.size()))));
        chosen = Strategy::FinderAlone;
        return;
    }
    std::unique_ptr<const Program> compiled = compileChecked(bytes);
    starts = std::make_unique<StartFinder>(*compiled);
    if (starts->givesWholeMatches()) {
        chosen = Strategy::FinderAlone;
        return;
    }
    std::call_once(matchersMade,
                   [&] { made = std::make_unique<const Matchers>(std::move(compiled)); });
    chosen = chooseStrategy();
}

// The matcher a page is searched by, the first that applies; the finder alone was asked before
// the matchers were made.
Strategy Pattern::chooseStrategy() const
{
    if (allows(Strategy::RememberingWalk) && !lazyRunInSmallProgram(*made->backtrack))
        return Strategy::RememberingWalk;
    if (allows(Strategy::Simulation))
        return Strategy::Simulation;
    return Strategy::Backtracker;
}

Pattern::~Pattern() = default;

const Pattern::Matchers &Pattern::matchers() const
{
    std::call_once(matchersMade,
                   [this] { made = std::make_unique<const Matchers>(compileChecked(bytes)); });
    return *made;
}

const std::regex &Pattern::expression() const
{
    std::call_once(regexMade, [this] {
        compileWithStackFor(
            bytes, [this] { regex = std::make_unique<const std::regex>(compileBytes(bytes)); });
    });
    return *regex;
}

std::size_t Pattern::programSize() const
{
    // A pattern the finder alone answers runs no matcher: its size is its literals'.
    if (chosen == Strategy::FinderAlone)
        return std::size_t(bytes.size()) + 2;
    return matchers().program->states.size();
}

bool Pattern::allows(Strategy strategy) const
{
    if (strategy == Strategy::FinderAlone)
        return starts->givesWholeMatches();
    const Matchers &m = matchers();
    switch (strategy) {
    case Strategy::FinderAlone:
        break;
    case Strategy::RememberingWalk:
        return m.linear && Backtracker::canRemember(*m.program);
    case Strategy::Simulation:
        return bool(m.linear);
    case Strategy::Backtracker:
        return bool(m.backtrack);
    }
    return false;
}

namespace {

// One page's search by one strategy, with the matchers it uses, each made as it is first needed.
class PageSearch {
public:
    PageSearch(Strategy strategy, const Page &page, const StartFinder &starts,
               const LinearProgram *linear, const BacktrackProgram *backtrack,
               const StartFinder::Occurrences *shared)
        : page(page), starts(starts), linear(linear), shared(shared)
    {
        switch (strategy) {
        case Strategy::FinderAlone:
            finder.emplace(starts, shared, page.begin);
            break;
        case Strategy::RememberingWalk:
            remembering = true;
            backtracker = std::make_unique<Backtracker>(*backtrack);
            backtracker->share(shared);
            break;
        case Strategy::Simulation:
            simulate();
            break;
        case Strategy::Backtracker:
            backtracker = std::make_unique<Backtracker>(*backtrack);
            backtracker->share(shared);
            backtracker->drawOnSharedCap();
            break;
        }
    }

    // One std::regex_search over [input, page end).
    Found next(const char *input, Span &match, ScanBudget &budget)
    {
        if (finder)
            return finderAlone(input, match, budget);
        if (remembering) {
            const Found found = backtracker->searchRemembering(page, input, starts, match, budget);
            if (found != Found::GaveUp)
                return found;
            // An attempt reached too far to remember: the simulation takes the rest of the page.
            backtracker.reset();
            remembering = false;
            simulate();
        }
        if (simulation)
            return simulation->search(input, match, budget);
        return backtracker->search(page, input, starts, match, budget);
    }

private:
    void simulate() { simulation = std::make_unique<LinearMatcher>(*linear, starts, page, shared); }

    // Each place the finder stops at is a match, checked byte for byte, and the finder knows
    // its end.
    Found finderAlone(const char *input, Span &match, ScanBudget &budget)
    {
        const char *at = finder->next(input, input, page.end).first;
        if (!at)
            return Found::None;
        const char *last = starts.matchEnd(at, page.end);
        if (budget.spend(std::uint32_t(last - input)))
            return Found::Stopped;
        match = {at, last};
        return Found::Match;
    }

    const Page page;
    const StartFinder &starts;
    const LinearProgram *linear;
    const StartFinder::Occurrences *shared;
    std::optional<StartFinder::Cursor> finder;
    std::unique_ptr<Backtracker> backtracker;
    bool remembering = false;
    std::unique_ptr<LinearMatcher> simulation;
};

} // namespace

ScanEnd Pattern::scan(Strategy strategy, std::string_view text,
                      void (*take)(void *, const char *, const char *), void *context,
                      ScanBudget &budget, const Occurrences *shared) const
{
    // Positions are 32-bit offsets; pages are cut long before.
    if (text.size() >= std::size_t(0xfffffff0u))
        throw std::length_error("a page of 4 GiB or more");
    if (!allows(strategy))
        throw std::logic_error("a strategy the pattern does not allow");
    const Page page{text.data(), text.data() + text.size()};
    // A pattern the finder alone answers has no matchers unless a test asked for them.
    const Matchers *m = strategy == Strategy::FinderAlone ? nullptr : &matchers();
    PageSearch search(strategy, page, *starts, m ? m->linear.get() : nullptr,
                      m ? m->backtrack.get() : nullptr, shared);
    Found found = Found::None;
    successively(
        page.begin, page.end,
        [&](const char *input, const char *&first, const char *&last) {
            Span match;
            found = search.next(input, match, budget);
            first = match.first;
            last = match.last;
            return found == Found::Match;
        },
        [&](const char *first, const char *last) { take(context, first, last); });
    return found == Found::Stopped ? budget.outcome() : ScanEnd::Finished;
}

} // namespace pagescan
