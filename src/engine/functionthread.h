#ifndef ENGINE_FUNCTIONTHREAD_H
#define ENGINE_FUNCTIONTHREAD_H

// A thread that runs one function, on a stack of a given size where one is given: the workers'
// threads, and the one a long pattern compiles on. QThread::create came with Qt 5.10; a
// subclass runs on every Qt 5.
//
// Tested by tst_workerpool, and by tst_compiler's longest patterns.

#include <QThread>

#include <functional>
#include <utility>

namespace pagescan {

class FunctionThread : public QThread {
public:
    // A `stackSize` of 0 keeps the system's own.
    explicit FunctionThread(std::function<void()> work, uint stackSize = 0) : work(std::move(work))
    {
        setStackSize(stackSize);
    }

protected:
    void run() override { work(); }

private:
    std::function<void()> work;
};

} // namespace pagescan

#endif // ENGINE_FUNCTIONTHREAD_H
