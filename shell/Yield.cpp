/*
 * Lets long work stop cooperatively: beginClosing and requestStop set two process-wide atomics,
 * and yieldToEvents and keepResponsive throw ProgramClosing once either is set. keepResponsive
 * processes events at most once per 40 ms on each thread, and only on the application's thread,
 * skipping user input.
 */
#include "Yield.h"

#include "AppError.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>

namespace mf {

namespace {
std::atomic<bool> closing{false};
std::atomic<int> stopRequest{0};
// Lock-free atomics can be stored from a signal handler, which requestStop's signal number allows.
static_assert(std::atomic<int>::is_always_lock_free);

bool stopping() {
    return closing.load(std::memory_order_relaxed) ||
           stopRequest.load(std::memory_order_relaxed) != 0;
}

bool onUserInterfaceThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
} // namespace

void yieldToEvents() {
    // Stopping is checked again after processing, since the events just run may have begun the
    // close.
    if (!stopping())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (stopping())
        throw ProgramClosing{};
}

void keepResponsive() {
    using Clock = std::chrono::steady_clock;
    // Each thread's clock starts at its first call, so that call returns without processing
    // events.
    thread_local Clock::time_point last = Clock::now();
    if (stopping())
        throw ProgramClosing{};
    const Clock::time_point now = Clock::now();
    if (now - last < std::chrono::milliseconds(40))
        return;
    last = now;
    if (onUserInterfaceThread())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (stopping())
        throw ProgramClosing{};
}

bool programClosing() {
    return stopping();
}
void beginClosing() {
    closing = true;
}
void resetClosingForTest() {
    closing = false;
    stopRequest = 0;
}

void requestStop(int signal) {
    stopRequest.store(signal, std::memory_order_relaxed);
}
int stopSignal() {
    return stopRequest.load(std::memory_order_relaxed);
}

} // namespace mf
