#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mf {

// What a task checks to end early: a stop asked of its pool, or the program closing or
// asked to stop by a signal.
class StopToken {
public:
    bool stopRequested() const;
    // Raises ProgramClosing once a stop was requested.
    void throwIfStopped() const;

private:
    friend class TaskPool;
    explicit StopToken(const std::atomic<bool>& stop) : stop_(&stop) {}
    const std::atomic<bool>* stop_;
};

// Runs tasks on a fixed number of threads, taken in the order they were submitted; with
// one job, each at once on the calling thread. Whoever waits (for room in the queue or for
// the end) calls `idle` every 20 ms at most and keeps the program responsive, and a stop
// ends the wait with ProgramClosing. A task's exception is kept (the first not yet raised)
// and raised by the next submit or drain; with one job it leaves submit at once.
class TaskPool {
public:
    using Task = std::function<void(const StopToken&)>;

    explicit TaskPool(int jobs, std::function<void()> idle = {});
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Runs what is queued to its end (ask for a stop first to have it end early).
    ~TaskPool();

    int jobs() const { return jobs_; }
    // Queues `task`, first waiting while twice `jobs` tasks are queued; with one job runs
    // it, then `idle`.
    void submit(Task task);
    // Waits until every task submitted has ended.
    void drain();

    // Tasks see it in their token; waits end with ProgramClosing. Thread-safe.
    void requestStop() { stop_ = true; }
    StopToken stopToken() const { return StopToken(stop_); }

private:
    template <class Ready> void waitUntil(Ready ready);
    void work();
    void rethrowFailure(); // with mutex_ held

    const int jobs_;
    std::function<void()> idle_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Task> tasks_;
    std::exception_ptr failure_;
    int busy_ = 0;
    bool ending_ = false;
    std::vector<std::thread> threads_; // last: they end before what they use
};

} // namespace mf
