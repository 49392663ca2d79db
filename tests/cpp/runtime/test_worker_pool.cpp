/*
 * Tests the worker pool, which hands out the indices of a batch to its threads and passes each
 * task its index and a slot number. A batch can end in three ways: complete, by a task's
 * exception, or by a stop request. After each of them the same pool must run another batch in
 * full. The tasks capture locals by reference, so run() may return only when no task is still
 * running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/runtime/worker_pool.h"

namespace velmar {
namespace {

TEST(WorkerPool, EveryIndexRunsOnceOnEveryBatch) {
    for (int threads : {1, 3}) {
        detail::WorkerPool pool(threads);
        ASSERT_EQ(pool.size(), threads);
        for (std::int64_t count : {0, 1, 2, 1000}) {
            // One counter per index shows both skipped and repeated indices, which a single total
            // could hide.
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
            std::atomic<bool> bad_slot{false};
            pool.run(count, [&](std::int64_t i, int slot) {
                runs[i].fetch_add(1);
                bad_slot = bad_slot || slot < 0 || slot >= threads;
            });
            for (std::int64_t i = 0; i < count; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << count;
            }
            EXPECT_FALSE(bad_slot.load());
        }
    }
}

TEST(WorkerPool, FirstErrorIsRethrownAndEndsTheHandOut) {
    detail::WorkerPool pool(2);
    std::atomic<std::int64_t> ran{0};
    EXPECT_THROW(pool.run(1000000,
                          [&](std::int64_t i, int) {
                              ran.fetch_add(1);
                              if (i == 10) {
                                  throw std::runtime_error("task failed");
                              }
                          }),
                 std::runtime_error);
    // Only an upper bound is checked, since the other thread may finish more tasks before it
    // notices the error.
    EXPECT_LT(ran.load(), 1000000);
    // The pool is still usable.
    std::atomic<int> after{0};
    pool.run(5, [&](std::int64_t, int) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 5);
}

TEST(WorkerPool, StopRequestEndsTheBatchEarly) {
    detail::WorkerPool pool(2);
    std::atomic<std::int64_t> ran{0};
    std::stop_source source;
    const auto before = std::chrono::steady_clock::now();
    const std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        source.request_stop();
    });
    // In full this would take about 500 s on two threads, so ending within 2 s shows that the stop
    // at 200 ms was heeded. A stopped batch returns normally, without an exception.
    pool.run(
        1000000,
        [&](std::int64_t, int) {
            ran.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        source.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_GT(ran.load(), 0);
    EXPECT_LT(ran.load(), 1000000);

    // The pool serves the next batch in full.
    std::atomic<std::int64_t> after{0};
    pool.run(100, [&](std::int64_t, int) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 100);
}

}  // namespace
}  // namespace velmar
