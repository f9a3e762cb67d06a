// The persistent workers that run the library's matcher on deep stacks, for the window and for
// anything else that scans pages. Threads are made once and kept: a page's scan then costs no
// thread creation and no fresh mapping of a deep stack.
#include "pagescan.h"
#include "stackguard.h"

#include <QThread>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace pagescan {

namespace {

// libstdc++'s matcher recurses once per character that a repeat consumes (a few hundred bytes
// each), so the depth of one match attempt is bounded by the stack it runs on.
constexpr std::size_t defaultStackSize = std::size_t(1) << 30;
constexpr std::size_t smallestStackSize = std::size_t(16) << 20;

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

// QThread::create came with Qt 5.10; a subclass runs on every Qt 5.
class WorkerThread : public QThread {
public:
    explicit WorkerThread(std::function<void()> work) : work(std::move(work)) { }

protected:
    void run() override { work(); }

private:
    std::function<void()> work;
};

class WorkerPool {
public:
    static WorkerPool &instance()
    {
        // Never destroyed: a worker may still be inside an attempt that cannot be stopped when
        // the program ends, and must not find its pool gone.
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
        if (count == 0) {
            batch->done({});
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        for (int index = 0; index < count; ++index)
            tasks.push_back({batch, index});
        busy += count;
        const int wanted = qMax(1, QThread::idealThreadCount());
        while (workers < wanted && startWorker())
            ++workers;
        if (workers == 0) {
            // No thread at all: every job of the queue is lost.
            std::deque<Task> lost;
            lost.swap(tasks);
            busy -= int(lost.size());
            lock.unlock();
            for (Task &task : lost)
                finish(task, {JobOutcome::NotStarted, QString()});
            return;
        }
        wake.notify_all();
    }

    bool stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (busy > 0)
                return false;
            stopping = true;
        }
        wake.notify_all();
        for (const auto &thread : threads)
            thread->wait();
        // A later batch starts workers anew.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
        workers = 0;
        return true;
    }

private:
    bool startWorker()
    {
        // A system that refuses such large stacks gets smaller ones rather than no scan at all.
        for (std::size_t size = stackSize; size >= smallestStackSize; size /= 2) {
            auto thread = std::make_unique<WorkerThread>([this] { work(); });
            thread->setStackSize(uint(qMin<std::size_t>(size, 0xFFFFF000u)));
            thread->start();
            if (thread->isRunning() || thread->isFinished()) {
                stackSize = size;
                threads.push_back(std::move(thread));
                return true;
            }
        }
        return false;
    }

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
        ThreadStackGuard guard;
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !tasks.empty(); });
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            const JobResult result = guard.run(task.batch->job, task.index);
            guard.releaseUnusedStack();
            {
                std::lock_guard<std::mutex> lock(mutex);
                --busy;
            }
            finish(task, result);
            if (result.outcome == JobOutcome::OutOfStack) {
                // This thread jumped out of the matcher: it takes no further job, and a new
                // worker replaces it.
                std::lock_guard<std::mutex> lock(mutex);
                if (startWorker() == false)
                    --workers;
                return;
            }
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    // Every thread ever started, so that none is destroyed while it may still run.
    std::vector<std::unique_ptr<WorkerThread>> threads;
    int workers = 0;
    int busy = 0;
    bool stopping = false;
    std::size_t stackSize = defaultStackSize;
};

} // namespace

QString describe(const JobResult &result)
{
    switch (result.outcome) {
    case JobOutcome::Finished:
        return QString();
    case JobOutcome::OutOfStack:
        return QStringLiteral("the match attempt ran out of stack");
    case JobOutcome::Threw:
        return result.detail.isEmpty() ? QStringLiteral("unknown error") : result.detail;
    case JobOutcome::NotStarted:
        return QStringLiteral("no worker thread could be started");
    }
    return QString();
}

std::size_t deepStackSize()
{
    return defaultStackSize;
}

void startOnDeepStacks(int count, std::function<void(int)> job,
                       std::function<void(std::vector<JobResult>)> done)
{
    WorkerPool::instance().start(qMax(count, 0), std::move(job), std::move(done));
}

std::vector<JobResult> runOnDeepStacks(int count, const std::function<void(int)> &job)
{
    std::promise<std::vector<JobResult>> promise;
    std::future<std::vector<JobResult>> results = promise.get_future();
    startOnDeepStacks(
        count, job, [&promise](std::vector<JobResult> all) { promise.set_value(std::move(all)); });
    return results.get();
}

bool stopWorkers()
{
    return WorkerPool::instance().stop();
}

} // namespace pagescan
