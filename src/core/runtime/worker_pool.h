#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace velmar::detail {

// A fixed set of threads that run numbered tasks, started once and reused
// for every batch: a search of a hundred thousand short jobs would otherwise
// spend more time starting threads than evaluating states.
class WorkerPool {
public:
    // Starts `threads` (at least 1) threads. A thread that cannot be started
    // throws std::system_error after the ones already started were joined.
    explicit WorkerPool(int threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return static_cast<int>(threads_.size()); }

    // Runs task(index, slot) for every index in [0, count), each once, with
    // `slot` in [0, size()) naming the thread, so that a task can keep
    // per-thread state; indices are handed out in increasing order. Returns
    // when every task handed out has finished. Once `stop` is requested no
    // further index is handed out. The first exception a task throws also
    // stops the hand-out and is rethrown here.
    void run(std::int64_t count, const std::function<void(std::int64_t, int)>& task,
             std::stop_token stop = {});

private:
    void serve(std::stop_token shutdown, int slot);

    std::mutex mutex_;
    std::condition_variable_any work_ready_;
    std::condition_variable_any work_done_;
    std::uint64_t generation_ = 0;  // counts batches, so a thread takes each once
    int busy_ = 0;
    std::int64_t count_ = 0;
    std::int64_t next_ = 0;
    bool cancelled_ = false;
    std::exception_ptr error_;
    const std::function<void(std::int64_t, int)>* task_ = nullptr;
    // Last, so that the threads are stopped and joined before the state
    // they share goes away.
    std::vector<std::jthread> threads_;
};

}  // namespace velmar::detail
