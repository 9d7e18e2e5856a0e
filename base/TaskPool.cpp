/*
 * Runs tasks on worker threads through one queue guarded by mutex_. submit waits for room, then
 * queues a task. Each worker pops a task, counts it in busy_ and stores its first exception in
 * failure_. drain waits until the queue is empty and busy_ is 0. Every wait polls, calling idle_
 * and keepResponsive and checking for a stop, and rethrows a stored failure on the waiting thread.
 */
#include "TaskPool.h"

#include "AppError.h"
#include "Yield.h"

#include <chrono>

namespace mf {

bool StopToken::stopRequested() const {
    // Either the pool's own flag or the program-wide stop ends a task.
    return stop_->load(std::memory_order_relaxed) || programClosing();
}

void StopToken::throwIfStopped() const {
    if (stopRequested())
        throw ProgramClosing{};
}

TaskPool::TaskPool(int jobs, std::function<void()> idle) : jobs_(jobs), idle_(std::move(idle)) {
    if (!idle_)
        idle_ = [] {};
    // With one job or fewer no thread is started, and submit runs each task inline.
    for (int i = 0; jobs_ > 1 && i < jobs_; ++i)
        threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so a worker between checking its predicate and waiting cannot miss
        // the notify_all.
        ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void TaskPool::submit(Task task) {
    if (threads_.empty()) {
        task(stopToken());
        idle_();
        return;
    }
    // With 4 jobs a submitter waits while 8 tasks are queued.
    waitUntil([&] { return tasks_.size() < size_t(2 * jobs_); });
    {
        const std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskPool::drain() {
    waitUntil([&] { return tasks_.empty() && busy_ == 0; });
}

template <class Ready> void TaskPool::waitUntil(Ready ready) {
    for (;;) {
        idle_();
        keepResponsive();
        stopToken().throwIfStopped();
        std::unique_lock lock(mutex_);
        rethrowFailure();
        if (ready())
            return;
        // The 20 ms timeout lets the loop call idle_ and check for a stop even when no task ends.
        done_.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void TaskPool::rethrowFailure() {
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
}

void TaskPool::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return ending_ || !tasks_.empty(); });
            // The queue is empty here only when ending_ is set, so workers finish everything
            // queued before they return.
            if (tasks_.empty())
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            ++busy_;
        }
        std::exception_ptr failure;
        try {
            task(stopToken());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            --busy_;
            // Only the first failure is kept until a waiter rethrows it; later ones are dropped.
            if (failure && !failure_)
                failure_ = failure;
        }
        done_.notify_all();
    }
}

} // namespace mf
