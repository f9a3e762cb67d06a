// The worker pool. Jobs are queued in order and taken by whichever worker is free; a batch's
// `done` runs once, on the worker that finished its last job.
#include "workerpool.h"

#include "functionthread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>

namespace pagescan {

namespace {

// One call of start(). Its tasks share it, so it lives until the last of them is gone. `results`
// is indexed by job number, not by order of finishing.
struct Batch {
    std::function<void(int)> job;
    std::function<void(std::vector<JobResult>)> done;
    std::vector<JobResult> results;
    int remaining = 0;
};

struct Task {
    std::shared_ptr<Batch> batch;
    int index;
};

class WorkerPool {
public:
    static WorkerPool &instance()
    {
        // Never destroyed: a worker that finishes a job after main returned must not find its
        // pool gone. stopWorkers ends the workers before that, in an orderly exit.
        static auto *pool = new WorkerPool;
        return *pool;
    }

    void start(int count, std::function<void(int)> job,
               std::function<void(std::vector<JobResult>)> done)
    {
        auto batch = std::make_shared<Batch>();
        batch->job = std::move(job);
        batch->done = std::move(done);
        batch->results.resize(std::size_t(count));
        batch->remaining = count;
        // With no job to bring `remaining` to zero, `done` runs here, on the caller's thread,
        // before start() returns.
        if (count == 0) {
            batch->done({});
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        for (int index = 0; index < count; ++index)
            tasks.push_back({batch, index});
        const int wanted = qMax(1, QThread::idealThreadCount());
        // Fills the pool whatever the batch's size: where idealThreadCount is 8, a first batch of
        // 3 jobs still starts 8 threads. If a start fails, the workers already there take the
        // whole queue.
        while (int(threads.size()) < wanted && startWorker()) { }
        if (threads.empty()) {
            // No thread at all: every job of the queue is lost.
            std::deque<Task> lost;
            // finish() locks the mutex itself, so the queue is moved out and the lock released
            // first. `done` then runs on the caller's thread.
            lost.swap(tasks);
            lock.unlock();
            for (Task &task : lost)
                finish(task, {JobOutcome::NotStarted, QString()});
            return;
        }
        wake.notify_all();
    }

    void stop()
    {
        {
            // Set under the mutex, so that a worker between testing its wait condition and falling
            // asleep cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            cancel.store(true);
        }
        wake.notify_all();
        // Queued jobs still run, and end at once: their scans see the flag.
        for (const auto &thread : threads)
            thread->wait();
        // Taken only after the waiting, since the workers need the mutex to drain the queue. The
        // flags are reset so that workers started later sleep on an empty queue instead of ending,
        // and their scans run.
        std::lock_guard<std::mutex> lock(mutex);
        threads.clear();
        stopping = false;
        cancel.store(false);
    }

    const std::atomic<bool> &cancelled() const { return cancel; }

private:
    bool startWorker()
    {
        auto thread = std::make_unique<FunctionThread>([this] { work(); });
        thread->start();
        if (!thread->isRunning() && !thread->isFinished())
            return false;
        threads.push_back(std::move(thread));
        return true;
    }

    // Counts down under the mutex, so one caller alone sees zero: with 3 jobs, `remaining` goes 2,
    // 1, 0 and the third runs `done`. That happens after unlocking, so `done` may itself start a
    // batch.
    void finish(Task &task, const JobResult &result)
    {
        Batch &batch = *task.batch;
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            batch.results[std::size_t(task.index)] = result;
            last = --batch.remaining == 0;
        }
        if (last)
            batch.done(std::move(batch.results));
    }

    void work()
    {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !tasks.empty(); });
                // Reached with an empty queue only when stopping, so queued batches still get
                // their `done` before the workers end.
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            JobResult result{JobOutcome::Finished, QString()};
            // An exception must not leave the thread's function, which would end the program.
            // Caught here, the job still counts towards its batch.
            try {
                task.batch->job(task.index);
            } catch (const std::exception &error) {
                result = {JobOutcome::Threw, QString::fromLocal8Bit(error.what())};
            } catch (...) {
                result = {JobOutcome::Threw, QString()};
            }
            finish(task, result);
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::vector<std::unique_ptr<FunctionThread>> threads;
    bool stopping = false;
    std::atomic<bool> cancel{false};
};

} // namespace

QString describe(const JobResult &result)
{
    switch (result.outcome) {
    case JobOutcome::Finished:
        return QString();
    case JobOutcome::Threw:
        return result.detail.isEmpty() ? QStringLiteral("unknown error") : result.detail;
    case JobOutcome::NotStarted:
        return QStringLiteral("no worker thread could be started");
    }
    return QString();
}

void startOnWorkers(int count, std::function<void(int)> job,
                    std::function<void(std::vector<JobResult>)> done)
{
    // A negative count becomes 0, as it would otherwise turn into a huge size for the results.
    WorkerPool::instance().start(qMax(count, 0), std::move(job), std::move(done));
}

// Blocks until `done` fulfils the promise. A job must not call this: it would hold its worker, and
// with a single worker the inner batch would never run.
std::vector<JobResult> runOnWorkers(int count, const std::function<void(int)> &job)
{
    std::promise<std::vector<JobResult>> promise;
    std::future<std::vector<JobResult>> results = promise.get_future();
    startOnWorkers(count, job,
                   [&promise](std::vector<JobResult> all) { promise.set_value(std::move(all)); });
    return results.get();
}

// The reference stays valid for good, as the pool is never destroyed. Asking for it starts no
// thread.
const std::atomic<bool> &workersStopping()
{
    return WorkerPool::instance().cancelled();
}

void stopWorkers()
{
    WorkerPool::instance().stop();
}

} // namespace pagescan
