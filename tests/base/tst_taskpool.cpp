// The task pool: tasks in order, room in the queue, stops, exceptions, one job inline.
#include "AppError.h"
#include "TaskPool.h"
#include "TestEnv.h"
#include "Yield.h"

#include <QTest>
#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

using namespace mf;

class TaskPoolTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The stop tests may start closing through a signal, so it is undone after every test.
    void cleanup() { resetClosingForTest(); }

    void oneJobRunsEachTaskAtOnceThenIdle() {
        QStringList trace;
        // With one job, submit runs the task at once on the calling thread and then calls the idle
        // callback, which gives the interleaved trace.
        TaskPool pool(1, [&] { trace << "idle"; });
        for (int i = 0; i < 3; ++i)
            pool.submit([&, i](const StopToken&) {
                QCOMPARE(std::this_thread::get_id(), mainThread);
                trace << QString::number(i);
            });
        QCOMPARE(trace, QStringList({"0", "idle", "1", "idle", "2", "idle"}));
    }

    void everyTaskRunsOnceAndDrainWaitsForAll() {
        std::atomic<int> runs[200] = {};
        // 200 tasks spread over three threads; after drain each counter must be exactly 1.
        TaskPool pool(3);
        for (auto& r : runs)
            pool.submit([&r](const StopToken&) { ++r; });
        pool.drain();
        for (const auto& r : runs)
            QCOMPARE(r.load(), 1);
    }

    // Twice the jobs wait in the queue; a further submit waits, running idle, until a task ends.
    void submitWaitsForRoomRunningIdle() {
        std::atomic<bool> open{false}, full{false};
        std::atomic<int> ended{0};
        // The gate opens only from the idle callback once full is set. Six tasks fill the pool:
        // two running and four queued. The seventh submit must wait, running idle, which opens the
        // gate, so some task has ended when it returns.
        TaskPool pool(2, [&] { open = open || full; });
        const auto task = [&](const StopToken&) {
            while (!open)
                std::this_thread::yield();
            ++ended;
        };
        for (int i = 0; i < 6; ++i)
            pool.submit(task);
        QCOMPARE(ended.load(), 0);
        full = true;
        pool.submit(task);
        QVERIFY(ended > 0);
        pool.drain();
        QCOMPARE(ended.load(), 7);
    }

    void stop_data() {
        QTest::addColumn<int>("jobs");
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("asked, one job") << 1 << false;
        QTest::newRow("asked, three jobs") << 3 << false;
        QTest::newRow("signal, three jobs") << 3 << true;
    }
    // Tasks see the stop in their token, and the wait ends with ProgramClosing.
    void stop() {
        QFETCH(int, jobs);
        QFETCH(bool, bySignal);
        std::atomic<int> sawStop{0};
        TaskPool pool(jobs);
        QVERIFY(!pool.stopToken().stopRequested());
        const auto task = [&](const StopToken& stop) {
            while (!stop.stopRequested())
                std::this_thread::yield();
            ++sawStop;
        };
        // The signal path goes through the process-wide requestStop, not through the pool's own
        // flag.
        const auto ask = [&] { bySignal ? requestStop(SIGTERM) : pool.requestStop(); };
        // With one job the task runs inside submit, so the stop must come first or the task would
        // spin forever.
        if (jobs == 1) {
            ask();
            pool.submit(task);
        } else {
            pool.submit(task);
            ask();
        }
        QVERIFY_THROWS_EXCEPTION(ProgramClosing, pool.drain());
        QVERIFY_THROWS_EXCEPTION(ProgramClosing, pool.stopToken().throwIfStopped());
        while (!sawStop)
            std::this_thread::yield();
        resetClosingForTest();
        // After the reset, the pool's own flag stays set when the pool was asked directly. A
        // signal stop changed only the process-wide state, which the reset cleared.
        QCOMPARE(pool.stopToken().stopRequested(), !bySignal);
    }

    void taskExceptions_data() {
        QTest::addColumn<int>("jobs");
        QTest::newRow("one job") << 1;
        QTest::newRow("three jobs") << 3;
    }
    // A failure reaches the calling thread once; the other tasks still run.
    void taskExceptions() {
        QFETCH(int, jobs);
        std::atomic<int> runs{0};
        int idles = 0;
        TaskPool pool(jobs, [&] { ++idles; });
        // With one job the task runs inline, so the gate starts open. Its exception leaves submit
        // itself, and idle is never called.
        std::atomic<bool> go{jobs == 1};
        const auto failing = [&](const StopToken&) {
            while (!go)
                std::this_thread::yield();
            ++runs;
            throw std::runtime_error("bad");
        };
        if (jobs == 1) {
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, pool.submit(failing));
            QCOMPARE(idles, 0);
        } else {
            pool.submit(failing);
            pool.submit([&](const StopToken&) { ++runs; });
            go = true;
            // The failure is rethrown by one drain only. The next drain returns normally, and both
            // tasks have run.
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, pool.drain());
            pool.drain();
            QCOMPARE(runs.load(), 2);
        }
    }

private:
    // Taken when the test object is built, on the thread that runs the test slots.
    const std::thread::id mainThread = std::this_thread::get_id();
};

MF_TEST_MAIN(TaskPoolTest)
#include "tst_taskpool.moc"
