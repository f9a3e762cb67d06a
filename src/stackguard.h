#ifndef STACKGUARD_H
#define STACKGUARD_H

// Running one job of the library's matcher on a worker thread so that a stack that runs out
// costs that job, not the process. See stackguard.cpp for what this can and cannot promise.

#include "pagescan.h"

#include <functional>

namespace pagescan {

// Made once on each worker thread, before its first job.
class ThreadStackGuard {
public:
    ThreadStackGuard();
    ~ThreadStackGuard();
    ThreadStackGuard(const ThreadStackGuard &) = delete;
    ThreadStackGuard &operator=(const ThreadStackGuard &) = delete;

    // Runs job(index). OutOfStack means the thread must run no further job.
    JobResult run(const std::function<void(int)> &job, int index);
    // Hands the stack pages that a deep attempt touched back to the system.
    void releaseUnusedStack();

private:
    struct Private;
    Private *d;
};

} // namespace pagescan

#endif // STACKGUARD_H
