// A pattern: compiled twice from the same bytes, once by the library and once by our own
// compiler, and scanned by the matcher that suits it.
// Tested by tst_differential, tst_linearmatcher and tst_backtracker; the grammar fuzzer (fuzz_scan)
// runs every pattern through it.
#include "pattern.h"

#include "backtracker.h"
#include "compiler.h"
#include "linearmatcher.h"
#include "startfinder.h"

#include <QByteArray>
#include <QThread>

#include <exception>
#include <functional>
#include <stdexcept>

namespace pagescan {

namespace {

QByteArray patternBytes(const QString &pattern)
{
    QByteArray bytes = pattern.toUtf8();
    bytes.truncate(int(qstrnlen(bytes.constData(), uint(bytes.size()))));
    return bytes;
}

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

class CompileThread : public QThread {
public:
    explicit CompileThread(std::function<void()> work) : work(std::move(work)) { }

protected:
    void run() override { work(); }

private:
    std::function<void()> work;
};

void compileWithStackFor(const QByteArray &bytes, const std::function<void()> &work)
{
    if (bytes.size() <= compileInPlaceUpTo) {
        work();
        return;
    }
    std::exception_ptr failure;
    CompileThread thread([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const std::size_t size =
        (std::size_t(8) << 20) + std::size_t(bytes.size()) * stackPerPatternByte;
    thread.setStackSize(uint(std::min(size, largestStack)));
    thread.start();
    thread.wait();
    if (!thread.isFinished())
        throw std::regex_error(std::regex_constants::error_space);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

std::regex compile(const QString &pattern)
{
    const QByteArray bytes = patternBytes(pattern);
    std::regex expression;
    compileWithStackFor(bytes, [&] { expression = compileBytes(bytes); });
    return expression;
}

QString matchText(const char *first, const char *last)
{
    const std::size_t length = qstrnlen(first, uint(last - first));
    return QString::fromUtf8(first, int(length));
}

Pattern::Pattern(const QString &text)
{
    const QByteArray bytes = patternBytes(text);
    std::unique_ptr<Program> compiled;
    compileWithStackFor(bytes, [&] {
        regex = compileBytes(bytes);
        // Only once the library has accepted the text: its verdict is the one that counts.
        compiled = compileProgram(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    });
    starts = std::make_unique<StartFinder>(*compiled);
    linear = LinearProgram::build(*compiled);
    if (!linear || Backtracker::canRemember(*compiled))
        backtrack = std::make_unique<const BacktrackProgram>(*compiled);
    program = std::move(compiled);
    for (const Strategy strategy : {Strategy::FinderAlone, Strategy::RememberingWalk,
                                    Strategy::Simulation, Strategy::Backtracker}) {
        if (allows(strategy)) {
            chosen = strategy;
            break;
        }
    }
}

Pattern::~Pattern() = default;

std::size_t Pattern::programSize() const
{
    return program->states.size();
}
Pattern::Pattern(Pattern &&) noexcept = default;
Pattern &Pattern::operator=(Pattern &&) noexcept = default;

bool Pattern::allows(Strategy strategy) const
{
    switch (strategy) {
    case Strategy::FinderAlone:
        return starts->givesWholeMatches();
    case Strategy::RememberingWalk:
        return linear && Backtracker::canRemember(*program);
    case Strategy::Simulation:
        return bool(linear);
    case Strategy::Backtracker:
        return bool(backtrack);
    }
    return false;
}

namespace {

// One page's search with the matchers a strategy uses, each made as it is first needed.
class PageSearch {
public:
    PageSearch(Strategy strategy, const Page &page, const StartFinder &starts,
               const LinearProgram *linear, const BacktrackProgram *backtrack)
        : page(page), starts(starts), linear(linear)
    {
        if (strategy == Strategy::RememberingWalk || strategy == Strategy::Backtracker)
            backtracker = std::make_unique<Backtracker>(*backtrack);
        remembering = strategy == Strategy::RememberingWalk;
        if (strategy == Strategy::Simulation)
            simulation = std::make_unique<LinearMatcher>(*linear, starts, page);
    }

    // One std::regex_search over [input, page end).
    Found next(const char *input, Span &match, ScanBudget &budget)
    {
        if (remembering) {
            const Found found = backtracker->searchRemembering(page, input, starts, match, budget);
            if (found != Found::GaveUp)
                return found;
            // An attempt reached too far to remember: the simulation takes the rest of the page.
            backtracker.reset();
            remembering = false;
            simulation = std::make_unique<LinearMatcher>(*linear, starts, page);
        }
        if (simulation)
            return simulation->search(input, match, budget);
        return backtracker->search(page, input, starts, match, budget);
    }

private:
    const Page page;
    const StartFinder &starts;
    const LinearProgram *linear;
    std::unique_ptr<Backtracker> backtracker;
    bool remembering = false;
    std::unique_ptr<LinearMatcher> simulation;
};

} // namespace

ScanEnd Pattern::scan(Strategy strategy, std::string_view text,
                      void (*take)(void *, const char *, const char *), void *context,
                      ScanBudget &budget) const
{
    // Positions are 32-bit offsets; pages are cut long before.
    if (text.size() >= std::size_t(0xfffffff0u))
        throw std::length_error("a page of 4 GiB or more");
    if (!allows(strategy))
        throw std::logic_error("a strategy the pattern does not allow");
    const Page page{text.data(), text.data() + text.size()};
    if (strategy == Strategy::FinderAlone) {
        // Each place the finder stops at is a match, checked byte for byte, and the finder
        // knows its end: the successive search goes from one to the next.
        for (const char *from = page.begin;;) {
            const char *at = starts->next(from, from, page.end).first;
            if (!at)
                return ScanEnd::Finished;
            const char *last = starts->matchEnd(at, page.end);
            if (budget.spend(std::uint32_t(last - from)))
                return budget.outcome();
            take(context, at, last);
            from = last;
        }
    }
    PageSearch search(strategy, page, *starts, linear.get(), backtrack.get());
    const char *input = page.begin;
    Span match;
    for (;;) {
        const Found found = search.next(input, match, budget);
        if (found == Found::Stopped)
            return budget.outcome();
        if (found == Found::None)
            return ScanEnd::Finished;
        if (match.first == match.last) {
            if (match.first == page.end)
                return ScanEnd::Finished;
            input = match.first + 1;
            continue;
        }
        take(context, match.first, match.last);
        input = match.last;
    }
}

} // namespace pagescan
