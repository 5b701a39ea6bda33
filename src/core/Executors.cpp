#include "core/Executors.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace quillory {

namespace MainThread {

namespace {
std::atomic<std::thread::id> owner{};

gboolean runOnce(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data) { delete static_cast<Task*>(data); }
}  // namespace

void post(Task task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new Task(std::move(task)), destroyTask);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool isCurrent() { return owner.load() == std::this_thread::get_id(); }

void claim() { owner.store(std::this_thread::get_id()); }

}  // namespace MainThread

WorkQueue::WorkQueue(std::string label, std::size_t threads) : label_(std::move(label)) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
        // Thread names are limited to 15 bytes; keep the end of the label, the distinctive part.
        const std::string name =
            label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
        pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void WorkQueue::submit(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool WorkQueue::isCurrent() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
}

void WorkQueue::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;  // stopping and drained
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

WorkQueue& serviceTasks() {
    // Long network waits (AI requests of 150 s, Drive transfers of 120 s) must not starve other
    // services, so the pool is wider than the core count.
    static auto* pool = new WorkQueue("quillory-service", 8);
    return *pool;
}

}  // namespace quillory
