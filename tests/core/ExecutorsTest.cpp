/*
 * Checks the three ways of running work: SerialQueue runs tasks one at a time in submission order,
 * WorkQueue runs them on a pool that grows up to a limit, and MainThread posts tasks to the GLib
 * default main context for the thread that called claim(). Destroying a queue runs what is still
 * queued and then joins. finish() waits up to a limit, and tasks submitted after it are dropped. A
 * task that throws is caught, so later tasks still run. MainLoop drives the default context so
 * that posted tasks can run inside a test.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Executors.h"

namespace quillory {
namespace {

// Runs the default main context on the test thread until a task quits it; a watchdog fails the
// test instead of hanging when nothing ever does.
class MainLoop {
  public:
    // nullptr selects the default main context; the loop starts out not running, and unique_ptr
    // unrefs it on destruction.
    MainLoop() : loop_(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref) {}

    void run() {
        // A 30-second timeout on the same context records a failure and quits the loop, so a task
        // that never quits ends the test instead of hanging it.
        const guint watchdog = g_timeout_add_seconds(
            30,
            [](gpointer data) -> gboolean {
                ADD_FAILURE() << "main loop watchdog fired";
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop_.get());
        g_main_loop_run(loop_.get());
        // Removed after a normal quit, so it cannot fire later inside another test's loop.
        g_source_remove(watchdog);
    }
    void quit() { g_main_loop_quit(loop_.get()); }

  private:
    std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> loop_;
};

TEST(SerialQueue, RunsInSubmissionOrderWithoutOverlap) {
    constexpr int kTasks = 2000;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onQueue{true};
    {
        SerialQueue queue("test-serial");
        for (int i = 0; i < kTasks; ++i) {
            queue.submit([&, i] {
                // fetch_add returns the previous count, so any value other than 0 means another
                // task was inside at the same moment.
                if (running.fetch_add(1) != 0) {
                    overlapped = true;
                }
                if (!queue.isCurrent()) {
                    onQueue = false;
                }
                // A little work so that a second thread, if there were one, would catch up.
                volatile int spin = 0;
                for (int k = 0; k < 200; ++k) {
                    spin = spin + k;
                }
                // order is not locked; the test relies on the queue never running two tasks at
                // once.
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
        // The test thread is not the queue's thread.
        EXPECT_FALSE(queue.isCurrent());
    }  // the destructor runs what is still queued, then joins
    // ASSERT stops here so that the indexing below cannot go past the end.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(onQueue);
}

TEST(WorkQueue, RunsEveryTaskOnItsThreadsBeforeDestruction) {
    std::atomic<int> done{0};
    std::atomic<bool> onQueue{true};
    {
        // Four threads share 500 tasks; leaving the scope must wait for all of them.
        WorkQueue queue("test-pool", 4);
        for (int i = 0; i < 500; ++i) {
            queue.submit([&] {
                if (!queue.isCurrent()) {
                    onQueue = false;
                }
                done.fetch_add(1);
            });
        }
    }
    EXPECT_EQ(done.load(), 500);
    EXPECT_TRUE(onQueue);
}

// Tasks that wait for each other only finish when the pool grows past its first thread; a
// bounded wait fails the test instead of hanging if it does not.
TEST(WorkQueue, GrowsWhileEveryThreadIsBusyUpToItsLimit) {
    constexpr int kTasks = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool allMet = true;
    {
        // Starts with one thread and may grow to kTasks. Each task blocks until all kTasks have
        // started, so they can only finish if each one has its own thread.
        WorkQueue pool("test-grow", 1, kTasks);
        for (int i = 0; i < kTasks; ++i) {
            pool.submit([&] {
                std::unique_lock lock(mutex);
                ++started;
                changed.notify_all();
                // The wait releases the lock while it sleeps so that other tasks can count
                // themselves. The predicate form returns false on timeout, and that is recorded
                // instead of blocking forever.
                if (!changed.wait_for(lock, std::chrono::seconds(20),
                                      [&] { return started == kTasks; })) {
                    allMet = false;
                }
            });
        }
        // The pool must already have grown when the submits return, since the first tasks are
        // still blocked waiting.
        EXPECT_EQ(pool.threadCount(), static_cast<std::size_t>(kTasks));
        for (int i = 0; i < 20; ++i) {
            pool.submit([] {});
        }
        // Twenty more tasks while the four are busy must not push the pool past its maximum.
        EXPECT_LE(pool.threadCount(), static_cast<std::size_t>(kTasks)) << "never past the limit";
    }
    EXPECT_TRUE(allMet) << "tasks waiting for each other never met";
    EXPECT_EQ(started, kTasks);
}

TEST(WorkQueue, ATaskThatThrowsEndsOnlyItself) {
    // Without the queue's last-resort catch the first throw would end the process.
    std::atomic<bool> nextRan{false};
    {
        SerialQueue queue("test-throwing");
        // One standard exception and one non-exception value; the third task must still run when
        // the destructor drains the queue.
        queue.submit([] { throw std::out_of_range("number overflow"); });
        queue.submit([] { throw 42; });  // not even an exception type
        queue.submit([&] { nextRan = true; });
    }
    EXPECT_TRUE(nextRan);
}

TEST(WorkQueue, FinishWaitsForQueuedWorkThenStopsTakingTasks) {
    SerialQueue queue("test-finish");
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        queue.submit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++done;
        });
    }
    // true means the queued work finished within the limit; all five sleeps of 20 ms have run.
    EXPECT_TRUE(queue.finish(std::chrono::seconds(30)));
    EXPECT_EQ(done, 5);
    // Dropped unrun, which releases what the task held.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    // The init capture moves held in, so the lambda is the only owner. If the task is dropped
    // right away, the int is freed and watch expires.
    queue.submit([&, held = std::move(held)] { ++done; });
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(done, 5);
}

TEST(WorkQueue, FinishGivesUpAfterItsLimitWhileATaskStillRuns) {
    std::mutex gate;
    // The test holds gate, so the task blocks on it until the unlock below.
    std::unique_lock closed(gate);
    std::atomic<bool> started{false};
    SerialQueue queue("test-stuck");
    queue.submit([&] {
        started = true;
        const std::lock_guard wait(gate);
    });
    // Spins until the task is really running, so finish() is measured against a running task
    // rather than one still queued.
    while (!started) {
        std::this_thread::yield();
    }
    // A timed-out finish returns false, and calling finish again after the unlock must succeed.
    EXPECT_FALSE(queue.finish(std::chrono::milliseconds(50)));
    closed.unlock();
    EXPECT_TRUE(queue.finish(std::chrono::seconds(30)));
}

TEST(MainThread, AThrowingTaskDoesNotStopTheLoop) {
    // Each test claims again so that it does not depend on another test having claimed first.
    MainThread::claim();
    MainLoop loop;
    bool after = false;
    // The first task throws; the second must still run and quit the loop.
    MainThread::post([] { throw std::runtime_error("escaped"); });
    MainThread::post([&] {
        after = true;
        loop.quit();
    });
    loop.run();
    EXPECT_TRUE(after);
}

TEST(MainThread, PostFromWorkerRunsOnTheLoopThreadInOrder) {
    MainLoop loop;
    MainThread::claim();
    const auto loopThread = std::this_thread::get_id();
    std::vector<int> order;  // touched only on the loop thread
    bool allOnLoop = true;
    constexpr int kPosts = 100;

    // Posts made before loop.run starts are kept on the context and run once the loop starts; only
    // the last task quits it.
    std::thread worker([&] {
        for (int i = 0; i < kPosts; ++i) {
            MainThread::post([&, i] {
                allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread &&
                            MainThread::isCurrent();
                order.push_back(i);
                if (i + 1 == kPosts) {
                    loop.quit();
                }
            });
        }
    });
    loop.run();
    worker.join();

    EXPECT_TRUE(allOnLoop);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kPosts));
    for (int i = 0; i < kPosts; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(MainThread, PostFromTheMainThreadNeverRunsSynchronously) {
    MainLoop loop;
    MainThread::claim();
    bool ran = false;
    // post never runs the task inline, even when called from the main thread, so ran is still
    // false until the loop runs.
    MainThread::post([&] {
        ran = true;
        loop.quit();
    });
    EXPECT_FALSE(ran);
    loop.run();
    EXPECT_TRUE(ran);

    // A task posting from inside a task: the nested one runs later, after its poster returned.
    std::vector<int> order;
    // The outer task pushes 1 only after posting, so 1 before 2 proves the nested task waited for
    // its poster to return.
    MainThread::post([&] {
        MainThread::post([&] {
            order.push_back(2);
            loop.quit();
        });
        order.push_back(1);
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainThread, IsCurrentOnlyOnTheClaimingThread) {
    MainThread::claim();
    EXPECT_TRUE(MainThread::isCurrent());
    bool elsewhere = true;
    // A new thread never claimed, so isCurrent is false there.
    std::thread([&] { elsewhere = MainThread::isCurrent(); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST(ServiceTasks, IsOneSharedPoolThatRunsTasks) {
    WorkQueue& pool = serviceTasks();
    // Every call returns the same pool.
    EXPECT_EQ(&pool, &serviceTasks());
    MainLoop loop;
    std::atomic<bool> ranOnPool{false};
    pool.submit([&] {
        ranOnPool = serviceTasks().isCurrent();
        // Quits through the main thread, so the loop returns only after the pool task has set
        // ranOnPool.
        MainThread::post([&] { loop.quit(); });
    });
    loop.run();
    EXPECT_TRUE(ranOnPool);
}

}  // namespace
}  // namespace quillory
