#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillory {

using Task = std::function<void()>;

// The GLib main loop of the default main context: the web view, the dispatcher and every reply
// live there.
namespace MainThread {
// Queues `task` to run on the main loop. Never runs it synchronously, even when called from the
// main thread, so a caller never re-enters itself. An exception that escapes the task is
// swallowed there: it must not unwind into the C main loop.
void post(Task task);
// True on the thread that owns the default main context (the one that called claim()).
bool isCurrent();
// Called once by main() before the loop runs.
void claim();
}  // namespace MainThread

// Threads that take tasks from one queue in submission order. With one thread it is a serial
// queue: tasks never overlap. A pool may grow from `threads` up to `maxThreads` while every
// thread is busy, so a task stuck in a long wait does not hold up the ones queued behind it.
// Queued tasks still run when the queue is destroyed; the destructor waits for them. An
// exception that escapes a task ends that task only, never the thread: the task's captured
// replies are dropped, which answers them (see BridgeReply).
class WorkQueue {
  public:
    WorkQueue(std::string label, std::size_t threads, std::size_t maxThreads = 0);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void submit(Task task);
    const std::string& label() const { return label_; }
    // True when called from one of this queue's threads.
    bool isCurrent() const;

    // Threads started so far.
    std::size_t threadCount() const;

    // Waits until every task submitted so far has finished, or until `limit` has passed; then,
    // if it finished, stops the threads and joins them. Returns whether it finished. Tasks
    // submitted afterwards are dropped unrun. For the end of the process, so that no file work
    // is cut off half-way.
    bool finish(std::chrono::milliseconds limit);

  private:
    void run();
    void startThreadLocked();

    std::string label_;
    std::size_t maxThreads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;            // guarded by mutex_
    bool stopping_ = false;             // guarded by mutex_
    std::size_t idle_ = 0;              // threads waiting for a task; guarded by mutex_
    std::size_t running_ = 0;           // tasks being run; guarded by mutex_
    std::condition_variable drained_;   // notified when a task ends
    std::vector<std::thread> threads_;  // guarded by mutex_
};

// A one-thread WorkQueue.
class SerialQueue : public WorkQueue {
  public:
    explicit SerialQueue(std::string label) : WorkQueue(std::move(label), 1) {}
};

// The pool that network services run their operations on. Lives for the process.
WorkQueue& serviceTasks();

}  // namespace quillory
