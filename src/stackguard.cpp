// The out-of-stack guard for the library's matcher, and its risks.
//
// libstdc++'s regular-expression matcher recurses once per character that a repeat consumes,
// so a long enough match attempt runs past any stack. Patterns that the iterative matcher
// takes never come here; for the rest, the worker's deep stack ends in a guard page, and a
// SIGSEGV there is turned into a siglongjmp back to the start of the job. The risks:
// - Nothing between the fault and the jump is unwound: what the matcher and the job had
//   allocated leaks, and locks they held stay held. A fault inside malloc would leave its lock
//   taken, and the next allocation on any thread would wait for ever. The matcher allocates
//   while it recurses, so this is possible, though the fault is far likelier on a stack push.
// - The thread that took the jump is therefore never given another job: its worker ends and a
//   new one takes its place.
// - A SIGSEGV anywhere else is handed to the handler that was there before, as if this one did
//   not exist.
// Where there are no POSIX signals (Windows), a stack that runs out ends the process.
#include "stackguard.h"

#include <QtGlobal>

#include <exception>
#include <mutex>
#include <vector>

#ifdef Q_OS_UNIX
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define HARVELIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARVELIN_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef HARVELIN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace pagescan {

namespace {

JobResult threw(const std::exception &error)
{
    return {JobOutcome::Threw, QString::fromLocal8Bit(error.what())};
}

} // namespace

#ifdef Q_OS_UNIX

namespace {

thread_local sigjmp_buf *recoveryPoint = nullptr;
thread_local std::uintptr_t stackLow = 0;
struct sigaction previousAction;
constexpr std::uintptr_t guardWindow = std::uintptr_t(1) << 20;

void onSegmentationFault(int, siginfo_t *info, void *)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (recoveryPoint && address + guardWindow >= stackLow && address < stackLow + guardWindow) {
        sigjmp_buf *point = recoveryPoint;
        recoveryPoint = nullptr;
        siglongjmp(*point, 1);
    }
    // Not a scan running out of stack: the fault recurs under the handler that was there before.
    sigaction(SIGSEGV, &previousAction, nullptr);
}

void installFaultHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = onSegmentationFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previousAction);
    });
}

// The frames jumped over leave their red zones marked in AddressSanitizer's shadow of this
// stack (it declines to clear a stack this deep itself); the next calls here would read them as
// errors. Without the sanitizer there is nothing to do.
void forgetAbandonedFrames()
{
#ifdef HARVELIN_ADDRESS_SANITIZER
    char here = 0;
    const auto top = reinterpret_cast<std::uintptr_t>(&here);
    if (stackLow != 0 && top > stackLow)
        __asan_unpoison_memory_region(reinterpret_cast<void *>(stackLow), top - stackLow);
#endif
}

// Kept apart from the caller: after a jump back here nothing of the job is touched again.
bool runJumpable(const std::function<void(int)> &job, int index, JobResult &result)
{
    sigjmp_buf point;
    if (sigsetjmp(point, 1) != 0) {
        forgetAbandonedFrames();
        return false;
    }
    recoveryPoint = &point;
    try {
        job(index);
        result = {JobOutcome::Finished, QString()};
    } catch (const std::exception &error) {
        result = threw(error);
    }
    recoveryPoint = nullptr;
    return true;
}

} // namespace

struct ThreadStackGuard::Private {
    std::vector<char> alternateStack = std::vector<char>(64 * 1024);
};

ThreadStackGuard::ThreadStackGuard() : d(new Private)
{
    installFaultHandler();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void *address = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attributes, &address, &size);
        stackLow = reinterpret_cast<std::uintptr_t>(address);
        pthread_attr_destroy(&attributes);
    }
    stack_t stack = {};
    stack.ss_sp = d->alternateStack.data();
    stack.ss_size = d->alternateStack.size();
    sigaltstack(&stack, nullptr);
}

ThreadStackGuard::~ThreadStackGuard()
{
    stack_t stack = {};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
    delete d;
}

JobResult ThreadStackGuard::run(const std::function<void(int)> &job, int index)
{
    JobResult result;
    if (!runJumpable(job, index, result))
        return {JobOutcome::OutOfStack, QString()};
    return result;
}

void ThreadStackGuard::releaseUnusedStack()
{
    if (stackLow == 0)
        return;
    const auto pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    char here = 0;
    // Everything more than a little below this frame is unused between jobs.
    const std::uintptr_t top =
        (reinterpret_cast<std::uintptr_t>(&here) - (64u << 10)) & ~(pageSize - 1);
    const std::uintptr_t low = (stackLow + guardWindow + pageSize - 1) & ~(pageSize - 1);
    if (top > low)
        madvise(reinterpret_cast<void *>(low), top - low, MADV_DONTNEED);
}

#else

struct ThreadStackGuard::Private { };

ThreadStackGuard::ThreadStackGuard() : d(nullptr) { }

ThreadStackGuard::~ThreadStackGuard() = default;

JobResult ThreadStackGuard::run(const std::function<void(int)> &job, int index)
{
    try {
        job(index);
    } catch (const std::exception &error) {
        return threw(error);
    }
    return {JobOutcome::Finished, QString()};
}

void ThreadStackGuard::releaseUnusedStack() { }

#endif

} // namespace pagescan
