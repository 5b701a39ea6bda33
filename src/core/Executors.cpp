#include "core/Executors.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "core/Sanitizer.h"

namespace quillory {

namespace MainThread {

namespace {
std::atomic<std::thread::id> owner{};

gboolean runOnce(gpointer data) {
    // GLib's queue is not instrumented: tell ThreadSanitizer that what the posting thread wrote
    // before post() is visible here.
    sanitizer::acquire(data);
    try {
        (*static_cast<Task*>(data))();
    } catch (...) {
        // Last resort: whatever the task held (a reply among it) is released with it.
    }
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data) {
    delete static_cast<Task*>(data);
}
}  // namespace

void post(Task task) {
    auto* held = new Task(std::move(task));
    sanitizer::release(held);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, held, destroyTask);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool isCurrent() {
    return owner.load() == std::this_thread::get_id();
}

void claim() {
    owner.store(std::this_thread::get_id());
}

}  // namespace MainThread

WorkQueue::WorkQueue(std::string label, std::size_t threads, std::size_t maxThreads)
    : label_(std::move(label)) {
    threads = std::max<std::size_t>(threads, 1);
    maxThreads_ = std::max(threads, maxThreads);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < threads; ++i) {
        startThreadLocked();
    }
}

void WorkQueue::startThreadLocked() {
    threads_.emplace_back([this] { run(); });
    // Thread names are limited to 15 bytes; keep the end of the label, the distinctive part.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // No thread starts once stopping_ is set, so threads_ no longer changes.
    for (auto& thread : threads_) {
        thread.join();
    }
}

void WorkQueue::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) {
            return;  // finished: nothing will run it; dropping it answers its replies
        }
        tasks_.push_back(std::move(task));
        if (!stopping_ && tasks_.size() > idle_ && threads_.size() < maxThreads_) {
            startThreadLocked();
        }
    }
    wake_.notify_one();
}

bool WorkQueue::isCurrent() const {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    return std::any_of(threads_.begin(), threads_.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
}

std::size_t WorkQueue::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkQueue::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) {
                return;  // stopping and drained
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
            ++running_;
        }
        try {
            task();
        } catch (...) {
            // Last resort: the task and the replies it captured are released below, which
            // answers them; the thread goes on with the next task.
        }
        task = nullptr;
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        drained_.notify_all();
    }
}

bool WorkQueue::finish(std::chrono::milliseconds limit) {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        if (!drained_.wait_for(lock, limit, [this] { return tasks_.empty() && running_ == 0; })) {
            return false;
        }
        // In one step, so that a task submitted from now on finds no thread and is dropped.
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
    return true;
}

WorkQueue& serviceTasks() {
    // Long network waits (AI requests of 150 s, Drive transfers of 120 s) must not hold up other
    // services' requests, so the pool grows while all of its threads are busy.
    static auto* pool = new WorkQueue("quillory-service", 4, 64);
    return *pool;
}

}  // namespace quillory
