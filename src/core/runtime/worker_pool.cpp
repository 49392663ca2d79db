#include "core/runtime/worker_pool.h"

#include <utility>

namespace velmar::detail {

WorkerPool::WorkerPool(int threads) {
    const int count = threads < 1 ? 1 : threads;
    // A failure to start one throws; the threads already started are
    // stopped and joined as the vector goes away.
    threads_.reserve(static_cast<std::size_t>(count));
    for (int slot = 0; slot < count; ++slot) {
        threads_.emplace_back([this, slot](std::stop_token shutdown) { serve(shutdown, slot); });
    }
}

void WorkerPool::serve(std::stop_token shutdown, int slot) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (work_ready_.wait(lock, shutdown, [&] { return generation_ != seen; })) {
        seen = generation_;
        // Indices are taken under the lock: a task is far longer than the
        // wait for it, and the lock keeps the hand-out and the cancellation
        // in one order.
        while (!cancelled_ && next_ < count_) {
            const std::int64_t index = next_++;
            lock.unlock();
            try {
                (*task_)(index, slot);
                lock.lock();
            } catch (...) {
                lock.lock();
                if (!error_) {
                    error_ = std::current_exception();
                }
                cancelled_ = true;
            }
        }
        if (--busy_ == 0) {
            work_done_.notify_all();
        }
    }
}

void WorkerPool::run(std::int64_t count, const std::function<void(std::int64_t, int)>& task,
                     std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    count_ = count;
    next_ = 0;
    cancelled_ = false;
    error_ = nullptr;
    task_ = &task;
    busy_ = size();
    ++generation_;
    work_ready_.notify_all();
    const auto done = [&] { return busy_ == 0; };
    if (!work_done_.wait(lock, stop, done)) {
        cancelled_ = true;  // the tasks under way finish; no other starts
        work_done_.wait(lock, done);
    }
    task_ = nullptr;
    if (error_) {
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
}

}  // namespace velmar::detail
