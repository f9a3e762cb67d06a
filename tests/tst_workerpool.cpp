#include "pagescan.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

// The workers: a job that throws fails alone, and stopping the workers ends a scan that would
// otherwise run for a long time, in an orderly way.
class tst_WorkerPool : public QObject {
    Q_OBJECT

private slots:
    void exceptionFailsOnlyItsJob();
    void stoppingEndsARunningScan();
};

void tst_WorkerPool::exceptionFailsOnlyItsJob()
{
    std::vector<int> done(3, 0);
    const auto results = pagescan::runOnWorkers(3, [&done](int job) {
        if (job == 1)
            throw std::bad_alloc();
        done[std::size_t(job)] = 1;
    });
    QCOMPARE(int(results[0].outcome), int(pagescan::JobOutcome::Finished));
    QCOMPARE(int(results[1].outcome), int(pagescan::JobOutcome::Threw));
    QVERIFY(!pagescan::describe(results[1]).isEmpty());
    QCOMPARE(int(results[2].outcome), int(pagescan::JobOutcome::Finished));
    QCOMPARE(done, (std::vector<int>{1, 0, 1}));
}

void tst_WorkerPool::stoppingEndsARunningScan()
{
    // Backtracks over the run of a's for longer than anyone waits.
    const pagescan::Pattern endless(QStringLiteral("(a+)+\\1b"));
    const std::string page(40, 'a');
    std::atomic<bool> started{false};
    std::atomic<int> end{-1};
    std::atomic<bool> finished{false};
    pagescan::startOnWorkers(
        1,
        [&](int) {
            pagescan::ScanBudget budget(std::chrono::hours(1), &pagescan::workersStopping());
            started = true;
            pagescan::countMatches(page, endless, budget);
            end = int(budget.outcome());
        },
        [&finished](std::vector<pagescan::JobResult>) { finished = true; });
    QTRY_VERIFY(started.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pagescan::stopWorkers();
    QVERIFY(finished.load());
    QCOMPARE(end.load(), int(pagescan::ScanEnd::Cancelled));

    // Workers start anew for the next job, and its scans are not cancelled.
    const auto again = pagescan::runOnWorkers(2, [](int) {
        pagescan::ScanBudget budget(std::chrono::hours(1), &pagescan::workersStopping());
        QVERIFY(!budget.check());
    });
    QCOMPARE(int(again[0].outcome), int(pagescan::JobOutcome::Finished));
}

QTEST_APPLESS_MAIN(tst_WorkerPool)
#include "tst_workerpool.moc"
