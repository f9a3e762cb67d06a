#ifndef ENGINE_SCANBUDGET_H
#define ENGINE_SCANBUDGET_H

// How long one pattern may scan one page, and how a scan learns that it must stop: its time is
// up, or the program is ending. The matchers ask now and then, never per byte, so that asking
// costs nothing measurable.
//
// Tested by tst_linearmatcher and tst_backtracker (the cut and the cancel).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pagescan {

// The most memory the choices of the backtracker's scans may hold, all of a run's workers
// together, before the scan that asks for more is cut.
constexpr std::size_t maxBacktrackingBytes = std::size_t(256) << 20;

enum class ScanEnd : std::uint8_t {
    Finished,
    TimedOut, // the page's time for this pattern ran out
    TooDeep, // a backtracking attempt needed more memory than the run's scans may hold
    Cancelled, // the program is ending
    OutOfSteps, // a budget of work ran out (for tests and fuzzers)
};

class ScanBudget {
public:
    using Clock = std::chrono::steady_clock;

    // No time limit, and no one to cancel.
    ScanBudget() = default;
    ScanBudget(Clock::duration time, const std::atomic<bool> *cancel)
        : deadline(Clock::now() + time), limited(true), cancel(cancel)
    {
    }
    // A budget of work rather than time, the same on every run: the scan stops soon after
    // `steps` steps of the matchers (a step is a state walked, or a byte passed over).
    static ScanBudget ofSteps(std::uint64_t steps)
    {
        ScanBudget budget;
        budget.mostWork = steps;
        return budget;
    }

    // Counts `steps` of work; true once the scan must stop, and from then on.
    bool spend(std::uint32_t steps)
    {
        work += steps;
        if (work < checkEvery)
            return end != ScanEnd::Finished;
        return check();
    }

    bool check()
    {
        totalWork += work;
        work = 0;
        if (end != ScanEnd::Finished)
            return true;
        if (cancel && cancel->load(std::memory_order_relaxed))
            end = ScanEnd::Cancelled;
        else if (limited && Clock::now() >= deadline)
            end = ScanEnd::TimedOut;
        else if (totalWork >= mostWork)
            end = ScanEnd::OutOfSteps;
        return end != ScanEnd::Finished;
    }

    void stop(ScanEnd why)
    {
        if (end == ScanEnd::Finished)
            end = why;
    }

    bool stopped() const { return end != ScanEnd::Finished; }
    // Whether the program is ending, whatever this scan's own time and work.
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    ScanEnd outcome() const { return end; }

private:
    static constexpr std::uint32_t checkEvery = 1u << 12;

    Clock::time_point deadline{};
    bool limited = false;
    const std::atomic<bool> *cancel = nullptr;
    std::uint32_t work = 0;
    std::uint64_t totalWork = 0;
    std::uint64_t mostWork = ~std::uint64_t(0);
    ScanEnd end = ScanEnd::Finished;
};

} // namespace pagescan

#endif // ENGINE_SCANBUDGET_H
