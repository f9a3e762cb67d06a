#ifndef ENGINE_WORKERPOOL_H
#define ENGINE_WORKERPOOL_H

// The workers that scan a page's patterns and links side by side while the window goes on
// handling events. They are made once and kept, so a page's scan costs no thread creation.
// Every scan on them watches one flag, so that ending the program stops them at once.
//
// Tested by tst_workerpool.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace pagescan {

// How a job on a worker ended.
enum class JobOutcome : std::uint8_t {
    Finished,
    Threw, // memory ran out, or the like; JobResult::detail says what
    NotStarted, // no worker thread could be started
};

struct JobResult {
    JobOutcome outcome = JobOutcome::NotStarted;
    QString detail;
};

// Says in a few words why a job did not finish, for a warning.
QString describe(const JobResult &result);

// Runs jobs 0 to count - 1 on the workers and waits for them.
std::vector<JobResult> runOnWorkers(int count, const std::function<void(int)> &job);

// Starts jobs 0 to count - 1 on the workers and returns at once; `done` runs on the last
// worker to finish, with every job's result.
void startOnWorkers(int count, std::function<void(int)> job,
                    std::function<void(std::vector<JobResult>)> done);

// Set while the workers are being stopped: scans that see it end at once.
const std::atomic<bool> &workersStopping();

// Stops every scan still running, lets the jobs end and ends the workers, for an orderly exit.
// A later job starts workers anew.
void stopWorkers();

} // namespace pagescan

#endif // ENGINE_WORKERPOOL_H
