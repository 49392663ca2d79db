/*
 * Runs batches of numbered tasks on a fixed set of threads that sleep between batches. Publishing
 * a batch raises the generation number; the threads wake, take indices until none is left or the
 * batch is cancelled, and the last to finish wakes the caller. One mutex guards the batch state
 * and is released while a task or the poll callback runs. Batches must not overlap: a new one may
 * start only after the previous call has returned.
 */
#include "core/worker_pool.h"

#include <chrono>
#include <utility>

namespace velmar::detail {

WorkerPool::WorkerPool(int threads) {
    const int count = threads < 1 ? 1 : threads;
    threads_.reserve(static_cast<std::size_t>(count));
    try {
        for (int slot = 0; slot < count; ++slot) {
            threads_.emplace_back(&WorkerPool::serve, this, slot);
        }
    } catch (...) {
        {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread terminates the program, so the threads already started are joined here.
            std::lock_guard<std::mutex> lock(mutex_);
            shutting_down_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutting_down_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void WorkerPool::serve(int slot) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [&] { return shutting_down_ || generation_ != seen; });
        if (shutting_down_) {
            return;
        }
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
                     const std::function<bool()>& poll) {
    std::unique_lock<std::mutex> lock(mutex_);
    count_ = count;
    next_ = 0;
    cancelled_ = false;
    error_ = nullptr;
    task_ = &task;
    // Every thread counts as busy, even with fewer tasks than threads, so none can still be
    // looking at this batch when task_ is cleared.
    busy_ = size();
    ++generation_;
    work_ready_.notify_all();
    while (!work_done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return busy_ == 0; })) {
        if (poll && !cancelled_) {
            lock.unlock();
            const bool stop = poll();
            lock.lock();
            // A task may have failed while the lock was released for the poll, so an earlier
            // cancellation is kept.
            cancelled_ = cancelled_ || stop;
        }
    }
    task_ = nullptr;
    if (error_) {
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
}

}  // namespace velmar::detail

