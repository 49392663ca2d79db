#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace velmar::detail {

// One progress line of the exhaustive search, newline included:
// "  [12%] 1200000/10000000  240000 states/s  ETA 0m36s  best F=0.5\n".
std::string format_progress_line(std::int64_t checked, std::int64_t total, double elapsed_seconds,
                                 double best);

// Body of the reporter thread. Until `done` is seen it sleeps for `period`
// and then prints a progress line under the console mutex. The flag is
// looked at only before and after each sleep, so joining the thread can take
// up to one period. The period is a parameter only so that the thread can be
// exercised quickly; the search always uses 5 seconds. A set `abandoned`
// flag, unlike `done`, cuts the current sleep short, so that an abandoned
// search is not held up by its reporter.
void progress_reporter(const std::atomic<bool>& done, const std::atomic<std::int64_t>& counter,
                       std::chrono::steady_clock::time_point start, std::int64_t total,
                       const std::atomic<double>& best, std::mutex& console_mutex,
                       std::chrono::nanoseconds period = std::chrono::seconds(5),
                       const std::atomic<bool>* abandoned = nullptr);

}  // namespace velmar::detail
